#!/usr/bin/env python3
"""Runs every example in docs/*.md and compares it with the output shown.

The examples are fenced blocks:

    ```vesk                 a program; it must be followed by an ```output block
    ```vesk file=NAME       a file written under NAME (a module, a program run
                            later from a console block); it is also run as
                            `vesk NAME` when an ```output block follows
    ```text file=NAME       a data file written under NAME
    ```output               what the block before printed: standard output,
                            then standard error
    ```console              shell commands; a line "$ CMD" runs CMD, and the
                            lines after it, up to the next "$ ", are what it
                            printed (standard output, then standard error).
                            $? is the status of the command before, so
                            "$ echo $?" shows it.
    ```python               run with python3 when an ```output block follows

Only blank lines may stand between an example and its ```output block.
Other fenced blocks (no language, ```text, ...) are not examples.

Each document gets a fresh folder in which its files accumulate in document
order; programs run there with HOME set to its home/ subfolder (files named
~/... go there) and `vesk` on the PATH. _zorv and vesk_lang are found through
PYTHONPATH.

usage: run_docs.py [-v] [FILTER...]   (FILTER: substrings of document names)
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
DOCS = os.path.join(os.path.dirname(HERE), "docs")
FENCE = re.compile(r"^(`{3,})\s*([^`]*?)\s*$")
TIMEOUT = 60


class Block:
    def __init__(self, lang, attrs, text, line):
        self.lang = lang
        self.attrs = attrs
        self.text = text
        self.line = line
        self.output = None  # the Block of the ```output that follows


def parse_blocks(text):
    """The fenced blocks of a markdown text, each output block attached to
    the block before it when only blank lines separate them."""
    lines = text.split("\n")
    blocks = []
    i = 0
    last_end = None  # line index after the previous block
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            i += 1
            continue
        fence, info = m.group(1), m.group(2).split()
        start = i
        i += 1
        body = []
        while i < len(lines) and not (lines[i].startswith(fence) and not lines[i].strip("`").strip()):
            body.append(lines[i])
            i += 1
        i += 1
        lang = info[0] if info else ""
        attrs = dict(a.split("=", 1) for a in info[1:] if "=" in a)
        block = Block(lang, attrs, "\n".join(body) + "\n" if body else "", start + 1)
        adjacent = last_end is not None and all(not l.strip() for l in lines[last_end:start])
        if lang == "output":
            prev = blocks[-1] if blocks else None
            if not adjacent or prev is None or prev.output is not None or prev.lang == "output":
                raise ValueError("line %d: output block without an example before it" % block.line)
            prev.output = block
        blocks.append(block)
        last_end = i
    return blocks


def make_env(work):
    env = dict(os.environ)
    parts = [os.path.abspath(p) for p in env.get("PYTHONPATH", "").split(os.pathsep) if p]
    env["PYTHONPATH"] = os.pathsep.join(parts)
    bindir = os.path.join(work, ".bin")
    os.makedirs(bindir, exist_ok=True)
    launcher = os.path.join(bindir, "vesk")
    with open(launcher, "w") as f:
        f.write('#!/bin/sh\nexec "%s" -m vesk_lang "$@"\n' % sys.executable)
    os.chmod(launcher, 0o755)
    env["PATH"] = bindir + os.pathsep + env.get("PATH", "")
    env["HOME"] = os.path.join(work, "home")
    env.pop("PYTHONSTARTUP", None)
    os.makedirs(env["HOME"], exist_ok=True)
    return env


def run(cmd, work, env, shell=False, status=0):
    if shell:
        cmd = ["bash", "-c", "(exit %d); %s" % (status, cmd)]
    try:
        proc = subprocess.run(cmd, cwd=work, env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        return "<timed out>\n", 124
    text = (proc.stdout + proc.stderr).decode("utf-8", "replace")
    return text, proc.returncode


def write_file(work, env, name, text):
    if name.startswith("~/"):
        path = os.path.join(env["HOME"], name[2:])
    else:
        path = os.path.join(work, name)
    os.makedirs(os.path.dirname(path) or work, exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    return path


def console_steps(text):
    """(command, expected output) pairs of a console block."""
    steps = []
    for line in text.split("\n")[:-1] if text.endswith("\n") else text.split("\n"):
        if line.startswith("$ "):
            steps.append([line[2:], ""])
        elif steps:
            steps[-1][1] += line + "\n"
        elif line.strip():
            raise ValueError("console output before the first command: %r" % line)
    return steps


def check_document(path, verbose):
    """Runs the examples of one document; returns (examples run, problems)."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    problems = []
    try:
        blocks = parse_blocks(text)
    except ValueError as exc:
        return 0, [str(exc)]
    work = tempfile.mkdtemp(prefix="vesk-docs-")
    count = 0
    try:
        env = make_env(work)
        status = 0
        for b in blocks:
            got = want = None
            if b.lang != "vesk" and "file" in b.attrs:
                write_file(work, env, b.attrs["file"], b.text)
                continue
            if b.lang == "vesk":
                name = b.attrs.get("file")
                if name is None and b.output is None:
                    problems.append("line %d: vesk example without an output block" % b.line)
                    continue
                write_file(work, env, name or "example.vesk", b.text)
                if b.output is None:
                    continue
                got, _ = run([sys.executable, "-m", "vesk_lang", name or "example.vesk"], work, env)
                want = b.output.text
            elif b.lang == "python" and b.output is not None:
                write_file(work, env, "example.py", b.text)
                got, _ = run([sys.executable, "example.py"], work, env)
                want = b.output.text
            elif b.lang == "console":
                try:
                    steps = console_steps(b.text)
                except ValueError as exc:
                    problems.append("line %d: %s" % (b.line, exc))
                    continue
                got = want = ""
                for cmd, expected in steps:
                    out, status = run(cmd, work, env, shell=True, status=status)
                    got += "$ %s\n%s" % (cmd, out)
                    want += "$ %s\n%s" % (cmd, expected)
            else:
                continue
            count += 1
            if got != want:
                problems.append("line %d: output differs\n%s" % (b.line, diff(want, got)))
            elif verbose:
                print("  ok line %d" % b.line)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return count, problems


def diff(want, got):
    w, g = want.split("\n"), got.split("\n")
    out = []
    for i in range(max(len(w), len(g))):
        a = w[i] if i < len(w) else "<nothing>"
        b = g[i] if i < len(g) else "<nothing>"
        out.append("    %s%-40s | %s" % ("  " if a == b else "! ", a, b))
    return "\n".join(out)


def main(argv):
    verbose = "-v" in argv
    filters = [a for a in argv if a != "-v"]
    docs = sorted(n for n in os.listdir(DOCS) if n.endswith(".md")) if os.path.isdir(DOCS) else []
    docs = [n for n in docs if not filters or any(f in n for f in filters)]
    total = failed = 0
    for name in docs:
        count, problems = check_document(os.path.join(DOCS, name), verbose)
        total += count
        if problems:
            failed += len(problems)
            print("FAIL docs/%s" % name)
            for p in problems:
                print("  " + p.replace("\n", "\n  "))
        elif verbose:
            print("ok   docs/%s (%d examples)" % (name, count))
    print("%d examples, %d problems" % (total, failed))
    return 1 if failed or not total else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
