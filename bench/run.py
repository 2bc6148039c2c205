#!/usr/bin/env python3
"""Run the Vesk benchmarks side by side with CPython and Lua.

Three groups, each reported in its own table:

programs and general: every program in bench/programs/ (and in
bench/general/) exists as NAME.vesk, NAME.py and NAME.lua, the same
algorithm in each language, each printing one line that starts with
"checksum". Each available runtime runs a few times; the table keeps the
best wall time and the peak resident memory, checks that the checksum
lines agree, and gives the time ratios of Vesk to each peer with their
geometric means. For Vesk it also times compile-only
(`python3 -m vesk_lang compile FILE -o /dev/null`), so that compile cost
can be told from run cost. The Lua programs run under Lua 5.4 and, where
`luajit` is installed, under LuaJIT's interpreter (`luajit -joff`).

awfy: the "Are We Fast Yet" benchmarks in bench/awfy/, run beside the
suite's own Python and Lua versions (`harness.py NAME 1 N`,
`harness.lua NAME 1 N`) at the suite's standard sizes. The table gives the
median wall time and the peak resident memory of each runtime, the ratios
and their geometric means; a run that does not verify is shown as failed
and left out of the means.

    python3 bench/run.py                    # all groups, 3 runs each
    python3 bench/run.py --group awfy -r 5  # one group, 5 runs each
    python3 bench/run.py fib Richards       # just these (names from either group)
    python3 bench/run.py --markdown         # the tables as Markdown, with commit and date

Standard library only. Nothing here is a test: it measures and reports.
"""

import argparse
import datetime
import json
import math
import os
import platform
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
REPO_ROOT = os.path.dirname(BENCH_DIR)
PROGRAMS_DIR = os.path.join(BENCH_DIR, "programs")
GENERAL_DIR = os.path.join(BENCH_DIR, "general")
AWFY_DIR = os.path.join(BENCH_DIR, "awfy")
# The data and the peers' suite sit beside the repository by default, in
# ../shared; BENCH_JSON_FILE and BENCH_AWFY_PEERS, or the options, say
# where they are instead.
SHARED_DIR = os.path.normpath(os.path.join(REPO_ROOT, "..", "shared"))
DEFAULT_JSON_FILE = os.path.join(SHARED_DIR, "perf-data", "awfy-json-rap-minified.json")
DEFAULT_AWFY_PEERS = os.path.join(SHARED_DIR, "awfy")
GROUPS = ["programs", "general", "awfy"]

# The suite's benchmarks in its order, each with the inner iteration count
# at which it is measured (the suite's README.md). NBody and
# Mandelbrot verify only at their fixed sizes.
AWFY = [("Richards", 20), ("DeltaBlue", 12000), ("NBody", 250000), ("Json", 100),
        ("Queens", 1000), ("Sieve", 1000), ("Towers", 300), ("Permute", 400),
        ("List", 1000), ("Bounce", 1000), ("Storage", 300), ("Mandelbrot", 500),
        ("Havlak", 1), ("CD", 100)]

# Programs in the order they are reported; any other NAME.vesk found in
# bench/programs/ is run after these.
ORDER = ["fib", "loop", "nbody", "richards", "strings", "dicts", "lists",
         "closures", "json", "exceptions"]
GENERAL_ORDER = ["strbuild", "records", "sparse", "wordfreq", "calc", "hof",
                 "exceptions", "shapes", "bintrees", "fannkuch", "spectral"]

# The runtimes in the order of the tables' columns; every one but Vesk is a
# peer that Vesk's time is divided by.
RUNTIMES = ["python", "lua", "luajit", "vesk"]
PEERS = ["python", "lua", "luajit"]
NAMES = {"vesk": "Vesk", "python": "CPython", "lua": "Lua", "luajit": "LuaJIT-i"}
SUFFIX = {"python": ".py", "lua": ".lua", "luajit": ".lua", "vesk": ".vesk"}
# A peer whose run fails (a Lua 5.4 program that LuaJIT cannot read) is shown
# as a dash and left out of the means, without failing the row.
OPTIONAL_PEERS = {"luajit"}


