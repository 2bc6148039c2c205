#!/usr/bin/env python3
"""The front end's output and cost, one vesk_lang against another.

    python3 bench/frontend.py documents --ref main     # what the compiler produces: the same?
    python3 bench/frontend.py instructions --ref main  # what start-up and compiling cost

Each side is a tree holding vesk_lang/ and build/python/ (the _zorv
extension). This checkout is the first side; --ref REV makes the other
from git revision REV's vesk_lang with this checkout's build (for changes
to the Python side), --tree DIR names another checkout with its own build.

documents: both sides compile every Vesk file of bench/, tests/, examples/,
vesk_lang/std and fuzz/corpus/source (the files of this checkout), and
--mutations copies of them with tokens inserted, cut or doubled (a fixed
seed), each with the name check against the modules it imports, without
it, and as an entry of the interactive session; `vesk check` and `vesk
compile` run on every file. The documents, the compile errors (message,
position, source line, whether more text could complete the program) and
the command's output and exit status must be the same; the differences
are listed and the exit status is 1.

instructions: instructions (callgrind) of whole processes, as the
benchmarks run them (VESK_NO_CACHE=1): `python -c pass`, a trivial
program, `vesk compile` of each general program, and each AWFY program at
0 inner iterations (som imported, the engine loading both documents;
Havlak, whose graph is built whatever the count, is left out).
With --cache the compile cache is on (as for the command's users) and
each process is measured on its second run, reading the entries the first
wrote (and a run importing every std module writes theirs first); each
side then runs in a folder of its own.
Start-up and the compile are a few milliseconds against a shared
machine's noise; these counts do not move with its load.

Standard library only. Nothing here is a test: it compares and reports.
"""

import argparse
import contextlib
import glob
import hashlib
import io
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SOURCES = ["bench/**/*.vesk", "tests/**/*.vesk", "examples/**/*.vesk", "vesk_lang/std/*.vesk",
           "fuzz/corpus/source/*"]
# What the mutations insert: tokens, and text that reaches the lexer's and
# the compiler's corners.
PIECES = ["let ", "fn ", "class ", "extends ", "return ", "if ", "else ", "while ", "for ", " in ", "try ",
          "catch (e) ", "finally ", "throw ", "import ", " as ", "break", "continue", "true", "false", "null",
          "self", "super", "{", "}", "(", ")", "[", "]", ",", ";", ":", ".", "=", "==", "!=", "<", "<=", ">",
          ">=", "+", "-", "*", "/", "%", "!", "&&", "||", "+=", "-=", "&", "|", "@", "\n", " ", "\t", "\r",
          "\0", "x", "f", "0", "1", "1.5", "-0", "0.1", "1e16", "1e308", "2e400", "1x", "1e",
          "9007199254740993", "\"s\"", "\"\\n\"", "\"\\q\"", "\"a\\tb\"", "\"unterminated", "\"\\u00e9\"",
          "//", "#!x\n", "\ufeff", "\xff", "\u00e9", "print", "range", "fn(a){return a}", "{a: 1, \"b\": 2}",
          "x[1] += 2", "o.f -= 1", "\"std/json\""]


def tree_env(tree, cache=False):
    env = dict(os.environ, VESK_NO_CACHE="" if cache else "1", PYTHONHASHSEED="0")
    env["PYTHONPATH"] = os.pathsep.join([os.path.join(tree, "build", "python"), tree])
    return env


@contextlib.contextmanager
def sides(args):
    """(this checkout, the other side) as trees."""
    if args.tree:
        yield ROOT, os.path.abspath(args.tree)
        return
    other = tempfile.mkdtemp(prefix="vesk-frontend-")
    try:
        archive = subprocess.run(["git", "-C", ROOT, "archive", args.ref, "vesk_lang"], check=True,
                                 capture_output=True).stdout
        subprocess.run(["tar", "-x", "-C", other], input=archive, check=True)
        # This build's extension alone: its python/ folder also links to
        # this checkout's vesk_lang.
        os.makedirs(os.path.join(other, "build", "python"))
        for engine in glob.glob(os.path.join(ROOT, "build", "python", "_zorv*")):
            os.symlink(engine, os.path.join(other, "build", "python", os.path.basename(engine)))
        yield ROOT, other
    finally:
        shutil.rmtree(other)


# -- documents ---------------------------------------------------------------

