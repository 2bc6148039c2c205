#!/usr/bin/env python3
"""Times the first and the second run of a large program: the compile cache.

The program has FUNCTIONS small functions (4 lines each; 4,000 make 16,000
lines) and a few lines that call two of them. Each round runs
`python3 -m vesk_lang FILE` three ways, interleaved: with the cache turned
off (VESK_NO_CACHE=1), as a first run (its cache folder removed before),
and as a second run (the cache written by the first). The same program in
Python, and in Lua when lua5.4 is on the PATH, is run alongside for scale.
Times are the best wall time of the rounds, start-up included.

usage: compile_cache.py [--functions N] [-r ROUNDS] [--vesk-build DIR] [--vesk-src DIR] [--python P] [--lua L]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

REPO_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def programs(n):
    """(Vesk, Python, Lua) texts of the program with n functions."""
    vesk, py, lua = [], [], []
    for i in range(n):
        vesk += ["fn f%d(x) {" % i, "  let y = x * %d + 1" % i, "  return y - %d" % (i % 7), "}"]
        py += ["def f%d(x):" % i, "    y = x * %d + 1" % i, "    return y - %d" % (i % 7), ""]
        lua += ["function f%d(x)" % i, "  local y = x * %d + 1" % i, "  return y - %d" % (i % 7), "end"]
    last = n - 1
    vesk += ["let total = f1(2) + f%d(1)" % last, "print(total)"]
    py += ["total = f1(2) + f%d(1)" % last, "print(total)"]
    lua += ["local total = f1(2) + f%d(1)" % last, "print(total)"]
    return ["\n".join(lines) + "\n" for lines in (vesk, py, lua)]


def timed(argv, env, cwd):
    start = time.perf_counter()
    r = subprocess.run(argv, env=env, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    seconds = time.perf_counter() - start
    if r.returncode != 0:
        sys.exit("compile_cache.py: %s failed:\n%s" % (" ".join(argv), r.stderr.decode(errors="replace")))
    return seconds, r.stdout


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--functions", type=int, default=4000, help="functions in the program (default 4000)")
    ap.add_argument("-r", "--rounds", type=int, default=5, help="rounds (default 5)")
    ap.add_argument("--vesk-build", default=os.path.join(REPO_ROOT, "build"))
    ap.add_argument("--vesk-src", default=REPO_ROOT)
    ap.add_argument("--python", default="python3")
    ap.add_argument("--lua", default="lua5.4")
    args = ap.parse_args()

    folder = tempfile.mkdtemp(prefix="vesk-cache-bench-")
    try:
        texts = programs(args.functions)
        names = ["big.vesk", "big.py", "big.lua"]
        for name, text in zip(names, texts):
            with open(os.path.join(folder, name), "w") as f:
                f.write(text)
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join([os.path.join(os.path.abspath(args.vesk_build), "python"),
                                             os.path.abspath(args.vesk_src)])
        env.pop("VESK_NO_CACHE", None)
        off = dict(env, VESK_NO_CACHE="1")
        vesk = [args.python, "-m", "vesk_lang", "big.vesk"]
        cache_dir = os.path.join(folder, "__vesk_cache__")
        # The host package's own modules compiled once, as installed.
        timed(vesk, off, folder)
        runs = {"vesk, no cache": [], "vesk, first run": [], "vesk, second run": [], "python": [], "lua": []}
        lua = shutil.which(args.lua)
        outputs = set()
        for _ in range(args.rounds):
            s, out = timed(vesk, off, folder)
            runs["vesk, no cache"].append(s)
            outputs.add(out)
            shutil.rmtree(cache_dir, ignore_errors=True)
            s, out = timed(vesk, env, folder)
            runs["vesk, first run"].append(s)
            s, out = timed(vesk, env, folder)
            runs["vesk, second run"].append(s)
            outputs.add(out)
            runs["python"].append(timed([args.python, "big.py"], env, folder)[0])
            if lua:
                runs["lua"].append(timed([lua, "big.lua"], env, folder)[0])
        if len(outputs) != 1:
            sys.exit("compile_cache.py: the runs disagree: %r" % outputs)
        print("%d lines (%d functions), best of %d rounds" % (texts[0].count("\n"), args.functions, args.rounds))
        for what, times in runs.items():
            if times:
                print("  %-18s %.3f s" % (what, min(times)))
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
