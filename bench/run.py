#!/usr/bin/env python3
"""Run the Vesk benchmark programs side by side with CPython and Lua.

Every program in bench/programs/ exists as NAME.vesk, NAME.py and NAME.lua,
the same algorithm in each language, each printing one line that starts
with "checksum". This script runs each available runtime a few times,
keeps the best wall time and the peak resident memory, checks that the
checksum lines agree, and prints a table with the Vesk/CPython and
Vesk/Lua time ratios. For Vesk it also times compile-only
(`python3 -m vesk_lang compile FILE -o /dev/null`), so that compile cost
can be told from run cost.

    python3 bench/run.py                    # every program, 3 runs each
    python3 bench/run.py fib json -r 5      # just these, 5 runs each
    python3 bench/run.py --markdown         # the table as Markdown

Standard library only. Nothing here is a test: it measures and reports.
"""

import argparse
import datetime
import json
import math
import os
import platform
import resource
import shutil
import subprocess
import sys
import tempfile
import threading
import time

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
REPO_ROOT = os.path.dirname(BENCH_DIR)
PROGRAMS_DIR = os.path.join(BENCH_DIR, "programs")
DEFAULT_JSON_FILE = "/work/shared/perf-data/awfy-json-rap-minified.json"

# Programs in the order they are reported; any other NAME.vesk found in
# bench/programs/ is run after these.
ORDER = ["fib", "loop", "nbody", "richards", "strings", "dicts", "lists",
         "closures", "json", "exceptions"]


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


