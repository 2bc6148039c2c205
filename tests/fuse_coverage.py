#!/usr/bin/env python3
"""Checks that the test programs reach every fused form both ways.

Run against an engine built with -DVESK_FUSE_COUNTS=ON, which counts, per
fused form (internal instruction), how many the compaction produced, how
many ran on their own handler and how many of those took their fallback to
the instructions they stand for. This runs the golden programs
(tests/run_programs.py, all three ways) with the counts collected, and
fails when a form was never produced, never ran its fast path (ran, less
fell back), or, for a form with a fallback, never fell back: each such
form needs a golden program that reaches it, or is to go. _zorv and
vesk_lang are found through PYTHONPATH.

usage: fuse_coverage.py [-v]   (-v: the counts of every form)
"""

import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def collect(folder):
    """name -> [has fallback, produced, ran, fell back], summed over the
    count files in folder."""
    totals = {}
    for name in os.listdir(folder):
        with open(os.path.join(folder, name), encoding="utf-8") as f:
            for line in f:
                form, fallback, *counts = line.split()
                row = totals.setdefault(form, [int(fallback), 0, 0, 0])
                for k, c in enumerate(counts):
                    row[k + 1] += int(c)
    return totals


def shortfalls(row):
    fallback, produced, ran, fell = row
    missing = []
    if not produced:
        missing.append("never produced")
    if ran - fell <= 0:
        missing.append("fast path never ran")
    if fallback and not fell:
        missing.append("fallback never taken")
    return missing


def main(argv):
    verbose = "-v" in argv
    with tempfile.TemporaryDirectory(prefix="vesk-fuse-counts-") as folder:
        env = dict(os.environ, VESK_FUSE_COUNTS=folder)
        run = subprocess.run([sys.executable, os.path.join(HERE, "run_programs.py")], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if run.returncode != 0:
            print(run.stdout)
            print("fuse_coverage: the golden programs failed")
            return 1
        totals = collect(folder)
    if not totals:
        print("fuse_coverage: no counts written; is the engine built with -DVESK_FUSE_COUNTS=ON?")
        return 1
    failed = 0
    print("%-26s %9s %11s %11s" % ("form", "produced", "fast", "fell back"))
    for form in sorted(totals):
        row = totals[form]
        missing = shortfalls(row)
        failed += bool(missing)
        if missing or verbose:
            fell = str(row[3]) if row[0] else "-"
            print("%-26s %9d %11d %11s  %s" % (form, row[1], row[2] - row[3], fell, "; ".join(missing)))
    print("%d of %d fused forms reached both ways" % (len(totals) - failed, len(totals)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
