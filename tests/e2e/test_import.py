"""IMPORT: the import callback, publishing a module's bindings (merged or as a
module value), module state, throws out of modules, nested and cyclic
imports, and the compiler child that serves imports without a callback.

The child is tested with a stand-in host package written into a temporary
folder one level above the base directory: its "compiler" hands the module's
text back unchanged, so a module file there holds a bytecode document.
"""
import json
import os
import re
import shutil
import sys
import tempfile
import unittest

from asm import Asm, run

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))

DEPTH_ERROR = "Maximum call depth exceeded (limit 64 nested imports)"


def missing(path):
    return "Cannot find module '%s'" % path


# ---------------------------------------------------------------- helpers

def djb2(text):
    h = 5381
    for b in text.encode("utf-8"):
        h = (h * 33 + b) & 0xFFFFFFFF
    return h


def slot_order(names):
    """The keys of a new dict (capacity 8, djb2 home slots, linear probing,
    doubling when half full) after inserting names in order, in slot order."""
    slots = [None] * 8
    count = 0

    def insert(table, name):
        i = djb2(name) % len(table)
        while table[i] is not None and table[i] != name:
            i = (i + 1) % len(table)
        if table[i] is None:
            table[i] = name
            return 1
        return 0

    for name in names:
        if 2 * count >= len(slots):
            old, slots, count = slots, [None] * (2 * len(slots)), 0
            for key in old:
                if key is not None:
                    count += insert(slots, key)
        count += insert(slots, name)
    return [k for k in slots if k is not None]


def show(a, emit):
    """print(<value left by emit>)"""
    a.LOAD_NAME("print")
    emit(a)
    return a.CALL(1).POP()


def show_call(a, fn_name, *consts):
    return show(a, lambda b: b.call(fn_name, *consts))


def show_method(a, receiver, method, *consts):
    def emit(b):
        b.LOAD_NAME(receiver)
        for c in consts:
            b.LOAD_CONST(c)
        b.METHOD_CALL(method, len(consts))
    return show(a, emit)


def catching(a, emit, var="e"):
    """try { emit } catch var { print(var) }"""
    n = len(a.labels)
    catch, end = "catch_%d" % n, "end_%d" % n
    a.SETUP_TRY(catch, var)
    emit(a)
    a.END_TRY().JUMP(end)
    a.label(catch).print_name(var)
    a.label(end)
    return a


def returning(value):
    return Asm().LOAD_CONST(value).RETURN()


def counter_module(name="count", fn="bump"):
    """let count = 0; fn bump() { count = count + 1; return count }"""
    a = Asm().LOAD_CONST(0).DEFINE_NAME(name)
    body = Asm().LOAD_NAME(name).LOAD_CONST(1).BINARY_OP("+").STORE_NAME(name).LOAD_NAME(name).RETURN()
    return a.fn(fn, [], body)


def printing_module(text):
    return Asm().print(text).doc()


# The stand-in host package: each part hands its input on unchanged. The
# compiler step records what the child was given and, on request, writes to
# standard output (to see the order of output) or fails (to leave the
# child's output file empty).
STANDIN = {
    "__init__.py": "",
    "lexer.py": (
        "class Lexer:\n"
        "    def __init__(self, source, *args):\n"
        "        self.source = source\n"
        "    def tokenize(self):\n"
        "        return self.source\n"),
    "parser.py": (
        "class Parser:\n"
        "    def __init__(self, tokens, *args):\n"
        "        self.tokens = tokens\n"
        "    def parse(self):\n"
        "        return self.tokens\n"),
    "compiler.py": (
        "import json, os, sys\n"
        "ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))\n"
        "class Compiler:\n"
        "    def __init__(self, *args):\n"
        "        pass\n"
        "    def compile(self, tree):\n"
        "        out = sys.argv[3]\n"
        "        record = {'argv': sys.argv[1:], 'ppid': os.getppid(),\n"
        "                  'dir_mode': os.stat(os.path.dirname(out)).st_mode & 0o777}\n"
        "        with open(os.path.join(ROOT, 'standin.log'), 'a') as log:\n"
        "            log.write(json.dumps(record) + '\\n')\n"
        "        if os.environ.get('STANDIN_ECHO'):\n"
        "            print('[child compiles %s]' % sys.argv[2], flush=True)\n"
        "        if tree.startswith('FAIL'):\n"
        "            raise SyntaxError('stand-in compile error')\n"
        "        return tree\n"),
    "bytecode.py": (
        "def bytecode_to_json(code):\n"
        "    return code\n"),
}