def find_programs(names):
    found = sorted(f[:-5] for f in os.listdir(PROGRAMS_DIR) if f.endswith(".vesk"))
    ordered = [n for n in ORDER if n in found] + [n for n in found if n not in ORDER]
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


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("programs", nargs="*", help="program names (default: all)")
    ap.add_argument("-r", "--repeat", type=int, default=3, help="runs per runtime (default 3)")
    ap.add_argument("--vesk-build", default=os.path.join(REPO_ROOT, "build"),
                    help="CMake build folder whose python/ holds _zorv (default: build/)")
    ap.add_argument("--vesk-src", default=REPO_ROOT,
                    help="folder that holds the vesk_lang package (default: the repo root)")
    ap.add_argument("--python", default="python3", help="CPython to compare with and to host Vesk")
    ap.add_argument("--lua", default="lua5.4", help="Lua 5.4 interpreter (skipped when absent)")
    ap.add_argument("--only", choices=["vesk", "python", "lua"], action="append",
                    help="run only these runtimes (repeatable)")
    ap.add_argument("--json-file", default=None,
                    help="data file for the json program (default: $BENCH_JSON_FILE or %s)" % DEFAULT_JSON_FILE)
    ap.add_argument("--timeout", type=float, default=300.0, help="seconds per run (default 300)")
    ap.add_argument("--mem-limit-mb", type=int, default=16384,
                    help="address-space limit per run in MiB, 0 for none (default 16384)")
    ap.add_argument("--markdown", action="store_true", help="print the table as Markdown")
    ap.add_argument("--save", metavar="FILE", help="also write the results as JSON to FILE")
    ap.add_argument("--note", default=None, help="free text stored with --save (e.g. the revision measured)")
    args = ap.parse_args()

    programs = find_programs(args.programs)
    runtimes = args.only or ["python", "lua", "vesk"]

    python = shutil.which(args.python)
    if not python:
        sys.exit("run.py: %s not found" % args.python)
    lua = shutil.which(args.lua)
    if "lua" in runtimes and not lua:
        print("note: %s not found, Lua is skipped (apt-get install -y lua5.4)" % args.lua, file=sys.stderr)
        runtimes = [r for r in runtimes if r != "lua"]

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

    def command(runtime, name):
        if runtime == "python":
            return [python, os.path.join(PROGRAMS_DIR, name + ".py")], env
        if runtime == "lua":
            return [lua, os.path.join(PROGRAMS_DIR, name + ".lua")], env
        return [python, "-m", "vesk_lang", os.path.join(PROGRAMS_DIR, name + ".vesk")], vesk_env

    rows = []
    problems = []
    for name in programs:
        if name == "json" and not os.path.exists(json_file):
            print("note: %s not found, json is skipped" % json_file, file=sys.stderr)
            continue
        avail = [r for r in runtimes
                 if os.path.exists(os.path.join(PROGRAMS_DIR, name + {"python": ".py", "lua": ".lua", "vesk": ".vesk"}[r]))]
        best = {r: None for r in avail}
        rss = {r: None for r in avail}
        sums = {}
        failed = {}
        compile_best = None
        for _ in range(max(1, args.repeat)):
            # Interleave the runtimes so that drift in machine load spreads
            # over all of them.
            for r in avail:
                if r in failed:
                    continue
                argv, e = command(r, name)
                res = run_once(argv, e, REPO_ROOT, args.timeout, args.mem_limit_mb)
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
                        os.path.join(PROGRAMS_DIR, name + ".vesk"), "-o", os.devnull]
                res = run_once(argv, vesk_env, REPO_ROOT, args.timeout, args.mem_limit_mb)
                if res.returncode == 0:
                    compile_best = res.seconds if compile_best is None else min(compile_best, res.seconds)
        status = "ok"
        notes = []
        for r, why in failed.items():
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

    print()
    print_table(rows, runtimes, args.markdown)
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
            "repeat": args.repeat,
            "vesk_src": vesk_src,
            "vesk_build": os.path.abspath(args.vesk_build),
            "vesk_revision": git_revision(vesk_src),
            "note": args.note,
            "rows": rows,
        }
        with open(args.save, "w") as f:
            json.dump(meta, f, indent=2)
            f.write("\n")
    return 1 if problems else 0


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
    head = ["program"]
    if "python" in runtimes:
        head.append("CPython s")
    if "lua" in runtimes:
        head.append("Lua s")
    if "vesk" in runtimes:
        head += ["Vesk s", "Vesk compile s"]
        if "python" in runtimes:
            head.append("Vesk/CPython")
        if "lua" in runtimes:
            head.append("Vesk/Lua")
    if "python" in runtimes:
        head.append("CPython MB")
    if "lua" in runtimes:
        head.append("Lua MB")
    if "vesk" in runtimes:
        head.append("Vesk MB")
    head.append("checksums")

    table = []
    ratios_py, ratios_lua = [], []
    for row in rows:
        s = row["seconds"]
        m = row["max_rss_kb"]
        line = [row["program"]]
        if "python" in runtimes:
            line.append(fmt_time(s.get("python")))
        if "lua" in runtimes:
            line.append(fmt_time(s.get("lua")))
        if "vesk" in runtimes:
            line += [fmt_time(s.get("vesk")), fmt_time(row["vesk_compile_seconds"])]
            if "python" in runtimes:
                line.append(fmt_ratio(s.get("vesk"), s.get("python")))
                if s.get("vesk") and s.get("python") and row["status"] == "ok":
                    ratios_py.append(s["vesk"] / s["python"])
            if "lua" in runtimes:
                line.append(fmt_ratio(s.get("vesk"), s.get("lua")))
                if s.get("vesk") and s.get("lua") and row["status"] == "ok":
                    ratios_lua.append(s["vesk"] / s["lua"])
        if "python" in runtimes:
            line.append(fmt_mb(m.get("python")))
        if "lua" in runtimes:
            line.append(fmt_mb(m.get("lua")))
        if "vesk" in runtimes:
            line.append(fmt_mb(m.get("vesk")))
        line.append("agree" if row["status"] == "ok" else "FAIL")
        table.append(line)
    if "vesk" in runtimes and ("python" in runtimes or "lua" in runtimes) and rows:
        line = ["geomean"] + [""] * (len(head) - 1)
        if "python" in runtimes:
            g = geomean(ratios_py)
            line[head.index("Vesk/CPython")] = "-" if g is None else "%.2fx" % g
        if "lua" in runtimes:
            g = geomean(ratios_lua)
            line[head.index("Vesk/Lua")] = "-" if g is None else "%.2fx" % g
        table.append(line)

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


if __name__ == "__main__":
    sys.exit(main())
