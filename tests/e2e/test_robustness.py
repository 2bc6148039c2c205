"""Faults found by attacking the engine with hand-made documents: stale
slots handed to a catch, out-of-memory, memory kept per run, the fallback
child's module path, exponential display and equality, exceptions of the
import callback, undecodable names and temporary folders left behind."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from asm import Asm, run
from test_import import catching, make_standin, printing_module, write
import vesk_lang

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))


def stressed(**extra):
    return dict(os.environ, VESK_GC_STRESS="512", **extra)


class CatchTest(unittest.TestCase):
    def test_a_handler_never_sees_slots_popped_after_its_setup(self):
        # Ten values below the handler's height are popped, garbage is made
        # until collections have freed them, and their cells are reused by
        # new lists before the throw: the handler's slots must not show them.
        a = Asm()
        for i in range(9):
            a.LOAD_CONST(i)
        a.LOAD_CONST(1).LOAD_CONST(2).MAKE_LIST(2)
        a.SETUP_TRY("catch", "e")
        for _ in range(10):
            a.POP()
        a.LOAD_CONST(0).DEFINE_NAME("i")
        a.label("top").LOAD_NAME("i").LOAD_CONST(300).BINARY_OP("<").JUMP_IF_FALSE("done")
        a.LOAD_CONST("x").LOAD_CONST(7).MAKE_LIST(2).POP()
        a.LOAD_NAME("i").LOAD_CONST(1).BINARY_OP("+").STORE_NAME("i").JUMP("top")
        a.label("done")
        for k in range(20):
            a.LOAD_CONST("k").LOAD_CONST(k).MAKE_LIST(2).DEFINE_NAME("keep%d" % k)
        a.LOAD_CONST("boom").THROW()
        a.label("catch").DEFINE_NAME("v").DEFINE_NAME("w")
        a.print_name("v").print_name("w").print_name("e")
        for env in (None, stressed()):
            with self.subTest(stress=env is not None):
                r = run(a, env=env)
                self.assertEqual((r.status, r.error, r.out), (0, None, "null\nnull\nboom\n"), r)

    def test_a_throw_out_of_a_call_made_below_the_height_fills_the_gap(self):
        body = Asm().LOAD_CONST("inner").THROW()
        a = Asm().fn("f", [], body)
        a.LOAD_CONST(1).LOAD_CONST(2).LOAD_CONST(3).MAKE_LIST(3)
        a.SETUP_TRY("catch", "e").POP()
        a.LOAD_NAME("f").CALL(0).POP().print("not reached")
        a.label("catch").DEFINE_NAME("v").print_name("v").print_name("e")
        r = run(a, env=stressed())
        self.assertEqual((r.status, r.out), (0, "null\ninner\n"), r)


def run_python(code, **kw):
    """Runs Python code that uses _zorv in a child; returns its result object
    (what the code printed as JSON on its last line) and the process."""
    proc = subprocess.run([sys.executable, "-c", "import sys\nsys.path[:0] = %r\n" % sys.path + code],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300, **kw)
    lines = proc.stdout.decode("utf-8", "replace").strip().splitlines()
    try:
        return json.loads(lines[-1]), proc
    except (IndexError, ValueError):
        raise AssertionError("no result: %r" % (proc,))


class SharedStructureTest(unittest.TestCase):
    """Values that hold the same containers many times: shown and compared
    in time linear in their containers, with the text of the rules."""

    SHARED = """
