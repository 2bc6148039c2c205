"""Build backend for `pip install .`: drives the project's CMake build to make
the _zorv extension and packs it with the vesk_lang package into a wheel.
Standard library only, so it also works offline with --no-build-isolation."""
import base64
import hashlib
import os
import subprocess
import sys
import sysconfig
import tarfile
import zipfile

NAME = "vesk"
VERSION = "0.1.0"
SUMMARY = "Vesk: a small scripting language and its in-process bytecode engine"
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ENTRY_POINTS = "[console_scripts]\nvesk = vesk_lang.cli:main\n"


def _tag():
    impl = "cp%d%d" % sys.version_info[:2]
    plat = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    return impl, impl, plat


def _jobs(environ=os.environ):
    """Parallel build jobs: CMAKE_BUILD_PARALLEL_LEVEL, else the -j of
    MAKEFLAGS (-jN, -j N or --jobs=N), else every core of the machine."""
    level = environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "").strip()
    if level.isdigit() and int(level) > 0:
        return level
    words = environ.get("MAKEFLAGS", "").split()
    for i, word in enumerate(words):
        value = None
        if word.startswith("--jobs="):
            value = word[len("--jobs="):]
        elif word.startswith("-j") and not word.startswith("--"):
            value = word[2:] or (words[i + 1] if i + 1 < len(words) else "")
        if value is not None and value.isdigit() and int(value) > 0:
            return value
    return str(max(1, os.cpu_count() or 1))


def _build_extension():
    build_dir = os.path.join(ROOT, "build-wheel")
    jobs = _jobs()
    subprocess.check_call(["cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
                           "-DVESK_TESTS=OFF", "-DPython3_EXECUTABLE=" + sys.executable])
    subprocess.check_call(["cmake", "--build", build_dir, "--target", "_zorv", "-j", jobs])
    out = os.path.join(build_dir, "python")
    for name in os.listdir(out):
        if name.startswith("_zorv") and name.endswith(sysconfig.get_config_var("EXT_SUFFIX")):
            return os.path.join(out, name)
    raise RuntimeError("the build produced no _zorv extension in " + out)


def _package_files():
    base = os.path.join(ROOT, "vesk_lang")
    for folder, dirs, files in os.walk(base):
        dirs[:] = [d for d in dirs if d not in ("__pycache__", "__vesk_cache__")]
        for name in sorted(files):
            if name.endswith((".py", ".vesk")) or name == "py.typed":
                path = os.path.join(folder, name)
                yield path, os.path.relpath(path, ROOT)


def _metadata():
    return "Metadata-Version: 2.1\nName: %s\nVersion: %s\nSummary: %s\nRequires-Python: >=3.9\n" % (
        NAME, VERSION, SUMMARY)


def _wheel_text(tag):
    return "Wheel-Version: 1.0\nGenerator: vesk_build\nRoot-Is-Purelib: false\nTag: %s\n" % "-".join(tag)


def _record_line(arcname, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return "%s,sha256=%s,%d" % (arcname, digest, len(data))


def _write_dist_info(directory):
    dist_info = "%s-%s.dist-info" % (NAME, VERSION)
    path = os.path.join(directory, dist_info)
    os.makedirs(path, exist_ok=True)
    for name, text in (("METADATA", _metadata()), ("entry_points.txt", ENTRY_POINTS)):
        with open(os.path.join(path, name), "w") as f:
            f.write(text)
    return dist_info


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    return _write_dist_info(metadata_directory)


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    tag = _tag()
    extension = _build_extension()
    dist_info = "%s-%s.dist-info" % (NAME, VERSION)
    wheel_name = "%s-%s-%s.whl" % (NAME, VERSION, "-".join(tag))
    entries = [(os.path.basename(extension), open(extension, "rb").read())]
    for path, arcname in _package_files():
        with open(path, "rb") as f:
            entries.append((arcname, f.read()))
    entries.append((dist_info + "/METADATA", _metadata().encode()))
    entries.append((dist_info + "/WHEEL", _wheel_text(tag).encode()))
    entries.append((dist_info + "/entry_points.txt", ENTRY_POINTS.encode()))
    record = [_record_line(name, data) for name, data in entries]
    record.append(dist_info + "/RECORD,,")
    entries.append((dist_info + "/RECORD", ("\n".join(record) + "\n").encode()))
    os.makedirs(wheel_directory, exist_ok=True)
    with zipfile.ZipFile(os.path.join(wheel_directory, wheel_name), "w", zipfile.ZIP_DEFLATED) as whl:
        for name, data in entries:
            whl.writestr(name, data)
    return wheel_name


def build_sdist(sdist_directory, config_settings=None):
    base = "%s-%s" % (NAME, VERSION)
    files = subprocess.check_output(["git", "ls-files"], cwd=ROOT, text=True).split()
    name = base + ".tar.gz"
    with tarfile.open(os.path.join(sdist_directory, name), "w:gz") as tar:
        for rel in files:
            tar.add(os.path.join(ROOT, rel), arcname=os.path.join(base, rel))
        info = tarfile.TarInfo(os.path.join(base, "PKG-INFO"))
        data = _metadata().encode()
        info.size = len(data)
        import io
        tar.addfile(info, io.BytesIO(data))
    return name