def write(path, text, mode="w"):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, mode) as f:
        f.write(text)


def make_standin(root):
    for name, text in STANDIN.items():
        write(os.path.join(root, "vesk_lang", name), text)
    os.makedirs(os.path.join(root, "vesk_lang", "std"), exist_ok=True)


def standin_log(root):
    path = os.path.join(root, "standin.log")
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(line) for line in f]


class ImportTestCase(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="vesk_import_test_")
        self.addCleanup(shutil.rmtree, self.root, True)

    def ok(self, result, stdout):
        self.assertEqual(result.status, 0, result)
        self.assertIsNone(result.error, result)
        self.assertEqual(result.out, stdout, result)


# ------------------------------------------------------- with a callback

class CallbackTest(ImportTestCase):

    def test_callback_gets_module_file_path_and_base_dir(self):
        base = "some dir/with 'quote' $(x)"
        cases = [
            ("util", "util.vesk"),
            ("util.vesk", "util.vesk"),
            ("lib/util", "lib/util.vesk"),
            ("lib.v/util", "lib.v/util.vesk"),
            ("old.vesk.bak", "old.vesk.bak"),  # ".vesk" anywhere: unchanged
        ]
        for path, file_path in cases:
            with self.subTest(path=path):
                r = run(Asm().IMPORT(path), base_dir=base, modules={file_path: printing_module("ran")})
                self.ok(r, "ran\n")
                self.assertEqual(r.outcome["calls"], [[file_path, base]])

    def test_answers_without_a_module_report_a_missing_module(self):
        # A base directory where the compiler child would find the module:
        # with a callback installed the child is never tried.
        make_standin(self.root)
        base = os.path.join(self.root, "base")
        write(os.path.join(base, "lib", "gone.vesk"), printing_module("child found it"))
        answers = [
            "return None",
            "raise ValueError('no module')",
            "return 42",
            "return ['[]']",
            "return '\\ud800'",          # a str with no UTF-8 form
            "return 'null'",
            "return b'null'",
            "return _zorv.run('[]')",    # a nested run is refused with an exception
        ]
        util = printing_module("util ran")
        for answer in answers:
            callback = ("def cb(path, base_dir):\n"
                        "    calls.append([path, base_dir])\n"
                        "    if path == 'util.vesk':\n"
                        "        return %r\n"
                        "    %s\n") % (util, answer)
            with self.subTest(answer=answer, caught=True):
                # Caught in the importing frame; the next callback call works.
                a = catching(Asm(), lambda b: b.IMPORT("lib/gone", "g").print("not reached"))
                a.IMPORT("util")
                r = run(a, base_dir=base, callback=callback)
                self.ok(r, missing("lib/gone") + "\nutil ran\n")
                self.assertFalse(r.outcome["pending"])
                self.assertEqual(r.outcome["calls"], [["lib/gone.vesk", base], ["util.vesk", base]])
            with self.subTest(answer=answer, caught=False):
                r = run(Asm().IMPORT("lib/gone").print("not reached"), base_dir=base, callback=callback)
                self.assertEqual(r.status, 0, r)
                self.assertEqual(r.error_type, "RuntimeError", r)
                self.assertEqual(r.error, "[Uncaught throw] " + missing("lib/gone"))
                self.assertEqual(r.out, "")
        self.assertEqual(standin_log(self.root), [])

    def test_import_without_a_path_looks_nothing_up(self):
        # Only a malformed document has no path; ".vesk" is not looked for.
        doc = json.dumps([{"op": "SETUP_TRY", "arg": {"catch_ip": 3, "err_var": "e"}},
                          {"op": "IMPORT", "arg": {"alias": None}},
                          {"op": "END_TRY"}] + Asm().print_name("e").build())
        r = run(doc, modules={".vesk": printing_module("found .vesk")})
        self.ok(r, "IMPORT without a module path\n")
        self.assertEqual(r.outcome["calls"], [])

    def test_module_path_without_utf8_form(self):
        # The nested import's path cannot become a Python str: no call, no
        # pending error, a missing module.
        inner = b'[{"op": "IMPORT", "arg": {"path": "m\xff", "alias": null}}]'
        a = catching(Asm(), lambda b: b.IMPORT("outer")).IMPORT("util")
        callback = ("def cb(path, base_dir):\n"
                    "    calls.append(path)\n"
                    "    return {'outer.vesk': %r, 'util.vesk': %r}.get(path)\n") % (inner, printing_module("util"))
        r = run(a, callback=callback)
        self.assertEqual(r.status, 0, r)
        self.assertIsNone(r.error, r)
        self.assertEqual(r.stdout, b"Cannot find module 'm\xff'\nutil\n")
        self.assertEqual(r.outcome["calls"], ["outer.vesk", "util.vesk"])

    def test_bytes_and_str_documents_alike(self):
        for kind in ("str", "bytes"):
            with self.subTest(kind=kind):
                # the loader takes bytes above 127 as they are (no \u escapes)
                doc = json.dumps(Asm().print("héllo").build(), ensure_ascii=False)
                answer = repr(doc.encode("utf-8") if kind == "bytes" else doc)
                r = run(Asm().IMPORT("m"), callback="def cb(path, base_dir):\n    return %s\n" % answer)
                self.ok(r, "héllo\n")


