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
    ```session              `vesk` alone on a terminal: lines that start with
                            the prompt "> " or ".. " are typed (one at a time,
                            each when the session shows its prompt); the block
                            is the whole screen: the banner, the prompts, the
                            echoed lines and what the session wrote

Only blank lines may stand between an example and its ```output block.
Other fenced blocks (no language, ```text, ...) are not examples.

Links from one page to another must reach an existing file, and a
#fragment must name a heading of the page it points to. Every builtin must
be described in builtins.md, and every name a std module exports in that
module's section of stdlib.md.

Each document gets a fresh folder in which its files accumulate in document
order; programs run there with HOME set to its home/ subfolder (files named
~/... go there) and `vesk` on the PATH. _zorv and vesk_lang are found through
PYTHONPATH.

usage: run_docs.py [-v] [FILTER...]   (FILTER: substrings of document names)
"""

import os
import pty
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time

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


LINK = re.compile(r"\]\(([^)\s]+)\)")


def anchor(heading):
    """The anchor a heading gets on the common markdown sites."""
    text = heading.strip().lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors_of(path):
    found = set()
    in_fence = False
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith("```"):
                in_fence = not in_fence
            elif not in_fence and line.startswith("#"):
                found.add(anchor(line.lstrip("#")))
    return found


def check_links(path):
    """Links to other pages must reach an existing file, and #anchors a heading."""
    problems = []
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    in_fence = False
    for n, line in enumerate(lines, 1):
        if line.startswith("```"):
            in_fence = not in_fence
        if in_fence:
            continue
        for target in LINK.findall(line):
            if "://" in target or target.startswith("mailto:"):
                continue
            file_part, _, frag = target.partition("#")
            dest = os.path.normpath(os.path.join(os.path.dirname(path), file_part)) if file_part else path
            if not os.path.exists(dest):
                problems.append("line %d: link to a missing file: %s" % (n, target))
            elif frag and dest.endswith(".md") and frag not in anchors_of(dest):
                problems.append("line %d: link to a missing heading: %s" % (n, target))
    return problems


STD = os.path.join(os.path.dirname(HERE), "vesk_lang", "std")


def check_coverage():
    """Every builtin has a line in builtins.md, and every name a std module
    exports a line in its section of stdlib.md."""
    sys.path.insert(0, os.path.dirname(HERE))
    from vesk_lang.resolve import BUILTINS

    problems = []
    with open(os.path.join(DOCS, "builtins.md"), encoding="utf-8") as f:
        builtins_doc = f.read()
    for name in sorted(BUILTINS):
        if "`%s(" % name not in builtins_doc:
            problems.append("builtins.md: the builtin %s is not described" % name)
    with open(os.path.join(DOCS, "stdlib.md"), encoding="utf-8") as f:
        stdlib_doc = f.read()
    for file_name in sorted(os.listdir(STD)):
        if not file_name.endswith(".vesk"):
            continue
        module = file_name[:-len(".vesk")]
        with open(os.path.join(STD, file_name), encoding="utf-8") as f:
            source = f.read()
        # Exported names: the module prefix followed by a name that does not
        # start with "_" (module_helper names are private by convention).
        names = re.findall(r"(?m)^(?:fn|let)\s+%s_([A-Za-z][A-Za-z0-9_]*)" % re.escape(module), source)
        head = "## std/%s\n" % module
        section = stdlib_doc.split(head, 1)[1].split("\n## ", 1)[0] if head in stdlib_doc else ""
        if not section:
            problems.append("stdlib.md: no section for std/%s" % module)
            continue
        for name in names:
            if not re.search(r"`%s[(`,]" % re.escape(name), section):
                problems.append("stdlib.md: std/%s exports %s, which is not described" % (module, name))
    return problems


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


PROMPTS = ("> ", ".. ")


def read_screen(fd, until_prompt, timeout=TIMEOUT):
    """What the terminal shows next: up to a prompt followed by a pause, or
    up to the end of the output."""
    data = b""
    deadline = time.time() + timeout
    while time.time() < deadline:
        text = data.decode("utf-8", "replace")
        waiting = until_prompt and text.endswith(PROMPTS)
        ready, _, _ = select.select([fd], [], [], 0.3 if waiting else 0.1)
        if not ready:
            if waiting:
                break
            continue
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            break
        if not chunk:
            break
        data += chunk
    return data.decode("utf-8", "replace").replace("\r\n", "\n")


def run_session(text, work, env):
    """Types the entries of a session block into `vesk` on a pseudo-terminal;
    the screen it leaves, without the last prompt."""
    entries = [line for line in text.split("\n") if line.startswith(PROMPTS)]
    pid, fd = pty.fork()
    if pid == 0:
        try:
            os.chdir(work)
            os.execve(sys.executable, [sys.executable, "-m", "vesk_lang"], dict(env, TERM="dumb"))
        finally:
            os._exit(127)
    screen = ""
    try:
        screen = read_screen(fd, True)
        for entry in entries:
            typed = entry[3:] if entry.startswith(".. ") else entry[2:]
            os.write(fd, typed.encode("utf-8") + b"\n")
            screen += read_screen(fd, True)
        os.write(fd, b"\x04")
        screen += read_screen(fd, False)
    finally:
        os.close(fd)
        try:
            os.kill(pid, 9)
        except ProcessLookupError:
            pass
        os.waitpid(pid, 0)
    for prompt in PROMPTS:
        if screen.endswith(prompt):
            return screen[: -len(prompt)]
    return screen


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
    problems = check_links(path)
    try:
        blocks = parse_blocks(text)
    except ValueError as exc:
        return 0, problems + [str(exc)]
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
            elif b.lang == "session":
                got, want = run_session(b.text, work, env), b.text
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
    coverage = check_coverage() if not filters else []
    if coverage:
        failed += len(coverage)
        print("FAIL coverage")
        for p in coverage:
            print("  " + p)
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
