"""The sandbox a host builds with vesk_lang.Vesk for an untrusted script:
with 'files' withheld imports stay inside their folders, without 'process'
nothing is spawned, and what a script asks of the engine is bounded.
Runs in this process, like a host application."""
import contextlib
import os
import stat
import tempfile
import textwrap
import unittest

import _zorv
import vesk_lang
from vesk_lang import Vesk

SECRET = "TOP-SECRET-LINE"
SANITIZED = bool(os.environ.get("VESK_SANITIZED"))


@contextlib.contextmanager
def environment(**values):
    saved = {k: os.environ.get(k) for k in values}
    os.environ.update(values)
    try:
        yield
    finally:
        for k, v in saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v


class ConfinedImportTest(unittest.TestCase):
    """A tree: app/ (the base_dir) with lib/ and a link out of it, a folder
    beside it whose files the script must not reach, and a home with a
    package folder."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        root = self.tmp.name
        self.app = os.path.join(root, "app")
        outside = os.path.join(root, "other_app")
        home = os.path.join(root, "home")
        packages = os.path.join(home, ".vesk", "packages")
        for d in (os.path.join(self.app, "lib"), outside, os.path.join(packages, "pkg")):
            os.makedirs(d)
        files = {
            os.path.join(self.app, "lib", "util.vesk"): 'let greeting = "util"\n',
            os.path.join(self.app, "notes.vesk.txt"): SECRET + "\n",
            os.path.join(outside, "settings.vesk"): 'let password = "%s"\n' % SECRET,
            os.path.join(outside, "broken.vesk"): "let = %s (\n" % SECRET,
            os.path.join(packages, "pkg", "mod.vesk"): 'let pkg_name = "pkg"\n',
            os.path.join(root, "passwd"): SECRET + ":x:0:0\n",
        }
        for path, text in files.items():
            with open(path, "w") as f:
                f.write(text)
        os.symlink(outside, os.path.join(self.app, "link_out"))
        os.symlink(os.path.join(outside, "settings.vesk"), os.path.join(self.app, "lib", "alias.vesk"))
        self.outside = outside
        self.home = home

    def tearDown(self):
        self.tmp.cleanup()

    def run_confined(self, source, **kwargs):
        with environment(HOME=self.home):
            return Vesk(capabilities=set(), **kwargs).run(source, "main.vesk", self.app)

    REFUSED = [
        ("a step out of base_dir", "../other_app/settings"),
        ("an absolute path", None),  # the outside file, absolute
        ("a link out of base_dir", "link_out/settings"),
        ("a linked file", "lib/alias"),
        ("a file that is not a module", "notes.vesk.txt"),
        ("a '.vesk' step out of the package folder", "../../.vesk/../../passwd"),
        ("a step out of the std library", "std/../../../other_app/settings"),
    ]

    def test_a_path_out_of_the_allowed_folders_is_a_catchable_refusal_that_shows_no_file(self):
        for name, path in self.REFUSED:
            if path is None:
                path = os.path.join(self.outside, "settings")
            with self.subTest(name, path=path):
                got = self.run_confined('let m = ""\ntry { import "%s" as s\nm = s } catch (e) { m = e }' % path)["m"]
                self.assertIsInstance(got, str)
                self.assertIn("refused", got)
                self.assertNotIn(SECRET, got)
                with self.assertRaises(vesk_lang.VeskError) as caught:
                    self.run_confined('import "%s" as s\nprint(s)' % path)
                self.assertNotIn(SECRET, str(caught.exception))

    def test_the_name_check_reads_no_file_outside(self):
        # Unaliased, the compiler's name check would read (and report) the file.
        for path in ("../other_app/broken", os.path.join(self.outside, "broken"), "link_out/broken"):
            with self.subTest(path=path):
                with self.assertRaises(vesk_lang.VeskError) as caught:
                    self.run_confined('import "%s"\nprint(password)' % path)
                self.assertIn("refused", str(caught.exception))
                self.assertNotIn(SECRET, str(caught.exception))

    def test_the_allowed_folders_still_import(self):
        source = textwrap.dedent("""\
            import "std/json" as json
            import "lib/util"
            import "lib/../lib/util" as again
            import "pkg/mod" as pkg
            let out = [json.stringify([1]), greeting, again.greeting, pkg.pkg_name]
        """)
        self.assertEqual(self.run_confined(source)["out"], ["[1]", "util", "util", "pkg"])

    def test_with_files_granted_the_search_is_as_before(self):
        with environment(HOME=self.home):
            got = Vesk(capabilities={"files"}).run('import "../other_app/settings" as s\nlet p = s.password',
                                                   "main.vesk", self.app)
        self.assertEqual(got["p"], SECRET)


class NoChildProcessTest(unittest.TestCase):
    """A session without an import callback compiles modules in a child
    python3; a python3 on PATH that leaves a mark tells whether one ran."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.mark = os.path.join(self.tmp.name, "spawned")
        fake = os.path.join(self.tmp.name, "python3")
        with open(fake, "w") as f:
            f.write("#!/bin/sh\ntouch '%s'\n" % self.mark)
        os.chmod(fake, stat.S_IRWXU)
        with open(os.path.join(self.tmp.name, "mod.vesk"), "w") as f:
            f.write("let answer = 42\n")

    def tearDown(self):
        self.tmp.cleanup()

    def run_session(self, capabilities, source):
        doc = vesk_lang.compile_source(source, "main.vesk")
        session = _zorv.Session(capabilities=capabilities)
        with environment(PATH=self.tmp.name + os.pathsep + os.environ.get("PATH", "")):
            session.run(doc, self.tmp.name)
        return session.bindings()

    def test_without_process_imports_are_served_in_this_process(self):
        for caps in (set(), {"files"}):
            with self.subTest(capabilities=caps):
                got = self.run_session(caps, 'import "mod" as m\nimport "std/json" as j\nlet a = m.answer')
                self.assertEqual(got["a"], 42)
                self.assertFalse(os.path.exists(self.mark), "a child process was started")

    def test_without_files_the_in_process_importer_is_confined(self):
        got = self.run_session({"process"}, 'let m = ""\ntry { import "/etc/hostname" as h } catch (e) { m = e }')
        self.assertIn("refused", got["m"])
        self.assertFalse(os.path.exists(self.mark), "a child process was started")