fn copy(v) {
  if type(v) == "list" { let out = []; for e in v { push(out, copy(e)) } return out }
  if type(v) == "dict" { let out = {}; for k in v { out[k] = copy(v[k]) } return out }
  return v
}
let x = [1]
let d = {"a": 1}
let m = [1, "s"]
for i in range(DEPTH) {
  x = [x, x]
  d = {"k": d, "j": d, "l": [d, d]}
  m = [m, 2, m, m, {"q": m}]
}
let shown = [str(x), str(d), str(m)]
print(shown[0])
print(d)
print(x == x, m == m, [x, m, d] == [x, m, d], x == [x[0], x[0][0]])
if COPY {
  print(shown[0] == str(copy(x)), shown[1] == str(copy(d)), shown[2] == str(copy(m)))
  print(x == copy(x), m == copy(m))
}
throw x
"""

    def run_shared(self, depth, copy):
        source = self.SHARED.replace("DEPTH", str(depth)).replace("COPY", "true" if copy else "false")
        return run(vesk_lang.compile_source(source, "shared.vesk"), timeout=300)

    def test_doubling_forty_times(self):
        r = self.run_shared(40, False)
        lines = r.out.splitlines()
        self.assertEqual(len(lines), 3, r)
        self.assertTrue(lines[0].startswith("[[[[[[[[[...], [...]], [[...], [...]]]"), r)
        self.assertTrue(lines[1].startswith('{"k": {"k": {"k": '), r)
        self.assertEqual(lines[2], "true true true false")
        self.assertEqual(r.error, "[Uncaught throw] " + lines[0], r)

    def test_shared_and_copied_values_show_and_compare_alike(self):
        r = self.run_shared(6, True)
        self.assertEqual(r.out.splitlines()[2:], ["true true true false", "true true true", "true false"], r)


class RunMemoryTest(unittest.TestCase):
    def test_finished_runs_give_back_their_code_and_objects(self):
        # Each run loads code (with functions, classes, names and an
        # imported module) and makes objects; none of it is reachable once
        # the run is over. Before: every run kept a 1 MiB chunk and its code.
        code = """
import json, _zorv, vesk_lang
def sizes():
    fields = dict(line.split(":", 1) for line in open("/proc/self/status"))
    return int(fields["VmSize"].split()[0]), int(fields["VmRSS"].split()[0])
src = 'fn f(x) { return [x, "name" + str(x)] }\\nlet d = {}\\n' \\
      'for i in range(50) { d["k" + str(i)] = f(i) }\\n' \\
      'class C { fn init() { self.v = 1 } }\\nlet c = C()\\nimport "util"\\nthrow [util_x, c]\\n'
work = vesk_lang.compile_source(src, "work.vesk")
util = vesk_lang.compile_source('let util_x = [1, 2, "three"]\\n', "util.vesk")
def one(i):
    _zorv.run("[]")
    if i % 10 == 0:
        try:
            _zorv.run(work, ".", lambda path, base: util)
        except RuntimeError:
            pass
for i in range(2000):
    one(i)
before = sizes()
for i in range(20000):
    one(i)
print(json.dumps([before, sizes()]))
"""
        (before, after), proc = run_python(code)
        self.assertLess(after[0] - before[0], 64 * 1024, (before, after))  # VmSize, KiB
        self.assertLess(after[1] - before[1], 32 * 1024, (before, after))  # VmRSS, KiB


# Under the address sanitizer the address-space limit cannot be used (its
# shadow memory needs terabytes of it); its allocator refuses big blocks
# instead, and C++ containers that cannot grow end the process there.
ASAN = "asan" in os.environ.get("LD_PRELOAD", "")


class OutOfMemoryTest(unittest.TestCase):
    CODE = """
import json, os, resource, tempfile, _zorv, vesk_lang
if not %(asan)r:
    resource.setrlimit(resource.RLIMIT_AS, (1500 << 20, 1500 << 20))
big = os.path.join(tempfile.mkdtemp(), "big")
with open(big, "wb") as f:
    f.truncate(1600 << 20)  # sparse
cases = %(cases)s
out = {}
for name, body in cases:
    body = body.replace("BIG", json.dumps(big))
    try:
        _zorv.run(vesk_lang.compile_source("try {\\n%%s\\n} catch (e) { print(e) }\\n" %% body, "oom.vesk"))
        out[name] = None
    except BaseException as e:
        out[name] = repr(e)
try:
    _zorv.run(vesk_lang.compile_source('let s = "x" * 1000000\\nwhile true { s = s + s }', "u.vesk"))
except BaseException as e:
    out["uncaught"] = [type(e).__name__, str(e), e.vesk_line]
os.remove(big)
os.rmdir(os.path.dirname(big))
_zorv.run('[{"op": "LOAD_NAME", "arg": "print"}, {"op": "LOAD_CONST", "arg": {"k": "s", "v": "next run"}},'
          ' {"op": "CALL", "arg": 1}]')
