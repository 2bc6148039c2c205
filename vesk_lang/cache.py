"""Compiled documents kept between runs, as Python keeps __pycache__.

The document of a source file is kept in __vesk_cache__/NAME.json beside
it when that folder can be written, else in the user's cache folder
($XDG_CACHE_HOME/vesk, or ~/.cache/vesk) under a name made from the
file's absolute path. An entry is used only when its key matches: a hash
of the compiler's version and its own source files and of the source
bytes being compiled, so an edited program, an edited compiler or a
document written by another version is compiled afresh. The entry's
document is checked against the hash written with it, so a cut or
damaged file is never run.

Besides the document an entry keeps what the name check needs without the
syntax tree: the names the program leaves to the globals, its imports and
the names its top level defines (for the programs that import it). A
program that does not pass the check is compiled again for its error;
errors are never kept.

Setting VESK_NO_CACHE (to anything but "" or "0") turns the cache off:
nothing is read or written.
"""

import os

from . import __version__

FOLDER = "__vesk_cache__"
SWITCH = "VESK_NO_CACHE"
_FORMAT = 1
_PACKAGE = os.path.dirname(os.path.abspath(__file__))
_version = None
_sha = None


def _sha256(data):
    """A SHA-256 hash object of data. The module is imported on first use:
    a run with the cache off hashes nothing."""
    global _sha
    if _sha is None:
        try:
            # CPython's own SHA-256: hashlib would load OpenSSL, 4 MB of
            # resident memory for every program the vesk command runs.
            from _sha256 import sha256 as _sha
        except ImportError:  # pragma: no cover - other interpreters
            from hashlib import sha256 as _sha
    return _sha(data)


class Entry:
    __slots__ = ("doc", "free", "imports", "defs")

    def __init__(self, doc, free, imports, defs):
        self.doc = doc          # the document text
        self.free = free        # names the check leaves to the globals
        self.imports = imports  # (path, alias) of every import, at any depth
        self.defs = defs        # names the top level defines


def enabled():
    return os.environ.get(SWITCH, "") in ("", "0")


def compiler_version():
    """The version and a hash of the package's Python sources: a compiler
    edited without a new version number is still another compiler."""
    global _version
    if _version is None:
        h = _sha256(__version__.encode("utf-8"))
        for name in sorted(os.listdir(_PACKAGE)):
            if name.endswith(".py"):
                with open(os.path.join(_PACKAGE, name), "rb") as f:
                    h.update(name.encode("utf-8") + b"\0" + f.read() + b"\0")
        _version = h.hexdigest()
    return _version


def _key(data):
    return _sha256(compiler_version().encode("ascii") + b"\0" + data).hexdigest()


def user_folder():
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "vesk")


def places(path):
    """Where the entry of the source file at path may be: beside it first."""
    full = os.path.abspath(path)
    beside = os.path.join(os.path.dirname(full), FOLDER, os.path.basename(full) + ".json")
    named = _sha256(os.fsencode(full)).hexdigest()[:32] + ".json"
    return [beside, os.path.join(user_folder(), named)]


def load(path, data):
    """The entry for the source bytes data of the file at path, or None."""
    if not enabled():
        return None
    key = None
    for place in places(path):
        try:
            with open(place, "rb") as f:
                header = f.readline()
                body = f.read()
        except OSError:
            continue
        import json

        try:
            meta = json.loads(header)
            if key is None:
                key = _key(data)
            if meta.get("format") != _FORMAT or meta.get("key") != key:
                continue
            if meta.get("doc") != _sha256(body).hexdigest():
                continue
            return Entry(body.decode("utf-8"), frozenset(meta["free"]),
                         [(p, a) for p, a in meta["imports"]], frozenset(meta["defs"]))
        except (ValueError, KeyError, TypeError, UnicodeDecodeError):
            continue
    return None


def store(path, data, entry):
    """Keeps entry for the source bytes data of the file at path, beside it
    when possible; a place that cannot be written is passed over."""
    if not enabled():
        return
    import json

    body = entry.doc.encode("utf-8")
    header = json.dumps({
        "format": _FORMAT, "key": _key(data), "doc": _sha256(body).hexdigest(),
        "free": sorted(entry.free), "imports": [list(i) for i in entry.imports], "defs": sorted(entry.defs),
    }, ensure_ascii=True)
    for place in places(path):
        folder = os.path.dirname(place)
        tmp = None
        try:
            os.makedirs(folder, exist_ok=True)
            # Made as open() makes files (the umask applies), under a name
            # of its own so that writers never share a file.
            tmp = os.path.join(folder, ".tmp-%s-%d.json" % (os.urandom(6).hex(), os.getpid()))
            fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
            with os.fdopen(fd, "wb") as f:
                f.write(header.encode("ascii") + b"\n" + body)
            # Readers see the old entry or the whole new one, never a part.
            os.replace(tmp, place)
            return
        except OSError:
            if tmp is not None:
                try:
                    os.unlink(tmp)
                except OSError:
                    pass