class CountTest(unittest.TestCase):
    # Each count or index far past 32 bits raises as an oversized one does.
    # (A string repetition count outside 32 bits is specified to give "",
    # tested with the operators.)
    CASES = [
        ("[1, 2][4294967296]", "List index out of range"),
        ("[1, 2][-4294967295]", "List index out of range"),
        ('"ab"[4294967297]', "String index out of range"),
        ('__repeat__("x", 4294967297)', "repeat: result too large"),
        ("__repeat__([1], 4294967297)", "repeat: result too large"),
        ("__num_fixed__(1, 4294967297)", "num_fixed(number, digits)"),
        ("__str_chr__(4294967393)", "chr(code)"),
    ]

    def test_counts_and_indexes_are_never_narrowed(self):
        vesk = Vesk()
        for expr, message in self.CASES:
            with self.subTest(expr):
                got = vesk.run('let m = ""\ntry { m = %s } catch (e) { m = "error: " + e }' % expr)["m"]
                self.assertEqual(got, "error: " + message)
        self.assertEqual(vesk.run('let s = "ab" * 3.9')["s"], "ababab")


class LocationTest(unittest.TestCase):
    def test_a_throw_in_the_main_program_names_the_file_the_host_gave(self):
        with self.assertRaises(vesk_lang.VeskError) as caught:
            Vesk().run("fn f() {\n  throw 1\n}\nf()", "main.vesk")
        exc = caught.exception
        self.assertEqual((exc.vesk_module, exc.vesk_line), ("main.vesk", 2))
        self.assertEqual(exc.vesk_traceback, [("<main>", "main.vesk", 4), ("f", "main.vesk", 2)])


# Runs one program in a fresh child process under the given limits and
# reports how it ended and the child's peak RSS before and after the run.
CHILD = r"""
import json, resource, sys, time
import os
# A program the engine fails to bound must not take the machine's memory
# (a sanitizer's shadow memory needs the address space).
if not os.environ.get("VESK_SANITIZED"):
    resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
from vesk_lang import Vesk
source, limits, caps, is_document = json.loads(sys.argv[1])
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
start = time.monotonic()
try:
    vesk = Vesk(capabilities=caps, **limits)
    vesk.run_document(source) if is_document else vesk.run(source)
    outcome = ["ok", ""]
except BaseException as exc:
    outcome = [type(exc).__name__, str(exc)[:300]]
seconds = time.monotonic() - start
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(json.dumps(outcome + [before << 10, after << 10, seconds]))
"""