print(json.dumps(out))
"""
    CASES = [
        ("doubling", 'let s = "x" * 1000000\nwhile true { s = s + s }', True),
        ("self push", 'let l = []\nwhile true { push(l, l) }', True),
        ("range", 'let r = range(1e9)', True),
        ("dict", 'let d = {}\nlet i = 0\nwhile true { d["k" + str(i)] = i\ni += 1 }', True),
        ("replace", 'let r = ("x" * 100000000).replace("x", "yyyyyyyyyyyyyyyyyyyy")', True),
        ("split", 'let r = ("ab" * 200000000).split("")', True),
        ("join", 'let big = "x" * 100000000\nlet parts = []\n'
                 'for i in range(20) { push(parts, big) }\nlet j = parts.join("")', False),
        ("stringify", 'let big = "x" * 60000000\nlet parts = []\n'
                      'for i in range(30) { push(parts, big) }\nlet j = __json_stringify__(parts)', False),
        ("file read", 'let t = __file_read__(BIG)', False),
    ]
    TOO_LONG = [("huge range", "let r = range(pow(10, 400))"), ("tiny step", "let r = range(0, 3, 5e-324)")]

    def test_an_allocation_the_machine_refuses_is_a_catchable_error(self):
        cases = [(name, body) for name, body, plain in self.CASES if plain or not ASAN] + self.TOO_LONG
        env = dict(os.environ)
        if ASAN:
            env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":allocator_may_return_null=1:max_allocation_size_mb=64"
        outcome, proc = run_python(self.CODE % {"asan": ASAN, "cases": repr(cases)}, env=env)
        expected = {name: None for name, _ in cases}
        expected["uncaught"] = ["MemoryError", "[Uncaught throw] Out of memory", 2]
        self.assertEqual(outcome, expected, proc)
        lines = proc.stdout.decode().splitlines()
        too_long = "List too long (limit 1073741824 elements)"
        self.assertEqual(lines[:-1], ["Out of memory"] * (len(cases) - 2) + [too_long] * 2 + ["next run"], proc)


class ImportCallbackErrorTest(unittest.TestCase):
    CODE = """
import json, _zorv
from asm import Asm
from test_import import catching
def cb(path, base_dir):
    raise %s
outcome = {}
doc = catching(Asm(), lambda b: b.IMPORT("m").print("not reached")).doc()
for name, d in (("caught", doc), ("uncaught", Asm().IMPORT("m").doc())):
    try:
        _zorv.run(d, ".", cb)
        outcome[name] = None
    except BaseException as e:
        cause = e.__cause__ or e.__context__
        outcome[name] = [type(e).__name__, str(e), type(cause).__name__ if cause else None, str(cause)]
try:
    _zorv.run(Asm().print("next run").doc())
    outcome["next"] = "ok"
except BaseException as e:
    outcome["next"] = repr(e)
print(json.dumps(outcome))
"""

    def test_interrupt_and_exit_end_the_run_other_errors_are_chained(self):
        missing = "[Uncaught throw] Cannot find module 'm'"
        cases = [
            ("KeyboardInterrupt", ["KeyboardInterrupt", "", None, "None"], ["KeyboardInterrupt", "", None, "None"]),
            ("SystemExit(3)", ["SystemExit", "3", None, "None"], ["SystemExit", "3", None, "None"]),
            ("ValueError('bad cb')", None, ["RuntimeError", missing, "ValueError", "bad cb"]),
        ]
        for raised, caught, uncaught in cases:
            with self.subTest(raised):
                outcome, proc = run_python(self.CODE % raised)
                self.assertEqual(outcome, {"caught": caught, "uncaught": uncaught, "next": "ok"}, proc)
                expected_out = b"" if caught else b"Cannot find module 'm'\n"
                self.assertEqual(proc.stdout.split(b"{")[0], expected_out + b"next run\n", proc)


class UndecodableNameTest(unittest.TestCase):
    def test_a_function_name_that_is_not_utf8_keeps_the_location(self):
        code = """
import json, _zorv
from asm import Asm
body = Asm().LINE(7).LOAD_CONST("x").THROW()
doc = Asm().fn("FNX", [], body).LINE(9).LOAD_NAME("FNX").CALL(0).doc()
doc = doc.encode().replace(b"FNX", b"f\\xff\\xfe")
try:
    _zorv.run(doc)
except RuntimeError as e:
    print(json.dumps([str(e), e.vesk_line, e.vesk_module, e.vesk_traceback]))