def inputs(mutations):
    """(name, text, folder its imports are found from) of every input."""
    found = []
    for pattern in SOURCES:
        for path in sorted(glob.glob(os.path.join(ROOT, pattern), recursive=True)):
            if "/build" in path[len(ROOT):] or not os.path.isfile(path):
                continue
            with open(path, "rb") as f:
                text = f.read().decode("utf-8", "replace")
            found.append((os.path.relpath(path, ROOT), text, os.path.dirname(path)))
    rng = random.Random(1234)
    small = [item for item in found if len(item[1]) < 4000]
    for k in range(mutations if small else 0):
        name, text, folder = rng.choice(small)
        for _ in range(rng.randint(1, 4)):
            at = rng.randint(0, len(text))
            roll = rng.random()
            if roll < 0.5:
                text = text[:at] + rng.choice(PIECES) + text[at:]
            elif roll < 0.8:
                text = text[:at] + text[min(len(text), at + rng.randint(1, 8)):]
            else:
                end = min(len(text), at + rng.randint(1, 30))
                text = text[:at] + text[at:end] * 2 + text[end:]
        found.append(("%s~%d" % (name, k), text, folder))
    return found


def digest(text):
    return hashlib.sha256(text.encode("utf-8", "surrogatepass")).hexdigest()


def dump(tree, out, mutations):
    """Runs in a child process with tree's vesk_lang imported: writes what
    its front end makes of every input to out."""
    sys.path[:0] = [os.path.join(tree, "build", "python"), tree]
    import vesk_lang
    from vesk_lang import FIND_GLOBALS, CompileError, cli, compile_source, parse_source
    from vesk_lang.bytecode import bytecode_to_json
    from vesk_lang.compiler import Compiler

    class Entry:
        def __init__(self, names):
            self.store_names = names

    def attempt(make):
        try:
            return digest(make())
        except CompileError as err:
            return [err.format(getattr(err, "source", None)), getattr(err, "incomplete", None),
                    getattr(err, "opener_line", None)]

    def session_entry(text, name):
        tree_ = parse_source(text, name)
        names = {s.name for s in tree_.body if isinstance(getattr(s, "name", None), str)}
        return bytecode_to_json(Compiler(name, repl=Entry(names)).compile(tree_))

    report = {}
    for name, text, folder in inputs(mutations):
        report[name] = [attempt(lambda: compile_source(text, name, folder, FIND_GLOBALS)),
                        attempt(lambda: compile_source(text, name)),
                        attempt(lambda: session_entry(text, name))]
    for name, _, _ in inputs(0):
        for command in ("check", "compile"):
            stdout, stderr = io.StringIO(), io.StringIO()
            with contextlib.redirect_stdout(stdout), contextlib.redirect_stderr(stderr):
                try:
                    status = cli.main([command, os.path.join(ROOT, name)])
                except SystemExit as stop:
                    status = stop.code
            report["%s (vesk %s)" % (name, command)] = [status, digest(stdout.getvalue()), stderr.getvalue()]
    with open(out, "w") as f:
        json.dump({"package": vesk_lang.__file__, "report": report}, f)


def documents(args):
    with sides(args) as trees, tempfile.TemporaryDirectory() as scratch:
        outs = [os.path.join(scratch, "%d.json" % i) for i in range(2)]
        children = [subprocess.Popen([sys.executable, os.path.abspath(__file__), "_dump", tree, out,
                                      str(args.mutations)], env=tree_env(tree), cwd=scratch,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                    for tree, out in zip(trees, outs)]
        if any(child.wait() for child in children):
            sys.exit("frontend.py: a side failed to compile the inputs")
        reports = []
        for tree, out in zip(trees, outs):
            with open(out) as f:
                dumped = json.load(f)
            if not os.path.realpath(dumped["package"]).startswith(os.path.realpath(tree) + os.sep):
                sys.exit("frontend.py: %s imported vesk_lang from %s" % (tree, dumped["package"]))
            reports.append(dumped["report"])
    mine, theirs = reports
    differ = sorted(k for k in mine.keys() | theirs.keys() if mine.get(k) != theirs.get(k))
    for key in differ[:40]:
        print("differs: %s\n  this:  %r\n  other: %r" % (key, mine.get(key), theirs.get(key)))
    if len(differ) > 40:
        print("... and %d more" % (len(differ) - 40))
    print("%d inputs, %d differ" % (len(mine), len(differ)))
    return 1 if differ else 0


# -- instructions -------------------------------------------------------------

# AWFY programs whose run at 0 inner iterations is still the benchmark's
# work, not start-up: Havlak builds its whole loop graph before the loop.
AWFY_LEFT_OUT = {"havlak"}


def commands(scratch):
    """(label, arguments after the interpreter, working folder) of each measured process."""
    trivial = os.path.join(scratch, "trivial.vesk")
    with open(trivial, "w") as f:
        f.write("print(1)\n")
    awfy = os.path.join(scratch, "awfy")
    shutil.copytree(os.path.join(HERE, "awfy"), awfy)
    out = [("python -c pass", ["-c", "pass"], scratch),
           ("trivial program", ["-m", "vesk_lang", trivial], scratch)]
    for path in sorted(glob.glob(os.path.join(HERE, "general", "*.vesk"))):
        name = os.path.basename(path)[:-5]
        out.append(("compile general/" + name, ["-m", "vesk_lang", "compile", path, "-o", os.devnull], scratch))
    for path in sorted(glob.glob(os.path.join(awfy, "*.vesk"))):
        name = os.path.basename(path)[:-5]
        if name in AWFY_LEFT_OUT:
            continue
        with open(path) as f:
            text, count = re.subn(r"(?m)^let INNER_ITERATIONS = .*$", "let INNER_ITERATIONS = 0", f.read())
        if not count:
            continue
        with open(path, "w") as f:
            f.write(text)
        out.append(("awfy/%s at 0" % name, ["-m", "vesk_lang", path], awfy))
    return out


def instructions_of(tree, argv, cwd, cache=False):
    if cache:
        # The first run writes the entries the measured one reads.
        subprocess.run([sys.executable] + argv, env=tree_env(tree, cache), cwd=cwd, capture_output=True,
                       stdin=subprocess.DEVNULL)
    with tempfile.NamedTemporaryFile(prefix="callgrind.") as out:
        # Without address randomisation where setarch can turn it off: the
        # counts repeat.
        fixed = ["setarch", "-R"] if shutil.which("setarch") else []
        proc = subprocess.run(fixed + ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out.name,
                                       sys.executable] + argv, env=tree_env(tree, cache), cwd=cwd, capture_output=True,
                              text=True, stdin=subprocess.DEVNULL)
    found = re.search(r"Collected : (\d+)", proc.stderr)
    return int(found.group(1)) if found else None