# ------------------------------------------------- publishing, no alias

class MergeTest(ImportTestCase):
    # let x = "theirs"; fn get_x() { return x }
    UTIL = Asm().LOAD_CONST("theirs").DEFINE_NAME("x").fn("get_x", [], Asm().LOAD_NAME("x").RETURN()).doc()

    def test_names_become_global(self):
        def top_level(a):
            a.fn("later", [], Asm().LOAD_NAME("x").RETURN())  # made before the import
            a.IMPORT("util").print_name("x")
            show_call(a, "get_x")
            show_call(a, "later")

        def in_function(a):
            a.fn("load", [], Asm().IMPORT("util"))
            a.fn("use", [], Asm().LOAD_NAME("get_x").CALL(0).RETURN())
            a.call("load").POP().print_name("x")
            show_call(a, "use")

        def in_module(a):
            # a module that imports util: the names go to the globals, not to
            # the importing module's exports
            a.IMPORT("outer", "o").print_name("x")
            show(a, lambda b: b.LOAD_NAME("has").LOAD_NAME("o").LOAD_CONST("x").CALL(2))

        def shadowed(a):
            a.LOAD_CONST("mine").DEFINE_NAME("x")
            a.fn("mine", [], Asm().LOAD_NAME("x").RETURN())
            a.IMPORT("util").print_name("x")
            show_call(a, "get_x")
            show_call(a, "mine")

        cases = [
            (top_level, "theirs\ntheirs\ntheirs\n"),
            (in_function, "theirs\ntheirs\n"),
            (in_module, "theirs\nfalse\n"),
            (shadowed, "mine\ntheirs\nmine\n"),
        ]
        modules = {"util.vesk": self.UTIL, "outer.vesk": Asm().IMPORT("util").doc()}
        for build, out in cases:
            with self.subTest(build.__name__):
                a = Asm()
                build(a)
                self.ok(run(a, modules=modules), out)

    def test_module_replaces_builtin(self):
        wrap_print = (Asm().LOAD_NAME("print").DEFINE_NAME("original")
                      .fn("print", ["v"], Asm().LOAD_NAME("original").LOAD_CONST("wrapped ").LOAD_NAME("v")
                          .BINARY_OP("+").CALL(1).RETURN()))
        cases = [
            ("len", Asm().fn("len", ["v"], returning("module len")),
             lambda a: show_call(a, "len", "abc"), "module len\n"),
            ("print", wrap_print, lambda a: a.print("hi"), "wrapped hi\n"),
        ]
        for name, module, use, out in cases:
            with self.subTest(name):
                a = Asm()
                a.fn("before", [], use(Asm()))  # made before the import, runs after it
                a.IMPORT("m").call("before").POP()
                use(a)
                self.ok(run(a, modules={"m.vesk": module.doc()}), out * 2)

    def test_module_cannot_see_importer_variables(self):
        peek = Asm().print_name("secret").doc()
        merged_first = Asm().LOAD_CONST("merged").DEFINE_NAME("secret").doc()
        cases = [
            ("importer top level", Asm().LOAD_CONST("top").DEFINE_NAME("secret").IMPORT("peek")),
            ("importer function",
             Asm().fn("f", [], Asm().LOAD_CONST("local").DEFINE_NAME("secret").IMPORT("peek")).call("f")),
        ]
        for name, a in cases:
            with self.subTest(name):
                r = run(a, modules={"peek.vesk": peek})
                self.assertEqual(r.status, 1, r)
                self.assertIn("Undefined variable 'secret'", r.err)
                self.assertEqual(r.out, "")
        with self.subTest("a name an earlier import merged"):
            a = Asm().LOAD_CONST("top").DEFINE_NAME("secret").IMPORT("first").IMPORT("peek")
            self.ok(run(a, modules={"peek.vesk": peek, "first.vesk": merged_first}), "merged\n")


