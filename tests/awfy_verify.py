#!/usr/bin/env python3
"""Runs every benchmark in bench/awfy/ once at a small size and checks it verifies.

Each bench/awfy/NAME.vesk (except the class library som.vesk) holds a line
`let INNER_ITERATIONS = N` and prints `Name: verified` when its result is
the one the benchmark suite expects at that size. This runs a copy of each
with N set to the smallest size the suite has an expected result for, and
fails when a program prints anything else or exits non-zero. It checks
correctness only; nothing is timed. _zorv and vesk_lang are found through
PYTHONPATH.

Each benchmark, and each program of bench/programs/ at its own size, also
runs with VESK_FUSE=0 (no fused forms) and VESK_FUSE=fallback (every
superinstruction on its fallback), which must print the same, byte for
byte, as the default run.

usage: awfy_verify.py [--collect-every BYTES] [--one-way] [FILTER...]
  FILTER: substrings of benchmark file names
  --collect-every: run with the collector forced after every BYTES allocated
  (VESK_GC_STRESS), to check that collections change no result
  --one-way: only the default run of each benchmark, and none of bench/programs
"""

import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
AWFY_DIR = os.path.join(os.path.dirname(HERE), "bench", "awfy")
PROGRAMS_DIR = os.path.join(os.path.dirname(HERE), "bench", "programs")
# The values of VESK_FUSE each program also runs with.
FUSE_MODES = ("0", "fallback")
LIBRARY = {"som.vesk"}

# Smallest inner iteration count with an expected result, where it is not 1
# (CD's collision counts are known for 2 aircraft and up).
SMALLEST = {"cd": 2}

# Under --collect-every, the least interval per benchmark: Havlak keeps
# tens of megabytes alive, so a collection every few kilobytes would take
# hours where one every megabyte takes seconds.
STRESS_FLOOR = {"havlak": 1 << 20}

INNER_LINE = re.compile(r"^let INNER_ITERATIONS = .*$", re.M)


def base_env(every, stem):
    # Copies of their own, and runs of programs compiled once: nothing of
    # them is worth keeping in the compile cache.
    env = dict(os.environ, VESK_NO_CACHE="1")
    env.pop("VESK_FUSE", None)
    if every:
        env["VESK_GC_STRESS"] = str(max(every, STRESS_FLOOR.get(stem, 0)))
    return env


def run_program(path, env):
    return subprocess.run([sys.executable, "-m", "vesk_lang", path], capture_output=True,
                          text=True, timeout=600, stdin=subprocess.DEVNULL, env=env)


def other_ways(path, env, first):
    """How the runs of the other ways differ from the default run first."""
    problems = []
    for mode in FUSE_MODES:
        res = run_program(path, dict(env, VESK_FUSE=mode))
        for name in ("returncode", "stdout", "stderr"):
            if getattr(res, name) != getattr(first, name):
                problems.append("VESK_FUSE=%s: %s %r, default %r" % (
                    mode, name, getattr(res, name)[-300:] if name != "returncode" else res.returncode,
                    getattr(first, name)[-300:] if name != "returncode" else first.returncode))
    return problems


def run_at(path, n, env, three_way, size_line=INNER_LINE, size_name="INNER_ITERATIONS"):
    """The default run of a copy of the program with its `let size_name = ...`
    line set to n, and how the other ways differ from it (None when they do
    not)."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    text, count = size_line.subn("let %s = %d" % (size_name, n), text, count=1)
    if count != 1:
        return None, "no line 'let %s = ...'" % size_name
    # The copy sits next to the original so that its imports resolve.
    fd, copy = tempfile.mkstemp(prefix=".verify-", suffix=".vesk", dir=os.path.dirname(path))
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(text)
        res = run_program(copy, env)
        others = other_ways(copy, env, res) if three_way else []
    finally:
        os.unlink(copy)
    return res, "; ".join(others) or None


def parse_options(args):
    """(the --collect-every interval or 0, whether to run three ways, the
    name filters) of a verify script's command line."""
    every = 0
    if args[:1] == ["--collect-every"] and len(args) >= 2:
        every = int(args[1])
        args = args[2:]
    return every, "--one-way" not in args, [a for a in args if a != "--one-way"]


def programs_in(folder, filters, skip=()):
    """The names of the .vesk programs in folder (not the hidden copies nor
    the files of skip) that contain one of filters, or all with none."""
    names = sorted(f[:-len(".vesk")] for f in os.listdir(folder)
                   if f.endswith(".vesk") and not f.startswith(".") and f not in skip)
    return [n for n in names if not filters or any(x in n for x in filters)]


def exit_failure(res):
    """Why a run that ended with a nonzero status failed, or None."""
    if res.returncode == 0:
        return None
    tail = (res.stderr.strip().splitlines() or [""])[0]
    return "exit status %d: %s" % (res.returncode, tail)


def main(args):
    every, three_way, filters = parse_options(args)
    files = [stem + ".vesk" for stem in programs_in(AWFY_DIR, filters, LIBRARY)]
    if not files:
        print("awfy_verify: no benchmarks found in %s" % AWFY_DIR)
        return 1
    failures = 0
    for f in files:
        stem = f[:-len(".vesk")]
        n = SMALLEST.get(stem, 1)
        res, why = run_at(os.path.join(AWFY_DIR, f), n, base_env(every, stem), three_way)
        if res is not None:
            lines = res.stdout.strip().splitlines()
            expected = [l for l in lines if l.lower() == "%s: verified" % stem]
            if res.returncode != 0:
                why = exit_failure(res)
            elif len(lines) != 1 or not expected:
                why = "printed %r" % "\n".join(lines)
            elif why:
                why = "verified, but " + why
        if why:
            failures += 1
            print("FAIL %s at %d: %s" % (f, n, why))
        else:
            print("ok   %s at %d: %s" % (f, n, expected[0]))
    print("%d of %d verified" % (len(files) - failures, len(files)))
    if three_way:
        failures += compare_programs(filters, every)
    return 1 if failures else 0


def compare_programs(filters, every):
    """Runs bench/programs/ three ways; the number that differ."""
    differ = 0
    for stem in programs_in(PROGRAMS_DIR, filters):
        f = stem + ".vesk"
        path = os.path.join(PROGRAMS_DIR, f)
        env = base_env(every, stem)
        first = run_program(path, env)
        problems = other_ways(path, env, first)
        if first.returncode != 0:
            problems.insert(0, "exit status %d: %s" % (first.returncode, first.stderr.strip()[:300]))
        if problems:
            differ += 1
            print("FAIL programs/%s: %s" % (f, "; ".join(problems)))
        else:
            print("same programs/%s three ways" % f)
    return differ


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