def run_child(source, limits, capabilities=None, stdin=None, timeout=120, document=False):
    """(exception type name or "ok", message, peak RSS before, after, seconds);
    source is a compiled document when document is set."""
    import json
    import subprocess
    import sys
    args = json.dumps([source if document else textwrap.dedent(source), limits, capabilities, document])
    r = subprocess.run([sys.executable, "-c", CHILD, args], capture_output=True, text=True, timeout=timeout,
                       stdin=stdin if stdin is not None else subprocess.DEVNULL)
    if r.returncode != 0 or not r.stdout:
        raise AssertionError("the child failed: %r %r" % (r.returncode, r.stderr[-2000:]))
    return json.loads(r.stdout.splitlines()[-1])


# A list of 500 references to one string of 1 MB: its text forms take
# 500 MB, far past the limit, while the list itself is small.
SHARED_TEXT = """\
    let big = "x" * 1048576
    let xs = []
    for i in range(500) { push(xs, big) }
"""


class MemoryTest(unittest.TestCase):
    """What a builtin builds is checked against the limit before it is
    built: the run ends with VeskMemoryLimit, and the process's peak RSS
    stays within the heap's cap (twice the limit) and a margin."""
    LIMIT = 64 << 20
    MARGIN = 32 << 20

    BUILDERS = [
        ("join", "let s = xs.join(\"\")"),
        ("format", "let s = __str_format__(\"{}\" * 500, xs)"),
        ("stringify", "let s = __json_stringify__(xs)"),
        ("a join caught and repeated", "for i in range(20) { try { let s = xs.join(\"\") } catch (e) { } }"),
        ("a repeat", "let s = __repeat__(big, 500)"),
        ("a list repeat", "let s = __repeat__(xs, 100000)"),
        ("a range", "let s = range(0, 100000000)"),
        ("a split", "let s = (big * 60).split(\"\")"),
    ]

    def check_bounded(self, source, capabilities=None):
        kind, message, before, after, _ = run_child(source, {"memory_limit": self.LIMIT}, capabilities)
        self.assertEqual(kind, "VeskMemoryLimit", message)
        if SANITIZED:
            return  # its shadow memory and quarantine are no measure
        self.assertLess(after - before, 2 * self.LIMIT + self.MARGIN,
                        "peak RSS grew by %d MB" % ((after - before) >> 20))

    def test_every_builder_stops_at_the_limit(self):
        for name, tail in self.BUILDERS:
            with self.subTest(name):
                self.check_bounded(SHARED_TEXT + tail)

    def test_the_operand_stack_counts_against_the_limit(self):
        # A try that catches the overflow of a stack that grows each turn.
        from asm import Asm
        a = Asm().label("again").SETUP_TRY("c").label("top").LOAD_CONST(1).JUMP("top")
        a.label("c").JUMP("again")
        kind, message, before, after, _ = run_child(a.doc(), {"memory_limit": 4 << 20}, document=True)
        self.assertEqual(kind, "VeskMemoryLimit", message)
        if not SANITIZED:
            self.assertLess(after - before, 2 * (4 << 20) + self.MARGIN)

    def test_a_file_read_stops_at_the_limit(self):
        with tempfile.NamedTemporaryFile() as f:
            f.truncate(600 << 20)  # sparse: nothing on disk
            f.flush()
            self.check_bounded('import "std/file" as file\nlet s = file.read("%s")' % f.name, ["files"])


class TimeTest(unittest.TestCase):
    """Long builtins poll the deadline and charge the instruction budget."""
    SHARED = """\
        let x = [1, 2, 3]
        for i in range(40) { x = [x, x] }
    """
    LONG = [
        ("stringify of a shared value", SHARED + "let s = __json_stringify__(x)"),
        ("a range", "let s = range(0, 1e9)"),
        ("a list repeat", "let s = __repeat__([1], 1e9)"),
        ("a parse", 'let t = "[" + "1," * 20000000 + "1]"\nlet v = __json_parse__(t)'),
        ("a strict parse", 'let t = "[" + "1," * 20000000 + "1]"\nlet v = __json_parse_strict__(t)'),
    ]
    # Long in bytes rather than steps: only under the budget, which stops
    # them within megabytes.
    LARGE = [
        ("a join", SHARED_TEXT + "let s = __repeat__(xs, 1000).join(\"\")"),
        ("a format", SHARED_TEXT + "let s = __str_format__(\"{}\" * 500, xs)"),
        ("a replace", 'let s = ("ab" * 10000000).replace("a", "xy")'),
    ]

    def test_each_long_builtin_ends_at_the_deadline(self):
        for name, source in self.LONG:
            with self.subTest(name):
                kind, message, _, _, seconds = run_child(source, {"time_limit": 0.3})
                self.assertEqual(kind, "VeskTimeout", message)
                # Promptly: not after the builtin ran to its end (seconds).
                if not SANITIZED:
                    self.assertLess(seconds, 2.0)

    def test_each_long_builtin_is_charged_to_the_budget(self):
        for name, source in self.LONG + self.LARGE:
            with self.subTest(name):
                kind, message, _, after, _ = run_child(source, {"instruction_limit": 100000})
                self.assertEqual(kind, "VeskInstructionLimit", message)

    def test_waiting_for_input_ends_at_the_deadline(self):
        import subprocess
        with subprocess.Popen(["sleep", "60"], stdout=subprocess.PIPE) as silent:
            try:
                kind, message, _, _, seconds = run_child("let line = input()", {"time_limit": 0.3},
                                                         stdin=silent.stdout, timeout=30)
            finally:
                silent.kill()
        self.assertEqual(kind, "VeskTimeout", message)