# ------------------------------------------------- publishing with alias

class AliasTest(ImportTestCase):

    def test_prefix_is_stripped(self):
        cases = [
            ("lib/shapes", "shapes"),
            ("lib/shapes.vesk", "shapes"),
            ("shapes", "shapes"),
            ("a/b.c.vesk", "b.c"),
            ("x" * 300, "x" * 255),   # the module name is cut to 255 bytes
        ]
        for path, name in cases:
            with self.subTest(path=path[:40]):
                module = Asm()
                module.fn(name + "_area", [], returning("area of " + name))
                module.LOAD_CONST(2).DEFINE_NAME("radius")
                module.LOAD_CONST("self").DEFINE_NAME(name)
                module.LOAD_CONST("kept").DEFINE_NAME("my_" + name + "_z")
                a = Asm().IMPORT(path, "s")
                a.LOAD_NAME("s").MAKE_ITER().label("loop").FOR_ITER("done").DEFINE_NAME("k").print_name("k")
                a.JUMP("loop").label("done")
                show_method(a, "s", "area")                                         # method call
                show(a, lambda b: b.LOAD_NAME("s").GET_ATTR("area").CALL(0))        # attribute, then call
                show(a, lambda b: b.LOAD_NAME("s").GET_ATTR("radius"))
                show(a, lambda b: b.LOAD_NAME("s").LOAD_CONST(name).INDEX_GET())
                show(a, lambda b: b.LOAD_NAME("type").LOAD_NAME("s").CALL(1))
                show(a, lambda b: b.LOAD_NAME("has").LOAD_NAME("s").LOAD_CONST(name + "_area").CALL(2))
                file_path = path if ".vesk" in path else path + ".vesk"
                r = run(a, modules={file_path: module.doc()})
                self.assertEqual(r.status, 0, r)
                self.assertIsNone(r.error, r)
                lines = r.out.split("\n")
                self.assertEqual(sorted(lines[:4]), sorted(["area", "radius", name, "my_%s_z" % name]))
                self.assertEqual(lines[4:], ["area of " + name, "area of " + name, "2", "self", "dict", "false", ""])

    def test_colliding_keys_follow_the_module_slot_order(self):
        def grow_a_scope(a):
            # a call whose scope grows past eight slots, finished before the import
            a.fn("wide", list("abcdefg"), Asm()).LOAD_NAME("wide")
            for i in range(7):
                a.LOAD_CONST(i)
            a.CALL(7).POP()

        cases = [
            ("lib/shapes", ["shapes_area", "area"], None),
            ("lib/shapes", ["area", "shapes_area"], None),
            ("shapes", ["shapes_size", "size"], None),
            ("shapes", ["size", "shapes_size"], None),
            ("shapes", ["shapes_r", "r"], None),
            ("shapes", ["shapes_r", "r"], grow_a_scope),
        ]
        winners = set()
        for path, names, before in cases:
            key = names[0] if "_" not in names[0] else names[1]
            winner = slot_order(names)[-1]
            winners.add((path, tuple(sorted(names)), winner))
            with self.subTest(path=path, names=names, before=before and before.__name__):
                module = Asm()
                for n in names:
                    module.LOAD_CONST(n).DEFINE_NAME(n)
                a = Asm()
                if before:
                    before(a)
                a.IMPORT(path, "m")
                show(a, lambda b: b.LOAD_NAME("m").GET_ATTR(key))
                show(a, lambda b: b.LOAD_NAME("len").LOAD_NAME("m").CALL(1))
                self.ok(run(a, modules={path + ".vesk": module.doc()}), winner + "\n1\n")
        # Each pair has one winner whatever the order of definition, and the
        # table holds both a plain and a prefixed winner.
        self.assertEqual(len({(p, n) for p, n, _ in winners}), len(winners))
        self.assertEqual({"_" in w for _, _, w in winners}, {True, False})

    def test_alias_binds_globally_from_anywhere(self):
        util = Asm().LOAD_CONST(7).DEFINE_NAME("x").doc()
        cases = [
            ("function", Asm().fn("load", [], Asm().IMPORT("util", "u")).call("load").POP()),
            ("module", Asm().IMPORT("loader")),
        ]
        for name, a in cases:
            with self.subTest(name):
                show(a, lambda b: b.LOAD_NAME("u").GET_ATTR("x"))
                r = run(a, modules={"util.vesk": util, "loader.vesk": Asm().IMPORT("util", "u").doc()})
                self.ok(r, "7\n")


