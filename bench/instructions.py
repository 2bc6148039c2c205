#!/usr/bin/env python3
"""Counts the engine's instructions on the AWFY or general programs, build against build.

Each bench/awfy program (or, with --group general, each bench/general
program) runs once under `valgrind --tool=callgrind` at a small size (for
AWFY the suite's smallest verified inner iteration count, for the general
programs a SIZE about a twentieth of the timed one; or the one given with
--size), with each build's `python/` folder on PYTHONPATH; the
figure is the instructions executed inside the `_zorv` extension alone, so
CPython's start and the compiler (the same Python code for every build, and
the lexer and document writer that _zorv holds for it) do not dilute it. With --inclusive it is the instructions of the engine's
outermost call instead, the C library's work for the engine (copies,
formatting, allocation) included: a change that moves work between the
two shows there. Instruction counts do not move with the machine's load,
which makes them the measure for changes of a few percent.

usage: instructions.py [--group awfy|general] [--inclusive] [--build DIR]... [--size NAME=N]... [FILTER...]
  --build: CMake build folders to compare (default: build); the first is
           the reference of the ratios
"""

import argparse
import math
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
AWFY_DIR = os.path.join(HERE, "awfy")
GENERAL_DIR = os.path.join(HERE, "general")
AWFY_SIZES = {"bounce": 20, "cd": 2, "deltablue": 200, "havlak": 1, "json": 10, "list": 20, "mandelbrot": 100,
         "nbody": 5000, "permute": 20, "queens": 20, "richards": 2, "sieve": 20, "storage": 10, "towers": 20}
GENERAL_SIZES = {"bintrees": 11, "calc": 800, "exceptions": 20000, "fannkuch": 8, "hof": 80, "records": 50000,
                 "shapes": 80, "sparse": 15000, "spectral": 60, "strbuild": 600, "wordfreq": 15000}
# Per group: its folder, the sizes, and the line of a program that sets its size.
GROUPS = {"awfy": (AWFY_DIR, AWFY_SIZES, re.compile(r"^let INNER_ITERATIONS = .*$", re.M), "let INNER_ITERATIONS = %d"),
          "general": (GENERAL_DIR, GENERAL_SIZES, re.compile(r"^let SIZE = .*$", re.M), "let SIZE = %d")}


def engine_instructions(build, program, inclusive=False):
    out = tempfile.mktemp(prefix="callgrind.", dir=tempfile.gettempdir())
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.join(build, "python"), ROOT]),
               PYTHONDONTWRITEBYTECODE="1", VESK_NO_CACHE="1")
    # The lexer and document writer in _zorv serve the compiler, not the run:
    # collection is toggled off inside them (after a --toggle-collect,
    # --collect-atstart must be given again to count the rest).
    subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out,
                    "--toggle-collect=py_vesk_tokens*", "--toggle-collect=py_vesk_document*",
                    "--collect-atstart=yes", sys.executable, "-m",
                    "vesk_lang", program], env=env, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    try:
        report = subprocess.run(["callgrind_annotate", "--inclusive=" + ("yes" if inclusive else "no"),
                                 "--threshold=100", out],
                                capture_output=True, text=True, check=True).stdout
    finally:
        os.unlink(out)
    # callgrind_annotate lists functions as "count (share) file:function";
    # the engine's are those of the _zorv object. Inclusive counts nest, so
    # the outermost engine function's is the whole.
    counts = []
    for line in report.splitlines():
        m = re.match(r"^\s*([\d,]+) \(\s*[\d.]+%\)\s+\S+:(.*)\[(.*)\]\s*$", line)
        if m and "_zorv" in m.group(3):
            counts.append(int(m.group(1).replace(",", "")))
    return (max(counts) if counts else 0) if inclusive else sum(counts)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--group", choices=sorted(GROUPS), default="awfy")
    ap.add_argument("--inclusive", action="store_true", help="count the engine's calls into the C library too")
    ap.add_argument("--build", action="append", help="CMake build folder (repeatable)")
    ap.add_argument("--size", action="append", default=[], metavar="NAME=N")
    ap.add_argument("filters", nargs="*")
    args = ap.parse_args()
    builds = [os.path.abspath(b) for b in (args.build or [os.path.join(ROOT, "build")])]
    folder, group_sizes, size_line, size_text = GROUPS[args.group]
    sizes = dict(group_sizes)
    for item in args.size:
        name, _, n = item.partition("=")
        sizes[name.lower()] = int(n)
    print("%-12s" % "benchmark" + "".join("%16s" % os.path.basename(os.path.dirname(b))
                                          for b in builds) + "".join("%8s" % "ratio" for _ in builds[1:]))
    logs = [[] for _ in builds[1:]]
    for stem in sorted(sizes):
        if args.filters and not any(f.lower() in stem for f in args.filters):
            continue
        with open(os.path.join(folder, stem + ".vesk"), encoding="utf-8") as f:
            text = size_line.sub(size_text % sizes[stem], f.read(), count=1)
        fd, copy = tempfile.mkstemp(prefix=".count-", suffix=".vesk", dir=folder)
        try:
            with os.fdopen(fd, "w", encoding="utf-8") as f:
                f.write(text)
            counts = [engine_instructions(b, copy, args.inclusive) for b in builds]
        finally:
            os.unlink(copy)
        ratios = [c / counts[0] for c in counts[1:]]
        for log, r in zip(logs, ratios):
            log.append(math.log(r))
        print("%-12s" % stem + "".join("%16d" % c for c in counts) + "".join("%8.3f" % r for r in ratios), flush=True)
    if logs and logs[0]:
        print("%-12s" % "geomean" + " " * 16 * len(builds)
              + "".join("%8.3f" % math.exp(sum(log) / len(log)) for log in logs))


if __name__ == "__main__":
    main()
