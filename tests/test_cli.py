"""The vesk command's interactive session (driven through a pseudo-terminal),
its trace with opcode names, the compiler's list of builtin names, and what
a run or compile imports."""

import os
import pty
import re
import select
import subprocess
import sys
import tempfile
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)

from vesk_lang.methods import LIST_METHODS, STRING_METHODS  # noqa: E402
from vesk_lang.resolve import BUILTINS  # noqa: E402

try:
    import _zorv  # noqa: F401
    HAVE_ENGINE = True
except ImportError:
    HAVE_ENGINE = False


def child_env(home):
    env = dict(os.environ, TERM="dumb", HOME=home)
    env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in sys.path if p)
    env.pop("PYTHONSTARTUP", None)
    return env


class Terminal:
    """A child process on a pseudo-terminal: type lines, read up to a prompt."""

    def __init__(self, argv, env, cwd):
        # pty.fork makes the terminal the child's controlling one, so that
        # Ctrl-C typed on it sends SIGINT.
        pid, self.master = pty.fork()
        if pid == 0:
            try:
                os.chdir(cwd)
                os.execve(argv[0], argv, env)
            finally:
                os._exit(127)
        self.pid = pid
        self.status = None
        self.pending = b""

    def wait(self, timeout):
        deadline = time.time() + timeout
        while self.status is None and time.time() < deadline:
            done, status = os.waitpid(self.pid, os.WNOHANG)
            if done:
                self.status = os.waitstatus_to_exitcode(status)
            else:
                time.sleep(0.05)
        return self.status

    def read_until(self, marker, timeout=20):
        deadline = time.time() + timeout
        while marker not in self.pending and time.time() < deadline:
            ready, _, _ = select.select([self.master], [], [], 0.1)
            if ready:
                try:
                    chunk = os.read(self.master, 4096)
                except OSError:
                    break
                if not chunk:
                    break
                self.pending += chunk
        i = self.pending.find(marker)
        if i < 0:
            raise AssertionError("no %r in %r" % (marker, self.pending))
        out, self.pending = self.pending[: i + len(marker)], self.pending[i + len(marker):]
        return out.decode("utf-8", "replace").replace("\r\n", "\n")

    def entry(self, line):
        """Types one line; what the session wrote until its next prompt,
        without the echoed line and the prompt."""
        os.write(self.master, line.encode("utf-8") + b"\n")
        out = self.read_until(b"\n> ")
        echoed = line + "\n"
        if out.startswith(echoed):
            out = out[len(echoed):]
        return out[: -len("> ")]

    def close(self):
        try:
            if self.wait(0) is None:
                os.write(self.master, b"\x04")
                self.wait(20)
        finally:
            if self.status is None:
                os.kill(self.pid, 9)
                os.waitpid(self.pid, 0)
            os.close(self.master)