"""
        outcome, proc = run_python(code)
        self.assertEqual(outcome, ["[Uncaught throw] x", 7, None,
                                   [["<main>", None, 9], ["f\ufffd\ufffd", None, 7]]], proc)


class LeftOutOperandTest(unittest.TestCase):
    def test_an_operand_left_out_leaves_the_empty_string_constant_whole(self):
        # A name or operator left out reads as the empty name, interned
        # before the program's own "" constant: that constant, the one
        # interned first, must still be a whole string value.
        def name_left_out(a):
            a.LOAD_CONST(1).emit("DEFINE_NAME")

        def operator_left_out(a):
            a.JUMP("over").LOAD_CONST(1).LOAD_CONST(2).emit("BINARY_OP").label("over")

        for label, leave_out in (("name", name_left_out), ("operator", operator_left_out)):
            with self.subTest(label):
                a = Asm()
                leave_out(a)
                a.LOAD_CONST("").LOAD_CONST("x").BINARY_OP("+").DEFINE_NAME("s")
                a.LOAD_NAME("len").LOAD_NAME("s").CALL(1).DEFINE_NAME("n")
                a.LOAD_CONST("").LOAD_CONST(1).MAKE_DICT(1).LOAD_CONST("").INDEX_GET().DEFINE_NAME("v")
                a.print_name("n").print_name("s").print_name("v")
                r = run(a)
                self.assertEqual((r.status, r.error, r.out), (0, None, "1\nx\n1\n"), r)


class FallbackChildTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="vesk_robust_")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.tmp = os.path.join(self.root, "tmp")
        os.makedirs(self.tmp)

    def env(self, **extra):
        env = dict(os.environ, TMPDIR=self.tmp, HOME=os.path.join(self.root, "home"))
        env.update(extra)
        return env

    def test_a_planted_package_in_the_working_folder_or_pythonpath_is_not_run(self):
        planted = "open(%r, 'a').write(__file__ + '\\n')\n" % os.path.join(self.root, "PLANTED")
        for where in ("work", "pythonpath"):
            write(os.path.join(self.root, where, "vesk_lang", "__init__.py"), planted)
            write(os.path.join(self.root, where, "vesk_lang", "lexer.py"), planted)
        base = os.path.join(self.root, "project", "base")
        write(os.path.join(base, "util.vesk"), 'print("compiled by the real package")\n')
        host = "import vesk_lang\nassert vesk_lang.__file__.startswith(%r)\ncb = None\n" % REPO
        r = run(Asm().IMPORT("util").print("after"), base_dir=base, callback=host,
                cwd=os.path.join(self.root, "work"),
                env=self.env(PYTHONPATH=os.path.join(self.root, "pythonpath")))
        self.assertEqual((r.status, r.error, r.out), (0, None, "compiled by the real package\nafter\n"), r)
        self.assertFalse(os.path.exists(os.path.join(self.root, "PLANTED")))

    def test_folders_of_dead_importers_are_removed_and_nothing_else(self):
        make_standin(self.root)
        base = os.path.join(self.root, "base")
        write(os.path.join(base, "util.vesk"), printing_module("u"))
        child = subprocess.Popen(["true"])
        child.wait()
        dead = child.pid
        outside = os.path.join(self.root, "outside")
        write(os.path.join(outside, "keep.txt"), "keep")
        abandoned = os.path.join(self.tmp, "vesk_import_%d_Ab12Cd" % dead)
        write(os.path.join(abandoned, "module.json"), "[]")
        os.symlink(os.path.join(outside, "keep.txt"), os.path.join(abandoned, "link"))
        kept = ["vesk_import_%d_Ab12Cd" % os.getpid(),   # a live process
                "vesk_import_%d_abc" % dead, "vesk_import_x_abcdef", "other_%d_abcdef" % dead,
                "vesk_import_%d_Ab12Cd_" % dead]
        for name in kept:
            os.makedirs(os.path.join(self.tmp, name, "inner"))
        link = "vesk_import_%d_Zz9Zz9" % dead
        os.symlink(outside, os.path.join(self.tmp, link))
        write(os.path.join(self.tmp, "vesk_import_%d_File01" % dead), "a file")
        kept += [link, "vesk_import_%d_File01" % dead]
        r = run(Asm().IMPORT("util"), base_dir=base, env=self.env())
        self.assertEqual((r.status, r.error, r.out), (0, None, "u\n"), r)
        self.assertEqual(sorted(os.listdir(self.tmp)), sorted(kept))
        self.assertEqual(sorted(os.listdir(outside)), ["keep.txt"])
        for name in kept[:5]:
            self.assertEqual(os.listdir(os.path.join(self.tmp, name)), ["inner"])


if __name__ == "__main__":
    unittest.main()