def real_interpreter(python):
    """The interpreter's own executable. A version manager's shim (a shell
    script that picks the interpreter, then runs it) would add its own start
    to every timed run of Vesk and CPython alike."""
    try:
        out = subprocess.run([python, "-c", "import sys; print(sys.executable)"],
                             capture_output=True, text=True, timeout=60)
    except (OSError, subprocess.SubprocessError):
        return python
    exe = out.stdout.strip()
    return exe if out.returncode == 0 and exe and os.path.isfile(exe) else python


class RunResult:
    def __init__(self, seconds, max_rss_kb, returncode, stdout, stderr):
        self.seconds = seconds
        self.max_rss_kb = max_rss_kb
        self.returncode = returncode
        self.stdout = stdout
        self.stderr = stderr


GNU_TIME = "/usr/bin/time"


def have_gnu_time():
    if not os.access(GNU_TIME, os.X_OK):
        return False
    try:
        res = subprocess.run([GNU_TIME, "-f", "%M", "true"], capture_output=True, text=True, timeout=10)
    except (OSError, subprocess.SubprocessError):
        return False
    lines = res.stderr.split()
    return res.returncode == 0 and bool(lines) and lines[-1].isdigit()


USE_GNU_TIME = None


def run_once(argv, env, cwd, timeout, mem_limit_mb):
    """Run argv once; return its wall time and its peak RSS.

    The peak RSS comes from /usr/bin/time -f %M when that is GNU time: that
    small process forks and execs the program, so the figure is the
    program's own. Otherwise it comes from os.wait4 on the child, whose
    high-water mark also counts the memory of this script at the moment the
    child was forked (about 10 MB), so small figures are floored there.
    """
    global USE_GNU_TIME
    if USE_GNU_TIME is None:
        USE_GNU_TIME = have_gnu_time()

    def limit():
        if mem_limit_mb:
            size = mem_limit_mb * 1024 * 1024
            resource.setrlimit(resource.RLIMIT_AS, (size, size))

    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err, \
            tempfile.NamedTemporaryFile("r", suffix=".rss") as rss_file:
        full = argv
        if USE_GNU_TIME:
            full = [GNU_TIME, "-q", "-f", "%M", "-o", rss_file.name] + argv
        start = time.perf_counter()
        proc = subprocess.Popen(full, stdin=subprocess.DEVNULL, stdout=out,
                                stderr=err, env=env, cwd=cwd,
                                preexec_fn=limit if mem_limit_mb else None)
        timed_out = []

        def kill():
            timed_out.append(True)
            proc.kill()

        timer = threading.Timer(timeout, kill)
        timer.start()
        try:
            _, status, usage = os.wait4(proc.pid, 0)
        finally:
            timer.cancel()
        seconds = time.perf_counter() - start
        proc.returncode = 0  # reaped here; keep Popen from waiting again
        out.seek(0)
        err.seek(0)
        stdout = out.read().decode("utf-8", "replace")
        stderr = err.read().decode("utf-8", "replace")
        max_rss_kb = usage.ru_maxrss
        if USE_GNU_TIME:
            rss_file.seek(0)
            lines = [l for l in rss_file.read().split() if l.isdigit()]
            if lines:
                max_rss_kb = int(lines[-1])
    code = 0
    if timed_out:
        code = "timeout"
    elif os.WIFEXITED(status):
        code = os.WEXITSTATUS(status)
    else:
        code = "signal %d" % os.WTERMSIG(status)
    return RunResult(seconds, max_rss_kb, code, stdout, stderr)


def checksum_line(stdout):
    for line in reversed(stdout.splitlines()):
        if line.startswith("checksum"):
            return line.split()
    return None


def same_checksum(a, b):
    if a is None or b is None or len(a) != len(b):
        return False
    for x, y in zip(a, b):
        if x == y:
            continue
        try:
            fx, fy = float(x), float(y)
        except ValueError:
            return False
        if fx != fy and not (math.isnan(fx) and math.isnan(fy)):
            return False
    return True


