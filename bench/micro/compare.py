#!/usr/bin/env python3
"""Time each construct of constructs.vesk against constructs.py.

Each construct runs in a process of its own (named in $CONSTRUCT), so that
what one construct allocates does not weigh on the next. Prints, slowest
ratio first, the nanoseconds per loop iteration in Vesk and CPython, the
Vesk/CPython ratio, and each process's peak RSS (GNU /usr/bin/time).

    python3 bench/micro/compare.py [--vesk-build DIR] [--vesk-src DIR] [NAME...]
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
GNU_TIME = "/usr/bin/time"


def names():
    with open(os.path.join(HERE, "constructs.vesk")) as f:
        return re.findall(r'^t\("([a-z0-9_]+)"', f.read(), re.M)


def run(argv, env, construct):
    env = dict(env)
    env["CONSTRUCT"] = construct
    with tempfile.NamedTemporaryFile("r") as rss:
        full = argv
        if os.access(GNU_TIME, os.X_OK):
            full = [GNU_TIME, "-q", "-f", "%M", "-o", rss.name] + argv
        res = subprocess.run(full, env=env, capture_output=True, text=True)
        kb = None
        digits = [w for w in rss.read().split() if w.isdigit()]
        if digits:
            kb = int(digits[-1])
    if res.returncode != 0:
        return None, kb
    for line in res.stdout.splitlines():
        parts = line.split()
        if len(parts) == 2 and parts[0] == construct:
            return float(parts[1]), kb
    return None, kb


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("constructs", nargs="*")
    ap.add_argument("--vesk-build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--vesk-src", default=ROOT)
    ap.add_argument("--python", default="python3")
    args = ap.parse_args()
    vesk_env = dict(os.environ)
    vesk_env["PYTHONPATH"] = os.pathsep.join([os.path.join(os.path.abspath(args.vesk_build), "python"),
                                              os.path.abspath(args.vesk_src)])
    vesk_env["VESK_NO_CACHE"] = "1"  # compiled on every run, as before the compile cache
    rows = []
    for name in args.constructs or names():
        v, vkb = run([args.python, "-m", "vesk_lang", os.path.join(HERE, "constructs.vesk")], vesk_env, name)
        p, pkb = run([args.python, os.path.join(HERE, "constructs.py")], dict(os.environ), name)
        ratio = v / p if v is not None and p else float("inf")
        rows.append((ratio, name, v, p, vkb, pkb))
        print("%-26s done" % name, file=sys.stderr)
    rows.sort(key=lambda r: -r[0])
    print("%-26s %9s %11s %8s %9s %11s" % ("construct", "Vesk ns", "CPython ns", "ratio", "Vesk MB", "CPython MB"))
    for ratio, name, v, p, vkb, pkb in rows:
        print("%-26s %9s %11s %7.2fx %9s %11s" % (
            name, "-" if v is None else "%.0f" % v, "-" if p is None else "%.0f" % p, ratio,
            "-" if vkb is None else "%.0f" % (vkb / 1024), "-" if pkb is None else "%.0f" % (pkb / 1024)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
