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

usage: run_programs.py [-v] [FILTER...]   (FILTER: substrings of program paths)
"""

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


def run_one(top, rel, env):
    path = os.path.join(top, rel)
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    exp = parse_expectations(text)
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
        return ["timed out"]
    out = proc.stdout.decode("utf-8", "replace")
    err = proc.stderr.decode("utf-8", "replace")
    problems = []
    if proc.returncode != exp["exit"]:
        problems.append("exit status %d, expected %d" % (proc.returncode, exp["exit"]))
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
    filters = [a for a in argv if a != "-v"]
    programs = [(top, rel) for top, rel in find_programs()
                if not filters or any(f in os.path.join(os.path.basename(top), rel) for f in filters)]
    env = child_env()
    passed = failed = 0
    for top, rel in programs:
        problems = run_one(top, rel, env)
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