def instructions(args):
    with sides(args) as trees, tempfile.TemporaryDirectory() as scratch:
        for tree in trees:
            subprocess.run([sys.executable, "-m", "compileall", "-q", os.path.join(tree, "vesk_lang")],
                           stdout=subprocess.DEVNULL, check=False)
        # With the cache on, the sides' entries must not replace each other.
        folders = [os.path.join(scratch, "side%d" % i) if args.cache else scratch for i in range(len(trees))]
        made = {}
        per_side = []
        for folder in folders:
            if folder not in made:
                os.makedirs(folder, exist_ok=True)
                made[folder] = commands(folder)
            per_side.append(made[folder])
        measured = per_side[0]
        if args.cache:
            # `vesk compile` reads the entries of the std modules a program
            # imports but writes none: a run importing them all writes them.
            for tree, folder in zip(trees, folders):
                warm = os.path.join(folder, "std_all.vesk")
                with open(warm, "w") as f:
                    for path in sorted(glob.glob(os.path.join(tree, "vesk_lang", "std", "*.vesk"))):
                        name = os.path.basename(path)[:-5]
                        f.write('import "std/%s" as std_%s\n' % (name, name))
                subprocess.run([sys.executable, "-m", "vesk_lang", warm], env=tree_env(tree, True), cwd=folder,
                               capture_output=True, stdin=subprocess.DEVNULL)
        jobs = [(tree, side[k][1], side[k][2], args.cache) for k in range(len(measured))
                for tree, side in zip(trees, per_side)]
        with ThreadPoolExecutor(args.jobs) as pool:
            counts = list(pool.map(lambda job: instructions_of(*job), jobs))
    print("%-26s %12s %12s %7s" % ("process", "this", "other", "ratio"))
    for i, (label, _, _) in enumerate(measured):
        this, other = counts[2 * i], counts[2 * i + 1]
        ratio = "%7.3f" % (this / other) if this and other else "      -"
        print("%-26s %11.1fM %11.1fM %s" % (label, (this or 0) / 1e6, (other or 0) / 1e6, ratio))
    return 0


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "_dump":
        dump(sys.argv[2], sys.argv[3], int(sys.argv[4]))
        return 0
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("mode", choices=["documents", "instructions"])
    side = parser.add_mutually_exclusive_group(required=True)
    side.add_argument("--ref", help="git revision whose vesk_lang is the other side (with this build)")
    side.add_argument("--tree", help="another checkout (vesk_lang/ and build/python/) as the other side")
    parser.add_argument("--mutations", type=int, default=3000, help="mutated inputs (documents; default 3000)")
    parser.add_argument("--cache", action="store_true",
                        help="the compile cache on, each process measured on its second run (instructions)")
    parser.add_argument("-j", "--jobs", type=int, default=4, help="processes at once (instructions; default 4)")
    args = parser.parse_args()
    return documents(args) if args.mode == "documents" else instructions(args)


if __name__ == "__main__":
    sys.exit(main())
