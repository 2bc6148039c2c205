#!/usr/bin/env python3
"""Wall time of two engine builds on the same programs, in interleaved pairs.

Each pair runs a program once with each build, in alternating order, and
the table gives each build's median and the ratios of the medians and of
the minima (the second build over the first). Two things that have nothing
to do with the engine's code move a run's time by a few percent, the same
way in every run, and are evened out here:
- the size of the environment, which moves the process's stack (a longer
  PYTHONPATH alone slowed one program 4% against an identical binary):
  every run gets one PYTHONPATH entry of the same length, and each pair a
  pad variable of a random length, the same for both of its runs;
- where the extension's pages sit in memory: each build runs from several
  copies of its extension in turn.
Both builds run the compiler of this checkout (vesk_lang beside bench/),
without the compile cache, so that only the engine differs.

usage: paired.py --build REF --build OTHER [-n PAIRS] PROGRAM...
  PROGRAM: a .vesk file, or a name of bench/awfy, bench/general or
           bench/programs (richards, general/hof)
"""

import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
COPIES = 4
PAD_LIMIT = 4096


def program_path(name):
    if os.path.isfile(name):
        return os.path.abspath(name)
    for group in ("awfy", "general", "programs"):
        base = name.split("/", 1)[1] if name.startswith(group + "/") else name
        path = os.path.join(HERE, group, base.lower() + ".vesk")
        if os.path.isfile(path):
            return path
    sys.exit("paired.py: no program %r" % name)


def extension_of(build):
    folder = os.path.join(build, "python")
    names = [n for n in os.listdir(folder) if n.startswith("_zorv") and n.endswith(".so")] if os.path.isdir(folder) else []
    if not names:
        sys.exit("paired.py: no _zorv extension in %s" % folder)
    return os.path.join(folder, names[0])


def make_copies(top, label, build):
    """COPIES folders, each holding the build's extension and this checkout's vesk_lang."""
    so = extension_of(build)
    folders = []
    for k in range(COPIES):
        folder = os.path.join(top, "%s%d" % (label, k))
        os.makedirs(folder)
        shutil.copy(so, os.path.join(folder, os.path.basename(so)))
        os.symlink(os.path.join(ROOT, "vesk_lang"), os.path.join(folder, "vesk_lang"))
        folders.append(folder)
    return folders


def timed(argv, env):
    start = time.perf_counter()
    subprocess.run(argv, env=env, stdout=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start


def main():
    ap = argparse.ArgumentParser(description="Wall time of two engine builds in interleaved pairs.")
    ap.add_argument("--build", action="append", required=True, help="CMake build folder (twice: reference, other)")
    ap.add_argument("-n", type=int, default=10, help="pairs per program (default 10)")
    ap.add_argument("programs", nargs="+")
    args = ap.parse_args()
    if len(args.build) != 2:
        sys.exit("paired.py: give --build twice")
    programs = [program_path(p) for p in args.programs]
    subprocess.run([sys.executable, "-m", "compileall", "-q", os.path.join(ROOT, "vesk_lang")], check=True)
    top = tempfile.mkdtemp(prefix="vesk_paired_")
    try:
        copies = [make_copies(top, label, b) for label, b in zip("ab", args.build)]
        base_env = dict(os.environ, VESK_NO_CACHE="1")
        print("%-16s %10s %10s %11s %10s" % ("program", "ref med s", "other med", "ratio med", "ratio min"))
        for path in programs:
            times = ([], [])
            for i in range(args.n):
                pad = "x" * random.randrange(0, PAD_LIMIT, 16)
                for side in ((0, 1) if i % 2 == 0 else (1, 0)):
                    env = dict(base_env, PYTHONPATH=copies[side][i % COPIES], VESK_PAIRED_PAD=pad)
                    times[side].append(timed([sys.executable, "-m", "vesk_lang", path], env))
            ref, other = times
            print("%-16s %10.3f %10.3f %11.3f %10.3f" % (
                os.path.splitext(os.path.basename(path))[0], statistics.median(ref), statistics.median(other),
                statistics.median(other) / statistics.median(ref), min(other) / min(ref)), flush=True)
    finally:
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    main()
