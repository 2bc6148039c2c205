#!/usr/bin/env python3
"""Runs the golden Vesk programs (tests/programs and examples) and compares their output.

Each program states what it must do in comments:

    // expect: TEXT                 next line of standard output
    // expect error: TEXT           first line of standard error; exit status 1
    // expect compile error: L:C: MESSAGE
                                    first line of standard error is FILE:L:C: MESSAGE
                                    (or the whole line when it does not start with a
                                    digit, for errors in imported modules); exit status 2
    // expect stderr: TEXT          next line of standard error after the first
    // expect exit: N               exit status (when it is none of the above)
    // stdin: TEXT                  a line given to the program on standard input
    // run: fallback                run through _zorv.run with no import callback,
                                    so imports go through the engine's own fallback
    // run: stdin                   run as `vesk -`, the program given on standard input
    // run: -e                      run as `vesk -e TEXT`, TEXT being the whole file
    // run: check                   run as `vesk check FILE` (compiled and checked, not run)
    // args: WORDS                  arguments after the program (split as the shell does)

Standard output must match exactly; standard error must begin with the
expected lines. Files inside folders named lib/, std/ or fixtures/ are modules and
data, not programs. _zorv and vesk_lang are found through PYTHONPATH.

Every program runs three ways: as the engine runs it by default, with
VESK_FUSE=0 (the document's own instructions, no fused forms) and with
VESK_FUSE=fallback (every superinstruction on its fallback). The default
run must meet the expectations, and the other two must give the same
standard output, standard error and exit status byte for byte.

usage: run_programs.py [-v] [--one-way] [FILTER...]
  FILTER: substrings of program paths
  --one-way: only the run of VESK_FUSE as the environment sets it
"""

import concurrent.futures
import os
import re
import shlex
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
PROGRAMS = os.path.join(HERE, "programs")
EXAMPLES = os.path.join(os.path.dirname(HERE), "examples")
FAKE_HOME = os.path.join(PROGRAMS, "fixtures", "home")
SKIP_DIRS = {"lib", "std", "fixtures"}
# The ways every program runs besides the default: values of VESK_FUSE.
FUSE_MODES = ("0", "fallback")
DIRECTIVE = re.compile(r"//\s*(expect|expect error|expect compile error|expect stderr|expect exit|stdin|run|args):\s?(.*)$")

FALLBACK_SCRIPT = """
import sys, _zorv
from vesk_lang import compile_source
path = sys.argv[1]
with open(path, encoding="utf-8") as f:
    doc = compile_source(f.read(), path)
try:
    _zorv.run(doc, sys.argv[2])
except RuntimeError as exc:
    sys.stderr.write(str(exc) + "\\n")
    sys.exit(1)
"""


def find_programs():
    """(folder the program runs in, path relative to it) of every program."""
    found = []
    for top in (PROGRAMS, EXAMPLES):
        for root, dirs, files in os.walk(top):
            dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS and not d.startswith("."))
            for name in sorted(files):
                if name.endswith(".vesk"):
                    found.append((top, os.path.relpath(os.path.join(root, name), top)))
    return found


def parse_expectations(text):
    exp = {"stdout": [], "stderr": [], "exit": None, "stdin": [], "compile": None, "run": None, "args": []}
    for line in text.split("\n"):
        m = DIRECTIVE.search(line)
        if not m:
            continue
        kind, value = m.group(1), m.group(2).rstrip("\r")
        if kind == "expect":
            exp["stdout"].append(value)
        elif kind == "expect error":
            exp["stderr"].insert(0, value)
            exp["exit"] = 1
        elif kind == "expect compile error":
            exp["compile"] = value
            exp["exit"] = 2
        elif kind == "expect stderr":
            exp["stderr"].append(value)
        elif kind == "expect exit":
            exp["exit"] = int(value)
        elif kind == "stdin":
            exp["stdin"].append(value)
        elif kind == "run":
            exp["run"] = value.strip()
        elif kind == "args":
            exp["args"] += shlex.split(value)
    if exp["exit"] is None:
        exp["exit"] = 0
    return exp


def child_env():
    env = dict(os.environ)
    # Make PYTHONPATH entries absolute: the children run in another folder.
    parts = [os.path.abspath(p) for p in env.get("PYTHONPATH", "").split(os.pathsep) if p]
    env["PYTHONPATH"] = os.pathsep.join(parts)
    env["HOME"] = FAKE_HOME
    env["VESK_GOLDEN"] = "1"
    env.pop("PYTHONSTARTUP", None)
    return env