def find_programs(names, folder=PROGRAMS_DIR, order=ORDER):
    found = sorted(f[:-5] for f in os.listdir(folder) if f.endswith(".vesk") and not f.startswith("."))
    ordered = [n for n in order if n in found] + [n for n in found if n not in order]
    if not names:
        return ordered
    unknown = [n for n in names if n not in found]
    if unknown:
        sys.exit("run.py: no such program: %s (have: %s)" % (", ".join(unknown), ", ".join(ordered)))
    return names


def fmt_time(s):
    return "-" if s is None else "%.3f" % s


def fmt_mb(kb):
    return "-" if kb is None else "%.0f" % (kb / 1024.0)


def fmt_ratio(a, b):
    if a is None or b is None or b <= 0:
        return "-"
    return "%.2fx" % (a / b)


def geomean(values):
    values = [v for v in values if v and v > 0]
    if not values:
        return None
    return math.exp(sum(math.log(v) for v in values) / len(values))


def describe_failure(runtime, res):
    lines = [l.strip() for l in res.stderr.strip().splitlines() if l.strip()]
    tail = lines[0] if lines else ""
    return "%s exited %s%s" % (runtime, res.returncode, (": " + tail) if tail else "")


def parse_args():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("programs", nargs="*",
                    help="program or benchmark names (default: all of the chosen groups)")
    ap.add_argument("--group", choices=GROUPS, action="append",
                    help="run only this group (repeatable; default: %s)" % " and ".join(GROUPS))
    ap.add_argument("-r", "--repeat", type=int, default=3, help="runs per runtime (default 3)")
    ap.add_argument("--vesk-build", default=os.path.join(REPO_ROOT, "build"),
                    help="CMake build folder whose python/ holds _zorv (default: build/)")
    ap.add_argument("--vesk-src", default=REPO_ROOT,
                    help="folder that holds the vesk_lang package (default: the repo root)")
    ap.add_argument("--python", default="python3", help="CPython to compare with and to host Vesk")
    ap.add_argument("--lua", default="lua5.4", help="Lua 5.4 interpreter (skipped when absent)")
    ap.add_argument("--luajit", default="luajit",
                    help="LuaJIT, run as its interpreter with -joff (skipped when absent)")
    ap.add_argument("--only", choices=RUNTIMES, action="append",
                    help="run only these runtimes (repeatable)")
    ap.add_argument("--awfy-peers", default=None,
                    help="folder holding the suite's Python/ and Lua/ versions (default: $BENCH_AWFY_PEERS "
                         "or ../shared/awfy beside the repository)")
    ap.add_argument("--size", metavar="NAME=N", action="append", default=[],
                    help="inner iterations for one benchmark instead of the standard size (repeatable)")
    ap.add_argument("--json-file", default=None,
                    help="data file for the json program (default: $BENCH_JSON_FILE or "
                         "../shared/perf-data/awfy-json-rap-minified.json beside the repository)")
    ap.add_argument("--timeout", type=float, default=300.0, help="seconds per run (default 300)")
    ap.add_argument("--mem-limit-mb", type=int, default=16384,
                    help="address-space limit per run in MiB, 0 for none (default 16384)")
    ap.add_argument("--markdown", action="store_true", help="print the tables as Markdown")
    ap.add_argument("--save", metavar="FILE", help="also write the results as JSON to FILE")
    ap.add_argument("--note", default=None, help="free text stored with --save (e.g. the revision measured)")
    return ap.parse_args()


def select(names, groups):
    """Split the names given on the command line between the groups; a name
    that two groups have (exceptions) is run in both. A name may also be
    given as GROUP/NAME."""
    programs = find_programs([]) if "programs" in groups else []
    general = find_programs([], GENERAL_DIR, GENERAL_ORDER) if "general" in groups else []
    awfy = [name for name, _ in AWFY] if "awfy" in groups else []
    if not names:
        return programs, general, awfy
    by_lower = {a.lower(): a for a in awfy}

    def picked(group, have):
        out = []
        for n in names:
            g, _, bare = n.rpartition("/")
            if bare in have and g in ("", group):
                out.append(bare)
        return out

    picked_awfy = [by_lower[n.lower()] for n in names if n.lower() in by_lower]
    known = set(programs) | set(general) | set(by_lower)
    unknown = [n for n in names if n.rpartition("/")[2] not in known and n.lower() not in by_lower]
    if unknown:
        sys.exit("run.py: no such program or benchmark: %s (have: %s)"
                 % (", ".join(unknown), ", ".join(programs + general + awfy)))
    return picked("programs", programs), picked("general", general), picked_awfy