# ------------------------------------------------------- module behaviour

class ModuleStateTest(ImportTestCase):

    def test_module_functions_keep_their_own_top_level(self):
        cases = [
            ("alias", "c", lambda a: show_method(a, "c", "bump"),
             lambda a: show(a, lambda b: b.LOAD_NAME("c").GET_ATTR("count"))),
            ("merged", None, lambda a: show_call(a, "bump"), lambda a: a.print_name("count")),
        ]
        for name, alias, bump, exported_count in cases:
            with self.subTest(name):
                a = Asm().IMPORT("counter", alias)
                for _ in range(3):
                    bump(a)
                exported_count(a)  # a copy taken when the module ended
                self.ok(run(a, modules={"counter.vesk": counter_module().doc()}), "1\n2\n3\n0\n")

    def test_each_import_runs_the_module_again(self):
        module = counter_module().print("loaded").doc()
        with self.subTest("merged"):
            r = run(Asm().IMPORT("m").IMPORT("m.vesk"), modules={"m.vesk": module})
            self.ok(r, "loaded\nloaded\n")
            self.assertEqual(len(r.outcome["calls"]), 2)
        with self.subTest("alias rebound to a new module"):
            a = Asm().IMPORT("m", "m").LOAD_NAME("m").DEFINE_NAME("first")
            show_method(a, "first", "bump")
            a.IMPORT("m", "m")
            show_method(a, "m", "bump")
            show_method(a, "first", "bump")
            self.ok(run(a, modules={"m.vesk": module}), "loaded\n1\nloaded\n1\n2\n")

    def test_throw_in_module_reaches_importer_with_nothing_published(self):
        def leaking(a):
            # len would replace the builtin, m the module value bound below
            return a.LOAD_CONST("leaked").DEFINE_NAME("len").LOAD_CONST("leaked").DEFINE_NAME("m")

        bodies = [
            ("throw", lambda a: a.LOAD_CONST(1).LOAD_CONST("two").MAKE_LIST(2).THROW(), "[1, two]"),
            ("runtime error", lambda a: a.LOAD_CONST(1).LOAD_CONST(0).BINARY_OP("/").POP(), "Division by zero"),
            ("from a nested import", lambda a: a.IMPORT("inner", "i"), "[1, two]"),
        ]
        inner = leaking(Asm()).LOAD_CONST(1).LOAD_CONST("two").MAKE_LIST(2).THROW().doc()
        pre = Asm().LOAD_CONST("before").DEFINE_NAME("m").doc()
        for name, body, shown in bodies:
            module = body(leaking(Asm())).print("not reached").doc()
            modules = {"bad.vesk": module, "inner.vesk": inner, "pre.vesk": pre}
            for alias in (None, "m"):
                with self.subTest(name, alias=alias, caught=True):
                    a = Asm().IMPORT("pre")
                    catching(a, lambda b: b.IMPORT("bad", alias).print("not reached"))
                    show_call(a, "len", "abc")
                    a.print_name("m")
                    self.ok(run(a, modules=modules), shown + "\n3\nbefore\n")
            with self.subTest(name, caught=False):
                r = run(Asm().IMPORT("bad").print("not reached"), modules=modules)
                self.assertEqual(r.status, 0, r)
                self.assertEqual(r.error, "[Uncaught throw] " + shown)
                self.assertEqual(r.out, "")


# ------------------------------------------------------ depth and cycles