def run_one(top, rel, env, one_way=False):
    """The problems of one program: its default run against its
    expectations, then each other way against the default run."""
    path = os.path.join(top, rel)
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    exp = parse_expectations(text)
    first = execute(top, rel, text, exp, env)
    if first is None:
        return ["timed out"]
    problems = check(rel, exp, *first)
    if one_way:
        return problems
    for mode in FUSE_MODES:
        got = execute(top, rel, text, exp, dict(env, VESK_FUSE=mode))
        if got is None:
            problems.append("VESK_FUSE=%s: timed out" % mode)
            continue
        for name, want, have in zip(("exit status", "stdout", "stderr"), first, got):
            if want != have:
                problems.append("VESK_FUSE=%s: %s" % (mode, diff(name, lines_of(want), lines_of(have))))
    return problems


def lines_of(value):
    if isinstance(value, int):
        return [str(value)]
    return value.split("\n")


def execute(top, rel, text, exp, env):
    """(exit status, stdout, stderr) of a run of the program, or None when
    it timed out."""
    stdin = "".join(line + "\n" for line in exp["stdin"])
    if exp["run"] == "fallback":
        cmd = [sys.executable, "-c", FALLBACK_SCRIPT, rel, os.path.dirname(rel) or "."]
    elif exp["run"] == "stdin":
        cmd = [sys.executable, "-m", "vesk_lang", "-"] + exp["args"]
        stdin = text
    elif exp["run"] == "-e":
        cmd = [sys.executable, "-m", "vesk_lang", "-e", text] + exp["args"]
    elif exp["run"] == "check":
        cmd = [sys.executable, "-m", "vesk_lang", "check", rel] + exp["args"]
    else:
        cmd = [sys.executable, "-m", "vesk_lang", rel] + exp["args"]
    try:
        proc = subprocess.run(cmd, cwd=top, env=env, input=stdin.encode("utf-8"),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    except subprocess.TimeoutExpired:
        return None
    return proc.returncode, proc.stdout.decode("utf-8", "replace"), proc.stderr.decode("utf-8", "replace")


def check(rel, exp, returncode, out, err):
    """How a run falls short of the program's expectations."""
    problems = []
    if returncode != exp["exit"]:
        problems.append("exit status %d, expected %d" % (returncode, exp["exit"]))
    want_out = "".join(line + "\n" for line in exp["stdout"])
    if out != want_out:
        problems.append(diff("stdout", want_out.split("\n")[:-1], out.split("\n")[:-1] if out.endswith("\n") else out.split("\n")))
    want_err = list(exp["stderr"])
    if exp["compile"] is not None:
        first = exp["compile"]
        if first[:1].isdigit():
            first = "%s:%s" % (rel, first)
        want_err.insert(0, first)
    got_err = err.split("\n")
    if want_err and got_err[: len(want_err)] != want_err:
        problems.append(diff("stderr", want_err, got_err[: max(len(want_err), 1) + 2]))
    if not want_err and exp["exit"] == 0 and err:
        problems.append("unexpected stderr:\n    " + err.rstrip().replace("\n", "\n    "))
    return problems


def diff(stream, want, got):
    lines = ["%s differs:" % stream]
    for i in range(max(len(want), len(got))):
        w = want[i] if i < len(want) else "<nothing>"
        g = got[i] if i < len(got) else "<nothing>"
        mark = "  " if w == g else "! "
        lines.append("    %s%-40s | %s" % (mark, w, g))
    return "\n".join(lines)


def main(argv):
    verbose = "-v" in argv
    one_way = "--one-way" in argv
    filters = [a for a in argv if a not in ("-v", "--one-way")]
    programs = [(top, rel) for top, rel in find_programs()
                if not filters or any(f in os.path.join(os.path.basename(top), rel) for f in filters)]
    env = child_env()
    if not one_way:
        env.pop("VESK_FUSE", None)
    passed = failed = 0
    # Each program's runs are in its own children: a few at a time.
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(lambda p: run_one(p[0], p[1], env, one_way), programs))
    for (top, rel), problems in zip(programs, results):
        shown = rel if top == PROGRAMS else os.path.join("examples", rel)
        if problems:
            failed += 1
            print("FAIL %s" % shown)
            for p in problems:
                print("  " + p.replace("\n", "\n  "))
        else:
            passed += 1
            if verbose:
                print("ok   %s" % shown)
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed or not programs else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