@unittest.skipUnless(HAVE_ENGINE, "the _zorv engine is not built")
class ReplTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        with open(os.path.join(self.dir.name, "counter.vesk"), "w") as f:
            f.write('print("counter module loaded")\nlet counter_start = 100\n')
        with open(os.path.join(self.dir.name, "broken.vesk"), "w") as f:
            f.write("fn broken_f() {\n  return brokn\n}\n")
        self.term = Terminal([sys.executable, "-m", "vesk_lang"], child_env(self.dir.name), self.dir.name)
        self.addCleanup(self.term.close)
        banner = self.term.read_until(b"> ")
        self.assertIn("Ctrl-D", banner)

    def test_a_session(self):
        t = self.term
        cases = [
            # an expression shows its value unless it is null
            ("1 + 2", "3\n"),
            ('"text"', '"text"\n'),
            ("null", ""),
            ("false", "false\n"),
            ('print("once")', "once\n"),
            # definitions stay, also for functions that change them
            ("let x = 10", ""),
            ("let n = 0; fn bump() { n += x }", ""),
            ("bump(); bump()", ""),
            ("n", "20\n"),
            ("x = 1; bump(); n", "21\n"),
            ("class P { fn init(a) { self.a = a } fn twice() { return self.a * 2 } }", ""),
            ("P(4).twice()", "8\n"),
            # imports: the module runs once, its names stay
            ('import "counter"', "counter module loaded\n"),
            ("counter_start + 1", "101\n"),
            ('import "std/string" as string', ""),
            ('string.pad_left("7", 3)', '"  7"\n'),
            # errors print and the session goes on
            ('throw "oops"', "[Uncaught throw] oops\n"),
            ("[1][5]", "[Uncaught throw] List index out of range\n"),
            ("prnt(n)", "<repl>:1:1: undefined name 'prnt' (did you mean 'print'?)\nprnt(n)\n^\n"),
            ("let = 5", "<repl>:1:5: expected a variable name after 'let', found '='\nlet = 5\n    ^\n"),
            ('import "broken"', "broken.vesk:2:10: undefined name 'brokn' (did you mean 'broken_f'?)\n"
                                "  return brokn\n         ^\n"
                                "[Uncaught throw] Cannot find module 'broken'\n"),
            ("n", "21\n"),
        ]
        for line, want in cases:
            with self.subTest(line=line):
                self.assertEqual(t.entry(line), want)

    def test_an_incomplete_entry_goes_on_on_the_next_line(self):
        t = self.term
        os.write(t.master, b"fn add(a, b) {\n")
        self.assertTrue(t.read_until(b".. ").endswith(".. "))
        os.write(t.master, b"  return a +\n")
        t.read_until(b".. ")
        os.write(t.master, b"    b\n")
        t.read_until(b".. ")
        self.assertEqual(t.entry("}"), "")
        self.assertEqual(t.entry("add(2, 3)"), "5\n")
        os.write(t.master, b"[1,\n")
        t.read_until(b".. ")
        self.assertEqual(t.entry("2]"), "[1, 2]\n")

    def test_values_show_as_source_writes_them(self):
        t = self.term
        cases = [
            ('"str"', '"str"\n'),
            ('["1", 1, "a, b"]', '["1", 1, "a, b"]\n'),
            ('{"k": ["v\\n"]}', '{"k": ["v\\n"]}\n'),
            ("pow(2, 53)", "9007199254740992\n"),
            ("0.1 + 0.2", "0.30000000000000004\n"),
            ("1e300 * 10", "1e+301\n"),
            ('print(["1", 1])', "[1, 1]\n"),  # the program's own print is unchanged
        ]
        for line, want in cases:
            with self.subTest(line=line):
                self.assertEqual(t.entry(line), want)

    def test_ctrl_c_stops_the_entry_and_keeps_the_definitions(self):
        t = self.term
        self.assertEqual(t.entry("let kept = 1; fn twice(x) { return 2 * x }"), "")
        self.assertEqual(t.entry("class K { fn v() { return kept } }"), "")
        for entry in (b'print("spinning"); while true {}\n',
                      b'fn spin() { while true { try { kept += 0 } finally { } } }; print("spinning"); spin()\n'):
            os.write(t.master, entry)
            t.read_until(b"spinning\r\n")  # running, no longer being read
            time.sleep(0.1)
            os.write(t.master, b"\x03")
            self.assertIn("[Interrupted]", t.read_until(b"\n> "))
            self.assertEqual(t.entry("twice(kept) + K().v()"), "3\n")
        self.assertEqual(t.entry("kept = 5; kept"), "5\n")

    def test_tab_completes_names_members_and_methods(self):
        t = self.term
        self.assertEqual(t.entry("let my_total = 41"), "")
        self.assertEqual(t.entry('import "std/string" as string'), "")
        self.assertEqual(t.entry("class Q {}"), "")
        cases = [
            (b"my_to\t + 1\n", "42\n"),                      # a name in scope
            (b'string.pad_l\t("7", 3)\n', '"  7"\n'),        # a std member after "module."
            (b'"abc".upp\t()\n', '"ABC"\n'),                 # a string method
            (b"[3, 4].rev\t()\n", ""),                       # a list method (returns null)
            (b"instance_\t(Q(), Q) && tru\t\n", "true\n"),    # a builtin, a keyword
        ]
        for typed, want in cases:
            with self.subTest(typed=typed):
                os.write(t.master, typed)
                out = t.read_until(b"\n> ")
                self.assertTrue(out.endswith(want + "> "), out)

    def test_a_fatal_error_starts_a_new_session(self):
        t = self.term
        self.assertEqual(t.entry("1 + 1"), "2\n")
        # Defined only in a branch that does not run: the name check lets it pass.
        out = t.entry("fn g() { if false { let ghost = 1 }; return ghost }; g()")
        self.assertIn("Undefined variable 'ghost'", out)
        self.assertIn("a new session starts", out)
        self.assertEqual(t.entry('"still here"'), '"still here"\n')

    def test_end_of_input_ends_the_session(self):
        t = self.term
        self.assertEqual(t.entry('print("bye")'), "bye\n")
        os.write(t.master, b"\x04")
        self.assertEqual(t.wait(20), 0)