def main():
    args = parse_args()
    groups = args.group or GROUPS
    programs, general, awfy = select(args.programs, groups)
    runtimes = args.only or list(RUNTIMES)
    sizes = dict(AWFY)
    for item in args.size:
        name, _, n = item.partition("=")
        match = [a for a in sizes if a.lower() == name.lower()]
        if not match or not n.isdigit():
            sys.exit("run.py: --size wants NAME=N with one of %s" % ", ".join(sizes))
        sizes[match[0]] = int(n)

    python = shutil.which(args.python)
    if not python:
        sys.exit("run.py: %s not found" % args.python)
    python = real_interpreter(python)
    lua = shutil.which(args.lua)
    if "lua" in runtimes and not lua:
        print("note: %s not found, Lua is skipped (apt-get install -y lua5.4)" % args.lua, file=sys.stderr)
        runtimes = [r for r in runtimes if r != "lua"]
    luajit = shutil.which(args.luajit)
    if "luajit" in runtimes and not luajit:
        print("note: %s not found, LuaJIT is skipped (apt-get install -y luajit)" % args.luajit, file=sys.stderr)
        runtimes = [r for r in runtimes if r != "luajit"]

    vesk_python_dir = os.path.join(os.path.abspath(args.vesk_build), "python")
    vesk_src = os.path.abspath(args.vesk_src)
    if "vesk" in runtimes:
        if not any(f.startswith("_zorv") for f in (os.listdir(vesk_python_dir) if os.path.isdir(vesk_python_dir) else [])):
            sys.exit("run.py: no _zorv module in %s; build first:\n"
                     "  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release && cmake --build build -j" % vesk_python_dir)
        if not os.path.isdir(os.path.join(vesk_src, "vesk_lang")):
            sys.exit("run.py: no vesk_lang package in %s" % vesk_src)

    json_file = args.json_file or os.environ.get("BENCH_JSON_FILE") or DEFAULT_JSON_FILE
    env = dict(os.environ)
    env["BENCH_JSON_FILE"] = os.path.abspath(json_file)
    vesk_env = dict(env)
    vesk_env["PYTHONPATH"] = os.pathsep.join([vesk_python_dir, vesk_src])
    # Every run compiles its program, as CPython does a script's: the
    # compile cache is measured on its own (bench/compile_cache.py).
    vesk_env["VESK_NO_CACHE"] = "1"
    if "vesk" in runtimes:
        compile_host_package(python, vesk_src)
    tools = Tools(python, lua, luajit, env, vesk_env, vesk_src, args)

    if args.markdown:
        print("Commit %s, %s." % (git_revision(vesk_src) or "unknown",
                                 datetime.datetime.now().strftime("%Y-%m-%d %H:%M")))
    problems = []
    saved = {}
    for group, names, folder, key in (("programs", programs, PROGRAMS_DIR, "rows"),
                                      ("general", general, GENERAL_DIR, "general")):
        if not names:
            continue
        rows, group_problems = run_programs_group(names, runtimes, json_file, tools, folder)
        problems += ["%s/%s" % (group, p) for p in group_problems]
        saved[key] = rows
        print()
        if args.markdown:
            print("### %s (best of %d)" % (group, max(1, args.repeat)))
            print()
        print_table(rows, runtimes, args.markdown)
    if awfy:
        peers_dir = os.path.abspath(args.awfy_peers or os.environ.get("BENCH_AWFY_PEERS") or DEFAULT_AWFY_PEERS)
        rows = run_awfy_group([(name, sizes[name]) for name in awfy], runtimes, peers_dir, tools)
        problems += ["%s: %s" % (row["benchmark"], why) for row in rows for why in row["problems"]]
        saved["awfy"] = rows
        print()
        if args.markdown:
            print("### Are We Fast Yet (median of %d)" % max(1, args.repeat))
            print()
        print_awfy_table(rows, runtimes, args.markdown)
    if problems:
        print()
        print("problems:")
        for p in problems:
            print("  " + p)

    if args.save:
        meta = {
            "date": datetime.datetime.now().isoformat(timespec="seconds"),
            "machine": platform.platform(),
            "cpus": os.cpu_count(),
            "python": subprocess.run([python, "--version"], capture_output=True, text=True).stdout.strip(),
            "lua": subprocess.run([lua, "-v"], capture_output=True, text=True).stdout.strip() if lua else None,
            "luajit": subprocess.run([luajit, "-v"], capture_output=True, text=True).stdout.strip() if luajit else None,
            "repeat": args.repeat,
            # Relative to the repository: no machine's own folders in the results.
            "vesk_src": os.path.relpath(vesk_src, REPO_ROOT),
            "vesk_build": os.path.relpath(os.path.abspath(args.vesk_build), REPO_ROOT),
            "vesk_revision": git_revision(vesk_src),
            "note": args.note,
        }
        meta.update(saved)
        with open(args.save, "w") as f:
            json.dump(meta, f, indent=2)
            f.write("\n")
    return 1 if problems else 0