class ReentryTest(unittest.TestCase):
    """A host function that calls back into the program, which calls the
    host function again, and so on: the nesting ends in a catchable error
    before the native stack runs out. In a child, which a crash would end."""
    PROGRAM = r"""
import sys, vesk_lang
sys.setrecursionlimit(1000000)
vesk = None
def host(n):
    return vesk.call("down", n + 1)
vesk = vesk_lang.Vesk(functions={"host": host})
vesk.run("fn down(n) { return host(n) }")
try:
    vesk.call("down", 0)
except vesk_lang.VeskError as exc:
    print("uncaught:", str(exc)[:65])
got = vesk.run('fn down(n) { return host(n) }\nlet m = ""\nlet r = 0\ntry { r = host(0) } catch (e) { m = e\nr = -1 }')
print("caught:", got["r"], got["m"][:48])
"""

    def test_nested_entries_end_in_a_catchable_error(self):
        import subprocess
        import sys
        r = subprocess.run([sys.executable, "-c", self.PROGRAM], capture_output=True, text=True, timeout=120)
        self.assertEqual((r.returncode, r.stdout), (0, "uncaught: [Uncaught throw] host function 'host' raised VeskError: [Uncaught\n"
                                                "caught: -1 host function 'host' raised VeskError: [Uncaught\n"), r.stderr[-2000:])


class BindingsTest(unittest.TestCase):
    """run() hands back its bindings as a live mapping: a value converts
    when it is read, shared values stay shared, any depth converts, and a
    key that is not UTF-8 converts like a value."""

    def test_a_value_shared_many_times_converts_once(self):
        # In a child: the eager conversion took 2 GB for this program.
        program = r"""
import json, resource
from vesk_lang import Vesk
names = Vesk(memory_limit=64 << 20).run('let big = "x" * 1048576\nlet xs = []\nfor i in range(2000) { push(xs, big) }')
xs = names["xs"]
print(json.dumps([len(xs), all(x is xs[0] for x in xs), xs[0] is names["big"],
                  resource.getrusage(resource.RUSAGE_SELF).ru_maxrss >> 10]))
"""
        import json
        import subprocess
        import sys
        r = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        count, shared, same_as_binding, peak_mb = json.loads(r.stdout)
        self.assertEqual((count, shared, same_as_binding), (2000, True, True))
        if not SANITIZED:
            self.assertLess(peak_mb, 200)

    def test_deep_values_and_odd_keys_convert(self):
        vesk = Vesk()
        names = vesk.run(textwrap.dedent("""\
            let head = null
            for i in range(5000) { head = {"value": i, "next": head} }
            let odd = {}
            odd[__slice__("\u00e9", 0, 1)] = 1
            let loop = [1]
            push(loop, loop)
        """))
        node, depth = names["head"], 0
        while node is not None:
            node, depth = node["next"], depth + 1
        self.assertEqual(depth, 5000)
        self.assertEqual(names["odd"], {"\ufffd": 1})
        self.assertIs(names["loop"][1], names["loop"])
        self.assertEqual(sorted(names), ["head", "i", "loop", "odd"])
        self.assertEqual(vesk.bindings["odd"], {"\ufffd": 1})

    def test_the_mapping_is_live(self):
        vesk = Vesk()
        names = vesk.run("let n = 1\nfn bump() { n = n + 1 }")
        vesk.call("bump")
        self.assertEqual(names["n"], 2)
        with self.assertRaises(KeyError):
            names["missing"]
        self.assertEqual(dict(names.items())["n"], 2)


if __name__ == "__main__":
    unittest.main()
