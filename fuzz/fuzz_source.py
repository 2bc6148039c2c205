"""Fuzz target for the source front end: Vesk source text, random and
mutated, through the compiler and a run in a sandbox with every limit on.

    python3 fuzz/fuzz_source.py replay DIR...          run every file of the dirs
    python3 fuzz/fuzz_source.py fuzz CORPUS [SECONDS]   mutate the corpus for SECONDS (default 60)

A finding is an input for which compiling and running raises anything but
CompileError or the engine's own exceptions (an uncaught throw, a fatal
condition, a limit), or takes longer than HANG_SECONDS. The fuzzer saves
each finding under fuzz/crashes/source/ (named by its SHA-1), where the
replay finds it; replay exits 1 when any input is a finding.
"""

import hashlib
import os
import random
import signal
import sys
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

import vesk_lang  # noqa: E402
from vesk_lang import CompileError, Vesk  # noqa: E402

HANG_SECONDS = 10
LIMITS = {"time_limit": 1.0, "instruction_limit": 200000, "memory_limit": 32 << 20}

# Pieces the mutator inserts: the language's keywords, operators and a few
# shapes that reach the compiler's corners.
TOKENS = [
    "let ", "fn ", "class ", "extends ", "return ", "if ", "else ", "while ", "for ", " in ", "try ",
    "catch (e) ", "throw ", "import ", " as ", "break", "continue", "true", "false", "null", "self", "super",
    "{", "}", "(", ")", "[", "]", ",", ";", ":", ".", "=", "==", "!=", "<", "<=", ">", ">=", "+", "-", "*",
    "/", "%", "!", "&&", "||", "+=", "-=", "\n", " ", "x", "y", "f", "0", "1", "1e308", "-0", "\"s\"",
    "\"\\n\"", "\"\\u00e9\"", "//", "print", "len", "range", "__json_stringify__", "__repeat__",
    "\"std/json\"", "\xff", "\t", "\r", "\0",
]


class Hang(Exception):
    pass


def on_alarm(signum, frame):
    raise Hang()


def engine_exceptions():
    return (vesk_lang.VeskError, vesk_lang.VeskFatalError, vesk_lang.VeskLimitError, vesk_lang.VeskExit)


def attempt(data):
    """None when the input is handled; else the text of the finding."""
    text = data.decode("utf-8", "replace")
    signal.signal(signal.SIGALRM, on_alarm)
    signal.alarm(HANG_SECONDS)
    try:
        try:
            names = Vesk(capabilities=set(), stdout=lambda piece: None, stderr=lambda piece: None,
                         **LIMITS).run(text, "fuzz.vesk", HERE)
            for name in list(names):
                names.get(name)
        except CompileError as err:
            err.format(text)
        except engine_exceptions():
            pass
        except Hang:
            return "hang (more than %d seconds)" % HANG_SECONDS
        except BaseException:  # anything else is a finding, even SystemExit
            return traceback.format_exc()
    finally:
        signal.alarm(0)
    return None


def replay(dirs):
    findings = 0
    count = 0
    for d in dirs:
        if not os.path.isdir(d):
            continue
        for name in sorted(os.listdir(d)):
            path = os.path.join(d, name)
            if not os.path.isfile(path) or name.startswith("."):
                continue
            with open(path, "rb") as f:
                data = f.read()
            count += 1
            finding = attempt(data)
            if finding:
                findings += 1
                sys.stderr.write("finding: %s\n%s\n" % (path, finding))
    print("replayed %d inputs, %d findings" % (count, findings))
    return 1 if findings else 0


def mutate(rng, data, corpus):
    data = bytearray(data)
    for _ in range(rng.randint(1, 6)):
        kind = rng.randrange(6)
        at = rng.randint(0, len(data))
        if kind == 0 and data:  # flip a byte
            i = rng.randrange(len(data))
            data[i] = rng.randrange(256)
        elif kind == 1:  # insert a token
            data[at:at] = rng.choice(TOKENS).encode("utf-8", "surrogateescape")
        elif kind == 2 and data:  # delete a run
            del data[at:at + rng.randint(1, 16)]
        elif kind == 3 and data:  # repeat a run
            end = min(len(data), at + rng.randint(1, 32))
            data[at:at] = data[at:end] * rng.randint(1, 64)
        elif kind == 4:  # splice in part of another input
            other = rng.choice(corpus)
            start = rng.randint(0, len(other))
            data[at:at] = other[start:start + rng.randint(1, 200)]
        else:  # nest: wrap a run in brackets
            end = min(len(data), at + rng.randint(0, 40))
            opener, closer = rng.choice([("(", ")"), ("[", "]"), ("{", "}"), ("fn() { return ", " }")])
            depth = rng.randint(1, 300)
            data[at:end] = opener.encode() * depth + data[at:end] + closer.encode() * depth
    return bytes(data[:1 << 16])


def fuzz(corpus_dir, seconds):
    corpus = []
    for name in sorted(os.listdir(corpus_dir)):
        with open(os.path.join(corpus_dir, name), "rb") as f:
            corpus.append(f.read())
    if not corpus:
        corpus = [b""]
    crashes = os.path.join(HERE, "crashes", "source")
    rng = random.Random(os.urandom(8))
    deadline = time.monotonic() + seconds
    runs = findings = 0
    while time.monotonic() < deadline:
        if rng.random() < 0.1:
            data = "".join(rng.choice(TOKENS) for _ in range(rng.randint(1, 60))).encode("utf-8", "surrogateescape")
        else:
            data = mutate(rng, rng.choice(corpus), corpus)
        runs += 1
        finding = attempt(data)
        if finding:
            findings += 1
            os.makedirs(crashes, exist_ok=True)
            path = os.path.join(crashes, hashlib.sha1(data).hexdigest())
            with open(path, "wb") as f:
                f.write(data)
            sys.stderr.write("finding saved as %s\n%s\n" % (path, finding))
    print("%d runs, %d findings" % (runs, findings))
    return 1 if findings else 0


def main(argv):
    if len(argv) >= 2 and argv[0] == "replay":
        return replay(argv[1:])
    if len(argv) in (2, 3) and argv[0] == "fuzz":
        return fuzz(argv[1], float(argv[2]) if len(argv) == 3 else 60.0)
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