def compile_host_package(python, vesk_src):
    """Compiles the modules of vesk_lang into its __pycache__, as an
    installed package has them (pip compiles what it installs) and as
    CPython has its own standard library: without them, under
    PYTHONDONTWRITEBYTECODE, every Vesk run would compile the compiler's
    own modules first. The benchmark's source is still compiled on every
    run, on both sides."""
    subprocess.run([python, "-m", "compileall", "-q", os.path.join(vesk_src, "vesk_lang")],
                   stdout=subprocess.DEVNULL, check=False)


class Tools:
    """The interpreters, environments and run limits shared by both groups."""

    def __init__(self, python, lua, luajit, env, vesk_env, vesk_src, args):
        self.python = python
        # Vesk runs in the folder of the vesk_lang it is given: `python3 -m`
        # puts the working folder first on the module path, so from another
        # checkout its own vesk_lang would be compiling.
        self.vesk_src = vesk_src
        self.lua = lua
        self.luajit = luajit
        self.env = env
        self.vesk_env = vesk_env
        self.repeat = max(1, args.repeat)
        self.timeout = args.timeout
        self.mem_limit_mb = args.mem_limit_mb

    def run(self, argv, env, cwd):
        return run_once(argv, env, cwd, self.timeout, self.mem_limit_mb)


def run_programs_group(programs, runtimes, json_file, tools, folder=PROGRAMS_DIR):
    python, lua, env, vesk_env = tools.python, tools.lua, tools.env, tools.vesk_env

    def command(runtime, name):
        if runtime == "python":
            return [python, os.path.join(folder, name + ".py")], env
        if runtime == "lua":
            return [lua, os.path.join(folder, name + ".lua")], env
        if runtime == "luajit":
            return [tools.luajit, "-joff", os.path.join(folder, name + ".lua")], env
        return [python, "-m", "vesk_lang", os.path.join(folder, name + ".vesk")], vesk_env

    rows = []
    problems = []
    for name in programs:
        if folder == PROGRAMS_DIR and name == "json" and not os.path.exists(json_file):
            print("note: %s not found, json is skipped" % json_file, file=sys.stderr)
            continue
        avail = [r for r in runtimes
                 if os.path.exists(os.path.join(folder, name + SUFFIX[r]))]
        best = {r: None for r in avail}
        rss = {r: None for r in avail}
        sums = {}
        failed = {}
        compile_best = None
        for _ in range(tools.repeat):
            # Interleave the runtimes so that drift in machine load spreads
            # over all of them.
            for r in avail:
                if r in failed:
                    continue
                argv, e = command(r, name)
                res = tools.run(argv, e, tools.vesk_src if r == "vesk" else REPO_ROOT)
                if res.returncode != 0:
                    failed[r] = describe_failure(r, res)
                    rss[r] = max(rss[r] or 0, res.max_rss_kb)
                    continue
                best[r] = res.seconds if best[r] is None else min(best[r], res.seconds)
                rss[r] = max(rss[r] or 0, res.max_rss_kb)
                got = checksum_line(res.stdout)
                if r in sums and not same_checksum(sums[r], got):
                    failed[r] = "%s printed different checksums on different runs" % r
                sums[r] = got
            if "vesk" in avail:
                argv = [python, "-m", "vesk_lang", "compile",
                        os.path.join(folder, name + ".vesk"), "-o", os.devnull]
                res = tools.run(argv, vesk_env, tools.vesk_src)
                if res.returncode == 0:
                    compile_best = res.seconds if compile_best is None else min(compile_best, res.seconds)
        status = "ok"
        notes = []
        for r, why in failed.items():
            if r in OPTIONAL_PEERS:
                print("note: %s: %s (not counted)" % (name, why), file=sys.stderr)
            else:
                notes.append(why)
        present = {r: s for r, s in sums.items() if r not in failed}
        for r, s in present.items():
            if s is None:
                notes.append("%s printed no checksum line" % r)
        ref_name = "python" if "python" in present else (next(iter(present)) if present else None)
        if ref_name:
            for r, s in present.items():
                if r != ref_name and not same_checksum(present[ref_name], s):
                    notes.append("checksum %s: %s != %s: %s" % (
                        r, " ".join(s or ["<none>"]), ref_name, " ".join(present[ref_name] or ["<none>"])))
        if notes:
            status = "FAIL"
            problems.extend("%s: %s" % (name, n) for n in notes)
        row = {
            "program": name,
            "seconds": {r: (best[r] if r not in failed else None) for r in avail},
            "max_rss_kb": rss,
            "vesk_compile_seconds": compile_best,
            "checksum": " ".join((present.get(ref_name) or [])[1:]) if ref_name else "",
            "status": status,
        }
        rows.append(row)
        print_progress(row)
    return rows, problems


