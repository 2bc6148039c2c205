#!/usr/bin/env python3
"""Runs every benchmark in bench/awfy/ once at a small size and checks it verifies.

Each bench/awfy/NAME.vesk (except the class library som.vesk) holds a line
`let INNER_ITERATIONS = N` and prints `Name: verified` when its result is
the one the benchmark suite expects at that size. This runs a copy of each
with N set to the smallest size the suite has an expected result for, and
fails when a program prints anything else or exits non-zero. It checks
correctness only; nothing is timed. _zorv and vesk_lang are found through
PYTHONPATH.

usage: awfy_verify.py [--collect-every BYTES] [FILTER...]
  FILTER: substrings of benchmark file names
  --collect-every: run with the collector forced after every BYTES allocated
  (VESK_GC_STRESS), to check that collections change no result
"""

import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
AWFY_DIR = os.path.join(os.path.dirname(HERE), "bench", "awfy")
LIBRARY = {"som.vesk"}

# Smallest inner iteration count with an expected result, where it is not 1
# (CD's collision counts are known for 2 aircraft and up).
SMALLEST = {"cd": 2}

# Under --collect-every, the least interval per benchmark: Havlak keeps
# tens of megabytes alive, so a collection every few kilobytes would take
# hours where one every megabyte takes seconds.
STRESS_FLOOR = {"havlak": 1 << 20}

INNER_LINE = re.compile(r"^let INNER_ITERATIONS = .*$", re.M)


def run_at(path, n, env=None):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    text, count = INNER_LINE.subn("let INNER_ITERATIONS = %d" % n, text, count=1)
    if count != 1:
        return None, "no line 'let INNER_ITERATIONS = ...'"
    # The copy sits next to the original so that `import "som"` resolves.
    fd, copy = tempfile.mkstemp(prefix=".verify-", suffix=".vesk", dir=AWFY_DIR)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(text)
        # A copy of its own each run: nothing of it is worth keeping in the compile cache.
        env = dict(env if env is not None else os.environ, VESK_NO_CACHE="1")
        res = subprocess.run([sys.executable, "-m", "vesk_lang", copy], capture_output=True,
                             text=True, timeout=600, stdin=subprocess.DEVNULL, env=env)
    finally:
        os.unlink(copy)
    return res, None


def stress_env(stem, every):
    if not every:
        return None
    env = dict(os.environ)
    env["VESK_GC_STRESS"] = str(max(every, STRESS_FLOOR.get(stem, 0)))
    return env


def main(args):
    every = 0
    if args[:1] == ["--collect-every"] and len(args) >= 2:
        every = int(args[1])
        args = args[2:]
    filters = args
    files = sorted(f for f in os.listdir(AWFY_DIR)
                   if f.endswith(".vesk") and not f.startswith(".") and f not in LIBRARY)
    if filters:
        files = [f for f in files if any(x in f for x in filters)]
    if not files:
        print("awfy_verify: no benchmarks found in %s" % AWFY_DIR)
        return 1
    failures = 0
    for f in files:
        stem = f[:-len(".vesk")]
        n = SMALLEST.get(stem, 1)
        res, why = run_at(os.path.join(AWFY_DIR, f), n, stress_env(stem, every))
        if res is not None:
            lines = res.stdout.strip().splitlines()
            expected = [l for l in lines if l.lower() == "%s: verified" % stem]
            if res.returncode != 0:
                tail = (res.stderr.strip().splitlines() or [""])[0]
                why = "exit status %d: %s" % (res.returncode, tail)
            elif len(lines) != 1 or not expected:
                why = "printed %r" % "\n".join(lines)
        if why:
            failures += 1
            print("FAIL %s at %d: %s" % (f, n, why))
        else:
            print("ok   %s at %d: %s" % (f, n, expected[0]))
    print("%d of %d verified" % (len(files) - failures, len(files)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
