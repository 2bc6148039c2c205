#!/usr/bin/env python3
"""Runs every program of bench/general/ once at a small size and checks its checksum.

Each bench/general/NAME.vesk holds a line `let SIZE = N` and prints one line
`checksum ...`. This runs a copy of each with SIZE set to the small size of
the table below and compares the line with the one the program's Python and
Lua versions print at that size (written down here). It checks correctness
only; nothing is timed. _zorv and vesk_lang are found through PYTHONPATH.
Each also runs with VESK_FUSE=0 (no fused forms) and VESK_FUSE=fallback
(every superinstruction on its fallback), which must print the same, byte
for byte, as the default run.

usage: general_verify.py [--collect-every BYTES] [--one-way] [FILTER...]
  FILTER: substrings of program names
  --collect-every: run with the collector forced after every BYTES allocated
  (VESK_GC_STRESS), to check that collections change no result
  --one-way: only the default run
"""

import os
import re
import sys

from awfy_verify import base_env, exit_failure, parse_options, programs_in, run_at

HERE = os.path.dirname(os.path.abspath(__file__))
GENERAL_DIR = os.path.join(os.path.dirname(HERE), "bench", "general")

# NAME: (SIZE, the checksum line of NAME.py and NAME.lua at that SIZE).
EXPECTED = {
    "bintrees": (6, "checksum 4750"),
    "calc": (100, "checksum 995521 14310"),
    "exceptions": (2000, "checksum 118012 1392"),
    "fannkuch": (7, "checksum 228 16"),
    "hof": (5, "checksum 2171224"),
    "records": (2000, "checksum 1871397"),
    "shapes": (5, "checksum 3967938"),
    "sparse": (2000, "checksum 2000 2667 7599 1333"),
    "spectral": (20, "checksum 1273839840"),
    "strbuild": (50, "checksum 59965"),
    "wordfreq": (2000, "checksum 24531612 va 60 vavavaru"),
}

SIZE_LINE = re.compile(r"^let SIZE = .*$", re.M)


def main(args):
    every, three_way, filters = parse_options(args)
    names = programs_in(GENERAL_DIR, filters)
    if not names:
        print("general_verify: no programs found in %s" % GENERAL_DIR)
        return 1
    failures = 0
    for name in names:
        if name not in EXPECTED:
            failures += 1
            print("FAIL %s: no expected checksum in general_verify.py" % name)
            continue
        n, expected = EXPECTED[name]
        path = os.path.join(GENERAL_DIR, name + ".vesk")
        res, why = run_at(path, n, base_env(every, name), three_way, SIZE_LINE, "SIZE")
        if res is not None:
            lines = res.stdout.strip().splitlines()
            if res.returncode != 0:
                why = exit_failure(res)
            elif lines != [expected]:
                why = "printed %r, expected %r" % ("\n".join(lines), expected)
            elif why:
                why = "checksum right, but " + why
        if why:
            failures += 1
            print("FAIL %s at %d: %s" % (name, n, why))
        else:
            print("ok   %s at %d: %s" % (name, n, expected))
    print("%d passed, %d failed" % (len(names) - failures, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