# The Are We Fast Yet group ------------------------------------------------
#
# Each benchmark runs as a whole process: Vesk as `python3 -m vesk_lang` on a
# copy of bench/awfy/NAME.vesk whose INNER_ITERATIONS line holds the size,
# the peers through their own harnesses with one outer iteration. A run
# counts only when it verified: the Vesk program prints "NAME: verified",
# a peer harness exits 0 after printing its "NAME: iterations=1 runtime:"
# line (a wrong result makes it raise or assert and exit non-zero).

AWFY_RUNTIMES = ["vesk", "python", "lua", "luajit"]
INNER_LINE = re.compile(r"^let INNER_ITERATIONS = .*$", re.M)


def vesk_copy_at_size(name, n):
    """Write bench/awfy/NAME.vesk with its size set to n; returns the copy's path.

    The copy sits next to the original (a hidden file) so that its imports
    resolve the same way.
    """
    src = os.path.join(AWFY_DIR, name.lower() + ".vesk")
    with open(src, encoding="utf-8") as f:
        text = f.read()
    text, count = INNER_LINE.subn("let INNER_ITERATIONS = %d" % n, text, count=1)
    if count != 1:
        raise ValueError("%s has no line 'let INNER_ITERATIONS = ...'" % src)
    fd, path = tempfile.mkstemp(prefix=".run-%s-" % name.lower(), suffix=".vesk", dir=AWFY_DIR)
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        f.write(text)
    return path


def awfy_verified(runtime, name, res):
    if res.returncode != 0:
        return False
    lines = [l.strip() for l in res.stdout.splitlines()]
    if runtime == "vesk":
        return "%s: verified" % name in lines
    return any(l.startswith("%s: iterations=1 runtime:" % name) for l in lines)


def describe_awfy_failure(runtime, name, res):
    if res.returncode != 0:
        return describe_failure(runtime, res)
    lines = [l.strip() for l in res.stdout.splitlines() if l.strip()]
    return "%s did not verify%s" % (runtime, (": " + lines[-1]) if lines else " (no output)")