class DepthTest(ImportTestCase):

    def test_self_import_and_cycles_raise_the_depth_error(self):
        util = printing_module("util ran")
        cases = [
            ("self", {"self.vesk": Asm().IMPORT("self").doc()}, "self"),
            ("self with alias", {"self.vesk": Asm().IMPORT("self", "s").doc()}, "self"),
            ("cycle", {"a.vesk": Asm().IMPORT("b").doc(), "b.vesk": Asm().IMPORT("a", "x").doc()}, "a"),
        ]
        for name, modules, first in cases:
            modules = dict(modules, **{"util.vesk": util})
            with self.subTest(name, caught=True):
                # after the error the counting of nested imports starts afresh
                a = catching(Asm(), lambda b: b.IMPORT(first).print("not reached"))
                a.IMPORT("util")
                r = run(a, modules=modules)
                self.ok(r, DEPTH_ERROR + "\nutil ran\n")
                self.assertEqual(len(r.outcome["calls"]), 64 + 1)
            with self.subTest(name, caught=False):
                r = run(Asm().IMPORT(first), modules=modules)
                self.assertEqual(r.status, 0, r)
                self.assertEqual(r.error, "[Uncaught throw] " + DEPTH_ERROR)

    def test_depth_error_caught_inside_the_cycle(self):
        # The innermost module catches; every level then ends normally and
        # publishes.
        module = catching(Asm(), lambda b: b.IMPORT("self")).LOAD_CONST("done").DEFINE_NAME("state")
        a = Asm().IMPORT("self").print_name("state")
        self.ok(run(a, modules={"self.vesk": module.doc()}), DEPTH_ERROR + "\ndone\n")

    def test_imports_in_sequence_are_not_nested(self):
        util = printing_module("u")
        thrower = Asm().LOAD_CONST("t").THROW().doc()
        a = Asm()
        for _ in range(70):
            a.IMPORT("util")
            catching(a, lambda b: b.IMPORT("thrower"))
            catching(a, lambda b: b.IMPORT("missing"))
        modules = {"util.vesk": util, "thrower.vesk": thrower}
        self.ok(run(a, modules=modules), ("u\nt\n%s\n" % missing("missing")) * 70)


# ----------------------------------------- without a callback: the child