class BuiltinNamesTest(unittest.TestCase):
    @unittest.skipUnless(HAVE_ENGINE, "the _zorv engine is not built")
    def test_the_compiler_knows_every_builtin_the_engine_registers(self):
        # A builtin missing from the compiler's list would make every use of
        # it an "undefined name" compile error. The compiler keeps its own
        # list, since it compiles without the engine.
        import _zorv
        registered = _zorv.builtin_names()
        self.assertEqual(len(registered), len(set(registered)))
        self.assertEqual(set(registered), set(BUILTINS))

    def test_the_method_tables_name_the_engines_methods(self):
        # Tab completion and vesk check's warnings read these tables.
        with open(os.path.join(ROOT, "methods", "method_id.cpp"), encoding="utf-8") as f:
            names = set(re.findall(r'\{"([a-z_]+)", METHOD_[A-Z_]+\}', f.read()))
        self.assertEqual(names, set(STRING_METHODS) | set(LIST_METHODS))

    @unittest.skipUnless(HAVE_ENGINE, "the _zorv engine is not built")
    def test_every_name_the_compiler_knows_is_bound_by_the_engine(self):
        # Reading an unbound name would end the child with "Undefined variable".
        program = "let all = [%s]\nprint(len(all))\n" % ", ".join(sorted(BUILTINS))
        env = child_env(tempfile.gettempdir())
        r = subprocess.run([sys.executable, "-m", "vesk_lang", "-e", program], env=env,
                           capture_output=True, text=True, timeout=60)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "%d\n" % len(BUILTINS), ""))


class TraceTest(unittest.TestCase):
    PROGRAM = (
        "fn sq(x) { return x * x }\n"
        "class C { fn m() { return sq(3) } }\n"
        "let total = 0\n"
        "for i in range(3) { total += sq(i) }\n"
        "try { throw \"x\" } catch (e) { total += 1 }\n"
        "while total > 100 { total -= 1 }\n"
        "print(total, C().m())\n"
    )

    @unittest.skipUnless(HAVE_ENGINE, "the _zorv engine is not built")
    def test_every_line_of_a_run_names_its_opcode(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "t.vesk")
            with open(path, "w") as f:
                f.write(self.PROGRAM)
            r = subprocess.run([sys.executable, "-m", "vesk_lang", "trace", path], env=child_env(d),
                               capture_output=True, text=True, timeout=60)
        self.assertEqual((r.returncode, r.stdout), (0, "6 9\n"))
        lines = r.stderr.splitlines()
        self.assertGreater(len(lines), 50)
        self.assertNotIn("(op)", r.stderr)
        texts = [line.split()[1] for line in lines]
        for op in ("LINE", "MAKE_FUNCTION", "MAKE_CLASS", "DEFINE_NAME", "CALL", "RETURN", "FOR_ITER",
                   "SETUP_TRY", "THROW", "JUMP_IF_FALSE", "METHOD_CALL", "STORE_NAME", "POP"):
            self.assertIn(op, texts)
        self.assertTrue(all(re.match(r"^  +\d+  \S.{19,}  sp=\d+$", line) for line in lines))

    @unittest.skipUnless(HAVE_ENGINE, "the _zorv engine is not built")
    def test_the_programs_own_error_output_stays_in_place(self):
        r = subprocess.run([sys.executable, "-m", "vesk_lang", "trace", "-e", "debug(1)\nprint(2)"],
                           env=child_env(tempfile.gettempdir()), capture_output=True, text=True, timeout=60)
        self.assertEqual((r.returncode, r.stdout), (0, "2\n"))
        lines = r.stderr.splitlines()
        at = lines.index("[debug] 1 (number)")
        self.assertEqual(lines[at - 1].split()[1], "CALL")
        self.assertEqual(lines[at + 1].split()[1], "POP")