def run_awfy_group(benchmarks, runtimes, peers_dir, tools):
    rows = []
    for name, n in benchmarks:
        commands = {}
        missing = {}
        copy = None
        try:
            for r in [r for r in AWFY_RUNTIMES if r in runtimes]:
                if r == "vesk":
                    if not os.path.exists(os.path.join(AWFY_DIR, name.lower() + ".vesk")):
                        missing[r] = "no bench/awfy/%s.vesk" % name.lower()
                        continue
                    copy = vesk_copy_at_size(name, n)
                    commands[r] = ([tools.python, "-m", "vesk_lang", copy], tools.vesk_env, tools.vesk_src)
                    continue
                folder = os.path.join(peers_dir, "Python" if r == "python" else "Lua")
                if not os.path.exists(os.path.join(folder, name.lower() + SUFFIX[r])):
                    missing[r] = None  # the suite has no such peer: shown as a dash
                    continue
                harness = "harness.py" if r == "python" else "harness.lua"
                interp = {"python": [tools.python], "lua": [tools.lua], "luajit": [tools.luajit, "-joff"]}[r]
                commands[r] = (interp + [harness, name, "1", str(n)], tools.env, folder)
            times = {r: [] for r in commands}
            rss = {r: None for r in commands}
            failed = {}
            for _ in range(tools.repeat):
                # One run of each runtime in turn, so that drift in machine
                # load falls on all of them alike.
                for r, (argv, env, cwd) in commands.items():
                    if r in failed:
                        continue
                    res = tools.run(argv, env, cwd)
                    rss[r] = max(rss[r] or 0, res.max_rss_kb)
                    if not awfy_verified(r, name, res):
                        failed[r] = describe_awfy_failure(r, name, res)
                        continue
                    times[r].append(res.seconds)
        finally:
            if copy:
                os.unlink(copy)
        row = {
            "benchmark": name,
            "inner_iterations": n,
            "seconds": {},
            "max_rss_kb": {},
            "status": {},
            "problems": [],
        }
        for r in runtimes:
            if r in commands and r not in failed:
                row["status"][r] = "ok"
                row["seconds"][r] = statistics.median(times[r])
                row["max_rss_kb"][r] = rss[r]
            elif r in failed and r in OPTIONAL_PEERS:
                row["status"][r] = "none"
                print("note: %s: %s (not counted)" % (name, failed[r]), file=sys.stderr)
            elif r in failed:
                row["status"][r] = "failed"
                row["max_rss_kb"][r] = rss[r]
                row["problems"].append(failed[r])
            elif missing.get(r):
                row["status"][r] = "failed"
                row["problems"].append(missing[r])
            else:
                row["status"][r] = "none"
        rows.append(row)
        parts = []
        for r in [r for r in AWFY_RUNTIMES if r in runtimes]:
            st = row["status"][r]
            parts.append("%s %s" % (r, fmt_time(row["seconds"].get(r)) + " s" if st == "ok" else st))
        print("%-11s N=%-7d %s" % (name, n, ", ".join(parts)), file=sys.stderr)
    return rows


def print_awfy_table(rows, runtimes, markdown):
    names = NAMES
    shown = [r for r in AWFY_RUNTIMES if r in runtimes]
    peers = [r for r in shown if r != "vesk"]
    head = ["benchmark", "N"] + ["%s s" % names[r] for r in shown]
    if "vesk" in shown:
        head += ["Vesk/%s" % names[r] for r in peers]
    head += ["%s MiB" % names[r] for r in shown]
    # Peak RSS against CPython's, the figure the memory target is set in.
    rss_ratio = "vesk" in shown and "python" in shown
    if rss_ratio:
        head.append("Vesk/CPython RSS")

    def cell(row, r, value):
        st = row["status"][r]
        if st == "ok":
            return value
        return "failed" if st == "failed" else "–"

    ratios = {r: [] for r in peers}
    rss_ratios = []
    table = []
    for row in rows:
        s, m = row["seconds"], row["max_rss_kb"]
        line = [row["benchmark"], str(row["inner_iterations"])]
        line += [cell(row, r, fmt_time(s.get(r))) for r in shown]
        if "vesk" in shown:
            for r in peers:
                if row["status"]["vesk"] == "ok" and row["status"][r] == "ok" and s[r] > 0:
                    ratios[r].append(s["vesk"] / s[r])
                    line.append("%.2f" % (s["vesk"] / s[r]))
                else:
                    line.append("failed" if "failed" in (row["status"]["vesk"], row["status"][r]) else "–")
        line += [cell(row, r, fmt_mb(m.get(r))) for r in shown]
        if rss_ratio:
            line.append(fmt_ratio(m.get("vesk"), m.get("python")).rstrip("x"))
            if row["status"]["vesk"] == "ok" and row["status"]["python"] == "ok" and m.get("python"):
                rss_ratios.append(m["vesk"] / m["python"])
        table.append(line)
    if "vesk" in shown and peers and rows:
        line = ["geomean"] + [""] * (len(head) - 1)
        for r in peers:
            g = geomean(ratios[r])
            line[head.index("Vesk/%s" % names[r])] = "-" if g is None else "%.2f" % g
        if rss_ratio:
            g = geomean(rss_ratios)
            line[-1] = "-" if g is None else "%.2f" % g
        table.append(line)
    print_rows(head, table, markdown)