class FallbackTest(ImportTestCase):
    """The compiler child with the stand-in package at ROOT/vesk_lang and the
    base directory ROOT/base."""

    def setUp(self):
        super().setUp()
        make_standin(self.root)
        self.base = os.path.join(self.root, "base")
        self.std = os.path.join(self.root, "vesk_lang", "std")
        self.home = os.path.join(self.root, "home")
        self.tmp = os.path.join(self.root, "tmp")
        for d in (self.base, self.home, self.tmp):
            os.makedirs(d, exist_ok=True)

    def env(self, **extra):
        env = dict(os.environ, TMPDIR=self.tmp, HOME=self.home)
        env.pop("STANDIN_ECHO", None)
        # Python would make the engine's standard output unbuffered.
        env.pop("PYTHONUNBUFFERED", None)
        env.update(extra)
        return env

    def run_child(self, a, base=None, cwd=None, **env):
        r = run(a, base_dir=self.base if base is None else base, cwd=cwd, env=self.env(**env))
        self.assertEqual(os.listdir(self.tmp), [], "temporary files left behind")
        return r

    def test_candidate_places_in_order(self):
        where = {
            "base": lambda p: os.path.join(self.base, p),
            "std": lambda p: os.path.join(self.std, p.replace("std/", "")),
            "home": lambda p: os.path.join(self.home, ".vesk", "packages", p),
        }
        absolute = os.path.join(self.root, "elsewhere", "abs")
        cases = [
            # (path as written, places holding the module file, expected place)
            ("util", ["base"], "base"),
            ("util.vesk", ["base"], "base"),
            ("lib/util", ["base"], "base"),
            ("std/extra", ["std"], "std"),
            ("std/lib/std/deep", ["std"], "std"),   # every "std/" removed
            ("pkg/tool", ["home"], "home"),
            ("both", ["base", "std", "home"], "base"),
            ("std/both2", ["base", "std"], "base"),  # base/std/both2.vesk first
            ("later", ["std", "home"], "std"),
            (absolute, [], "absolute"),
        ]
        write(absolute + ".vesk", printing_module("absolute"))
        for path, places, expected in cases:
            file_path = path if path.endswith(".vesk") else path + ".vesk"
            for place in places:
                write(where[place](file_path), printing_module(place))
            with self.subTest(path=path):
                r = self.run_child(Asm().IMPORT(path).print("after"))
                self.ok(r, expected + "\nafter\n")

    def test_missing_module(self):
        os.makedirs(os.path.join(self.base, "dir.vesk"))
        write(os.path.join(self.base, "latin1.vesk"), b"[\xff]", "wb")
        cases = ["nowhere", "lib/nowhere", "std/nowhere", "dir", "latin1", "$(touch PWNED)", ""]
        for path in cases:
            with self.subTest(path=path, caught=True):
                r = self.run_child(catching(Asm(), lambda b: b.IMPORT(path).print("not reached")), cwd=self.root)
                self.ok(r, missing(path) + "\n")
            with self.subTest(path=path, caught=False):
                r = self.run_child(Asm().IMPORT(path, "x"), cwd=self.root)
                self.assertEqual(r.error, "[Uncaught throw] " + missing(path), r)
        self.assertFalse(os.path.exists(os.path.join(self.root, "PWNED")))

    def test_child_gets_a_private_unpredictable_file(self):
        write(os.path.join(self.base, "util.vesk"), printing_module("u"))
        r = self.run_child(Asm().IMPORT("util").IMPORT("util"))
        self.ok(r, "u\nu\n")
        log = standin_log(self.root)
        self.assertEqual(len(log), 2)
        dirs = set()
        for entry in log:
            base, module_path, out = entry["argv"]
            self.assertEqual((base, module_path), (self.base, "util.vesk"))
            folder = os.path.dirname(out)
            self.assertEqual(os.path.dirname(folder), self.tmp)
            m = re.fullmatch(r"vesk_import_(\d+)_([A-Za-z0-9]{6})", os.path.basename(folder))
            self.assertTrue(m, out)
            self.assertEqual(int(m.group(1)), entry["ppid"])
            self.assertEqual(entry["dir_mode"], 0o700)
            dirs.add(folder)
        self.assertEqual(len(dirs), 2)

    def test_unusable_temporary_folder_falls_back_to_tmp(self):
        write(os.path.join(self.base, "util.vesk"), printing_module("u"))
        a_file = os.path.join(self.root, "a_file")
        write(a_file, "")
        cases = [
            ("missing", os.path.join(self.root, "no", "such", "folder")),
            ("not a folder", a_file),
            ("too long", "/" + "t" * 5000),
        ]
        for name, tmpdir in cases:
            with self.subTest(name):
                if os.path.exists(os.path.join(self.root, "standin.log")):
                    os.remove(os.path.join(self.root, "standin.log"))
                self.ok(self.run_child(Asm().IMPORT("util"), TMPDIR=tmpdir), "u\n")
                (entry,) = standin_log(self.root)
                folder = os.path.dirname(entry["argv"][2])
                self.assertEqual(os.path.dirname(folder), "/tmp")
                self.assertEqual(entry["dir_mode"], 0o700)
                self.assertFalse(os.path.exists(folder), "temporary folder left behind")

    def test_output_before_the_child_comes_first(self):
        write(os.path.join(self.base, "util.vesk"), printing_module("module"))
        a = Asm().print("before").IMPORT("util").print("after")
        r = self.run_child(a, STANDIN_ECHO="1")
        self.ok(r, "before\n[child compiles util.vesk]\nmodule\nafter\n")

    def test_base_dir_with_shell_metacharacters_changes_nothing(self):
        names = [
            "with spaces",
            "b $(touch PWNED) `touch PWNED` ' \" ; & | x > PWNED",
            "-V",
            "--version",
        ]
        for name in names:
            with self.subTest(base=name):
                root = tempfile.mkdtemp(dir=self.root)
                make_standin(root)
                base = os.path.join(root, name)
                write(os.path.join(base, "util.vesk"), printing_module("util"))
                write(os.path.join(base, "m $(touch PWNED);x.vesk"), printing_module("odd name"))
                for base_arg in (base, name):  # absolute, and relative to the current folder
                    a = Asm().IMPORT("util").IMPORT("m $(touch PWNED);x")
                    r = self.run_child(a, base=base_arg, cwd=root)
                    self.ok(r, "util\nodd name\n")
                log = standin_log(root)
                self.assertEqual([e["argv"][:2] for e in log],
                                 [[base, "util.vesk"], [base, "m $(touch PWNED);x.vesk"],
                                  [name, "util.vesk"], [name, "m $(touch PWNED);x.vesk"]])
                planted = [os.path.join(d, f) for d, _, files in os.walk(self.root) for f in files if f == "PWNED"]
                self.assertEqual(planted, [])

    def test_child_that_gives_no_document(self):
        nobin = os.path.join(self.root, "nobin")
        fakebin = os.path.join(self.root, "fakebin")
        os.makedirs(nobin)
        write(os.path.join(fakebin, "python3"), "#!/bin/sh\nexit 3\n")
        os.chmod(os.path.join(fakebin, "python3"), 0o755)
        broken = os.path.join(self.root, "broken")
        make_standin(broken)
        write(os.path.join(broken, "vesk_lang", "lexer.py"), "raise ImportError('broken')\n")
        write(os.path.join(broken, "base", "util.vesk"), printing_module("util"))
        write(os.path.join(self.base, "util.vesk"), printing_module("util"))
        cases = [
            ("python3 not on the search path", {"PATH": nobin}, None),
            ("python3 that writes nothing", {"PATH": fakebin}, None),
            ("host package fails to import", {}, os.path.join(broken, "base")),
        ]
        for name, env, base in cases:
            with self.subTest(name):
                a = Asm().print("start")
                catching(a, lambda b: b.IMPORT("util").print("not reached"))
                self.ok(self.run_child(a, base=base, **env), "start\n" + missing("util") + "\n")

    def test_document_the_loader_refuses_ends_the_process(self):
        cases = [
            ("compilation fails: empty file", "FAIL", "JSON parse error"),
            ("not a document", "{}", "JSON parse error"),
        ]
        for name, text, message in cases:
            with self.subTest(name):
                write(os.path.join(self.base, "bad.vesk"), text)
                r = self.run_child(catching(Asm().print("start"), lambda b: b.IMPORT("bad")))
                self.assertEqual(r.status, 1, r)
                self.assertIn(message, r.err)
                self.assertEqual(r.out, "start\n")
                self.assertIsNone(r.outcome.get("error"))

    def test_self_import_through_the_child(self):
        write(os.path.join(self.base, "loop.vesk"), Asm().IMPORT("loop").doc())
        write(os.path.join(self.base, "util.vesk"), printing_module("util"))
        a = catching(Asm(), lambda b: b.IMPORT("loop"))
        r = self.run_child(a.IMPORT("util"))
        self.ok(r, DEPTH_ERROR + "\nutil\n")
        self.assertEqual(len(standin_log(self.root)), 64 + 1)