@unittest.skipUnless(HAVE_ENGINE, "the _zorv engine is not built")
class OutputFailureTest(unittest.TestCase):
    """Output that cannot be written ends the command with status 1 and a
    message; a reader that goes away ends an endless printer."""
    ENDLESS = "let i = 0\nwhile true { print(i); i = i + 1 }"

    def vesk(self, *args, **kwargs):
        return [sys.executable, "-m", "vesk_lang"] + list(args)

    def test_a_failed_write_is_status_1_with_a_message(self):
        env = child_env(tempfile.gettempdir())
        cases = [
            ("a little output to a full disk", self.vesk("-e", 'print("hi")'), ">/dev/full"),
            ("much output to a full disk", self.vesk("-e", 'for i in range(100000) { print(i) }'), ">/dev/full"),
            ("a closed standard output", self.vesk("-e", 'print("hi")'), ">&-"),
            ("a document to a full disk", self.vesk("compile", "-e", 'print("hi")'), ">/dev/full"),
        ]
        for name, argv, redirect in cases:
            with self.subTest(name):
                command = " ".join("'%s'" % a.replace("'", "'\\''") for a in argv) + " " + redirect
                r = subprocess.run(["/bin/sh", "-c", command], env=env, capture_output=True, text=True,
                                   timeout=60)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn("write standard output", r.stderr)

    def test_a_closed_pipe_ends_the_program(self):
        p = subprocess.Popen(self.vesk("-e", self.ENDLESS), env=child_env(tempfile.gettempdir()),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        p.stdout.readline()
        p.stdout.close()
        try:
            status = p.wait(timeout=60)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
            self.fail("the program went on printing into a closed pipe")
        err = p.stderr.read().decode()
        p.stderr.close()
        self.assertIn(status, (1, 141, -13))
        if status == 1:
            self.assertIn("Broken pipe", err)


@unittest.skipUnless(HAVE_ENGINE, "the _zorv engine is not built")
class StartupImportsTest(unittest.TestCase):
    """A run or compile leaves the host API, the session, check, trace and
    what only they use unimported (the package's __getattr__ once imported
    the host API for every `from . import nodes`). The child runs without
    site, which would import some of them itself. Nor does it import re
    and contextlib (4 ms without site) while the front end's patterns are
    kept for this Python (vesk_lang/_patterns.py), or the json encoder
    while the engine writes the documents."""
    UNUSED = ("vesk_lang.host", "vesk_lang.repl", "vesk_lang.check", "vesk_lang.trace", "typing", "difflib",
              "json", "_json", "hashlib", "_sha256", "argparse", "contextlib", "__future__")

    def test_a_run_imports_only_what_it_uses(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "p.vesk")
            with open(path, "w") as f:
                f.write('import "std/list" as list\nprint(list.sum([1, 2]))\n')
            cases = [("run", [path]), ("compile", ["compile", path, "-o", os.path.join(d, "p.json")]),
                     ("run of -e", ["-e", "print(3)"])]
            from vesk_lang import _patterns

            unused = self.UNUSED + (("re",) if _patterns._KEPT else ())
            for name, argv in cases:
                with self.subTest(name):
                    probe = ("import sys\nfrom vesk_lang import cli\nstatus = cli.main(%r)\n"
                             "print(status, sorted(m for m in %r if m in sys.modules))" % (argv, unused))
                    env = dict(child_env(d), VESK_NO_CACHE="1")
                    r = subprocess.run([sys.executable, "-S", "-c", probe], env=env, capture_output=True,
                                       text=True, timeout=60)
                    self.assertEqual(r.stdout.splitlines()[-1:], ["0 []"], r.stderr)


if __name__ == "__main__":
    unittest.main()