def print_rows(head, table, markdown):
    if markdown:
        print("| " + " | ".join(head) + " |")
        print("|" + "|".join("---" if i == 0 else "---:" for i in range(len(head))) + "|")
        for line in table:
            print("| " + " | ".join(line) + " |")
        return
    widths = [max(len(h), *(len(l[i]) for l in table)) for i, h in enumerate(head)]
    print("  ".join(h.rjust(w) if i else h.ljust(w) for i, (h, w) in enumerate(zip(head, widths))))
    for line in table:
        print("  ".join(c.rjust(w) if i else c.ljust(w) for i, (c, w) in enumerate(zip(line, widths))))


def git_revision(path):
    try:
        res = subprocess.run(["git", "-C", path, "rev-parse", "--short", "HEAD"],
                             capture_output=True, text=True, timeout=10)
    except (OSError, subprocess.SubprocessError):
        return None
    return res.stdout.strip() or None if res.returncode == 0 else None


def print_progress(row):
    parts = []
    for r, s in row["seconds"].items():
        parts.append("%s %s s" % (r, fmt_time(s)))
    print("%-11s %s  [%s]" % (row["program"], ", ".join(parts), row["status"]), file=sys.stderr)


def print_table(rows, runtimes, markdown):
    peers = [r for r in PEERS if r in runtimes]
    vesk = "vesk" in runtimes
    head = ["program"] + ["%s s" % NAMES[r] for r in peers]
    if vesk:
        head += ["Vesk s", "Vesk compile s"] + ["Vesk/%s" % NAMES[r] for r in peers]
    head += ["%s MB" % NAMES[r] for r in peers + (["vesk"] if vesk else [])]
    rss_ratio = vesk and "python" in peers
    if rss_ratio:
        head.append("Vesk/CPython RSS")
    head.append("checksums")

    table = []
    ratios = {r: [] for r in peers}
    rss_ratios = []
    for row in rows:
        s = row["seconds"]
        m = row["max_rss_kb"]
        line = [row["program"]] + [fmt_time(s.get(r)) for r in peers]
        if vesk:
            line += [fmt_time(s.get("vesk")), fmt_time(row["vesk_compile_seconds"])]
            for r in peers:
                line.append(fmt_ratio(s.get("vesk"), s.get(r)))
                if s.get("vesk") and s.get(r) and row["status"] == "ok":
                    ratios[r].append(s["vesk"] / s[r])
        line += [fmt_mb(m.get(r)) for r in peers + (["vesk"] if vesk else [])]
        if rss_ratio:
            line.append(fmt_ratio(m.get("vesk"), m.get("python")))
            if m.get("vesk") and m.get("python") and row["status"] == "ok":
                rss_ratios.append(m["vesk"] / m["python"])
        line.append("agree" if row["status"] == "ok" else "FAIL")
        table.append(line)
    if vesk and peers and rows:
        line = ["geomean"] + [""] * (len(head) - 1)
        for r in peers:
            g = geomean(ratios[r])
            line[head.index("Vesk/%s" % NAMES[r])] = "-" if g is None else "%.2fx" % g
        if rss_ratio:
            g = geomean(rss_ratios)
            line[head.index("Vesk/CPython RSS")] = "-" if g is None else "%.2fx" % g
        table.append(line)

    print_rows(head, table, markdown)


if __name__ == "__main__":
    sys.exit(main())