# ------------------------------------------ the real host package compiler

class RealCompilerTest(ImportTestCase):

    def test_compiled_program_imports_through_the_child(self):
        if REPO not in sys.path:
            sys.path.insert(0, REPO)
        try:
            from vesk_lang import compile_source
        except ImportError:
            self.skipTest("vesk_lang is not available")
        # The package is found one level above the base directory; the
        # child's module search path holds nothing else of this repository.
        os.symlink(os.path.join(REPO, "vesk_lang"), os.path.join(self.root, "vesk_lang"))
        base = os.path.join(self.root, "base")
        tmp = os.path.join(self.root, "tmp")
        os.makedirs(tmp)
        write(os.path.join(base, "lib", "greet.vesk"),
              'let greet_count = 0\n'
              'fn greet_hello(name) {\n'
              '  greet_count += 1\n'
              '  return "hello " + name\n'
              '}\n'
              'print("greet loaded")\n')
        doc = compile_source(
            'import "lib/greet" as greet\n'
            'import "std/math"\n'
            'print(greet.hello("vesk"), math_max(4, 9), greet.count)\n'
            'try {\n'
            '  import "lib/absent"\n'
            '} catch (e) {\n'
            '  print(e)\n'
            '}\n')
        env = dict(os.environ, TMPDIR=tmp, HOME=os.path.join(self.root, "home"))
        env.pop("PYTHONPATH", None)
        r = run(doc, base_dir=base, cwd=self.root, env=env)
        self.ok(r, "greet loaded\nhello vesk 9 0\n" + missing("lib/absent") + "\n")
        self.assertEqual(os.listdir(tmp), [])


if __name__ == "__main__":
    unittest.main()
