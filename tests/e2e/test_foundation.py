"""The engine foundation end to end: the driver, the trace, truth, variable
scopes, fatal conditions, try handlers and throws across frames, and the
Python face of the module (arguments, uncaught throws, overlapping runs,
output order)."""
import json
import os
import subprocess
import sys
import unittest

from asm import Asm, run, run_each


def printing(text):
    return Asm().print(text)


def trace_line(index, text, sp):
    return "  %4d  %-20s  sp=%d" % (index, text, sp)


class Case(unittest.TestCase):
    def ok(self, r, out, err=""):
        self.assertEqual(r.error, None, r)
        self.assertEqual(r.status, 0, r)
        self.assertEqual(r.out, out, r)
        self.assertEqual(r.err, err, r)

    def uncaught(self, r, text, out=""):
        self.assertEqual(r.status, 0, r)
        self.assertEqual(r.error_type, "RuntimeError", r)
        self.assertEqual(r.error, "[Uncaught throw] " + text, r)
        self.assertEqual(r.out, out, r)
        self.assertFalse(r.outcome["pending"], r)

    def fatal(self, r, err, out=""):
        """The process ended with status 1 and exactly this on stderr."""
        self.assertEqual(r.status, 1, r)
        self.assertEqual(r.stderr, err.encode() if isinstance(err, str) else err, r)
        self.assertEqual(r.out, out, r)
        self.assertEqual(r.outcome, {}, r)


class DriverTest(Case):
    def test_empty_documents_run_nothing(self):
        for doc in ["[]", " [ \n\t] trailing text is not read", "[{}]"]:
            with self.subTest(doc=doc):
                self.ok(run(doc), "")

    def test_the_base_directory_is_cut_to_4095_characters(self):
        # The import callback receives the run's base directory.
        a = Asm().IMPORT("m", None)
        for length in (4095, 4096, 5000):
            with self.subTest(length=length):
                r = run(a, base_dir="d" * length, modules={"m.vesk": "[]"})
                self.ok(r, "")
                self.assertEqual(r.outcome["calls"], [["m.vesk", "d" * 4095]])

    def test_a_run_after_an_uncaught_throw_starts_clean(self):
        thrower = Asm().LOAD_CONST("first").THROW()
        r1, r2, r3 = run_each([thrower, printing("second"), Asm().LOAD_CONST(None).THROW()])
        self.uncaught(r1, "first")
        self.ok(r2, "second\n")
        self.uncaught(r3, "null")


class TraceTest(Case):
    def test_trace_line_format(self):
        long_name = "a_variable_name_longer_than_twenty"
        body = Asm().LOAD_NAME("p").LOAD_CONST(1).BINARY_OP("-").RETURN()
        a = Asm()
        a.LOAD_CONST(1).DEFINE_NAME("x")                 # 0, 1
        a.LOAD_CONST(2).DEFINE_NAME(long_name)           # 2, 3
        a.LOAD_NAME("x").LOAD_NAME(long_name)            # 4, 5
        a.BINARY_OP("+").POP()                           # 6, 7
        a.fn("f", ["p"], body)                           # 8, 9
        a.LOAD_NAME("f").LOAD_CONST(5).CALL(1).POP()     # 10 .. 13
        a.LOAD_CONST(1).LOAD_CONST(2).BINARY_OP("<=x").POP()  # 14 .. 17: the text as written
        r = run(a, trace=True)
        want = [
            "     0  LOAD_CONST            sp=0",
            "     1  (op)                  sp=1",
            "     2  LOAD_CONST            sp=0",
            "     3  (op)                  sp=1",
            "     4  x                     sp=0",
            "     5  " + long_name + "  sp=1",
            "     6  +                     sp=2",
            "     7  (op)                  sp=1",
            "     8  (op)                  sp=0",
            "     9  (op)                  sp=1",
            "    10  f                     sp=0",
            "    11  LOAD_CONST            sp=1",
            "    12  (op)                  sp=2",
            # The called function's frame, with indexes into its own code.
            "     0  p                     sp=0",
            "     1  LOAD_CONST            sp=1",
            "     2  -                     sp=2",
            "     3  (op)                  sp=1",
            "    13  (op)                  sp=1",
            "    14  LOAD_CONST            sp=0",
            "    15  LOAD_CONST            sp=1",
            "    16  <=x                   sp=2",
            "    17  (op)                  sp=1",
        ]
        self.ok(r, "", "\n".join(want) + "\n")

    def test_wide_indexes_and_program_output_keep_their_streams(self):
        a = Asm()
        for _ in range(10001):
            a.NOP()
        a.print("out")
        r = run(a, trace=True)
        self.assertEqual(r.out, "out\n")
        lines = r.err.splitlines()
        self.assertEqual(len(lines), 10005)
        self.assertEqual(lines[9999], trace_line(9999, "(op)", 0))
        self.assertEqual(lines[10000], "  10000  (op)                  sp=0")
        self.assertEqual(lines[10001], "  10001  print                 sp=0")

    def test_line_instructions_trace_like_nops_whether_or_not_they_are_jump_targets(self):
        # LINE at 0 (always a target), LINE at 2 (a jump target), LINE at 3
        # (none); a jump to count marks nothing.
        a = Asm()
        a.LINE(1)                     # 0
        a.JUMP(2)                     # 1
        a.label("t").LINE(2)          # 2
        a.LINE(3)                     # 3
        a.LOAD_CONST(False)           # 4
        a.JUMP_IF_FALSE(7)            # 5
        a.NOP()                       # 6
        r = run(a, trace=True)
        want = [trace_line(0, "(op)", 0), trace_line(1, "(op)", 0), trace_line(2, "(op)", 0),
                trace_line(3, "(op)", 0), trace_line(4, "LOAD_CONST", 0), trace_line(5, "(op)", 1)]
        self.ok(r, "", "\n".join(want) + "\n")
        # Without the trace nothing of it shows.
        self.ok(run(a), "")


class TruthTest(Case):
    def test_jump_if_false_truth_table(self):
        inf = float("inf")
        cases = [
            ("null", False, lambda a: a.LOAD_CONST(None)),
            ("false", False, lambda a: a.LOAD_CONST(False)),
            ("true", True, lambda a: a.LOAD_CONST(True)),
            ("0", False, lambda a: a.LOAD_CONST(0)),
            ("-0", False, lambda a: a.LOAD_CONST(-0.0)),
            ("1", True, lambda a: a.LOAD_CONST(1)),
            ("-0.5", True, lambda a: a.LOAD_CONST(-0.5)),
            ("nan", True, lambda a: a.LOAD_CONST(inf).LOAD_CONST(inf).BINARY_OP("-")),
            ("empty string", False, lambda a: a.LOAD_CONST("")),
            ("string", True, lambda a: a.LOAD_CONST("0")),
            ("empty list", False, lambda a: a.MAKE_LIST(0)),
            ("list", True, lambda a: a.LOAD_CONST(None).MAKE_LIST(1)),
            ("empty dict", False, lambda a: a.MAKE_DICT(0)),
            ("dict", True, lambda a: a.LOAD_CONST("k").LOAD_CONST(None).MAKE_DICT(1)),
            ("dict emptied by delete", False,
             lambda a: a.LOAD_CONST("k").LOAD_CONST(1).MAKE_DICT(1).DEFINE_NAME("d")
             .LOAD_NAME("delete").LOAD_NAME("d").LOAD_CONST("k").CALL(2).POP().LOAD_NAME("d")),
            ("function", True, lambda a: a.MAKE_FUNCTION("f", [], Asm())),
            ("builtin", True, lambda a: a.LOAD_NAME("print")),
            ("class", True, lambda a: a.MAKE_CLASS("C")),
            ("instance", True, lambda a: a.MAKE_CLASS("C").CALL(0)),
            ("iterator", True, lambda a: a.MAKE_LIST(0).MAKE_ITER()),
            ("module without names", True, lambda a: a.IMPORT("empty", "m").LOAD_NAME("m")),
        ]
        a = Asm()
        for i, (name, _, emit) in enumerate(cases):
            emit(a)
            a.JUMP_IF_FALSE("f%d" % i).print(name, True).JUMP("n%d" % i)
            a.label("f%d" % i).print(name, False).label("n%d" % i)
        r = run(a, modules={"empty.vesk": "[]"})
        self.assertEqual(r.error, None, r)
        got = r.out.splitlines()
        self.assertEqual(len(got), len(cases), r)
        for (name, truth, _), line in zip(cases, got):
            with self.subTest(value=name):
                self.assertEqual(line, "%s %s" % (name, "true" if truth else "false"))


class ScopeTest(Case):
    def test_define_binds_in_the_current_scope_and_store_assigns_the_nearest(self):
        setter = Asm().LOAD_CONST("set by f").STORE_NAME("x").print_name("x")
        shadow = Asm().LOAD_CONST("inner").DEFINE_NAME("x").print_name("x")
        # A closure over shadow's scope stores into that scope, not the top.
        nested = Asm()
        nested.LOAD_CONST("n-outer").DEFINE_NAME("y")
        nested.fn("g", [], Asm().LOAD_CONST("n-stored").STORE_NAME("y"))
        nested.call("g").POP().print_name("y")
        a = Asm()
        a.LOAD_CONST("top").DEFINE_NAME("x")
        a.LOAD_CONST("top-y").DEFINE_NAME("y")
        a.fn("setter", [], setter).fn("shadow", [], shadow).fn("nested", [], nested)
        a.call("setter").POP().print_name("x")
        a.call("shadow").POP().print_name("x")
        a.call("nested").POP().print_name("y")
        a.LOAD_CONST("replaced").DEFINE_NAME("x").print_name("x")
        self.ok(run(a), "set by f\nset by f\ninner\nset by f\nn-stored\ntop-y\nreplaced\n")

    def test_a_top_level_definition_hides_a_builtin_for_this_run_only(self):
        shadowed = Asm().LOAD_NAME("out").LOAD_CONST("shadowed").CALL(1).POP()
        a = Asm()
        a.LOAD_NAME("print").DEFINE_NAME("out")
        a.fn("print", ["v"], shadowed)
        a.print("ignored")
        # Storing over a builtin changes the run's global binding, also only
        # for this run.
        a.LOAD_NAME("print").STORE_NAME("len")
        a.call("len", "x").POP()
        r1, r2 = run_each([a, Asm().print("builtin again").call("len", "abc").DEFINE_NAME("n").print_name("n")])
        self.ok(r1, "shadowed\nshadowed\n")
        self.ok(r2, "builtin again\n3\n")


class FatalTest(Case):
    def test_fatal_conditions_end_the_process_with_one_line(self):
        def pre():
            return Asm().print("before")

        in_function = pre().fn("f", [], Asm().LOAD_NAME("nowhere")).call("f")
        other_scope = pre()
        other_scope.fn("g", [], Asm().LOAD_CONST(1).DEFINE_NAME("local"))
        other_scope.fn("h", [], Asm().LOAD_CONST(2).STORE_NAME("local"))
        other_scope.call("g").POP().call("h")
        caught_nothing = pre().SETUP_TRY("c").LOAD_NAME("nowhere").label("c")
        undefined = "[Runtime Error] Undefined variable '%s'\n"
        unstored = "[Runtime Error] Undefined variable '%s' (use 'let' to declare)\n"
        cases = [
            ("load", pre().LOAD_NAME("nowhere"), undefined % "nowhere", "before\n"),
            ("load in a function", in_function, undefined % "nowhere", "before\n"),
            ("load inside a try block", caught_nothing, undefined % "nowhere", "before\n"),
            ("store", pre().LOAD_CONST(1).STORE_NAME("nowhere"), unstored % "nowhere", "before\n"),
            ("store into another call's scope", other_scope, unstored % "local", "before\n"),
            ("unknown opcode", '[{"op": "PRINT"}]', "Unknown opcode: PRINT\n", ""),
            ("malformed document", '[{"op": "POP"} {"op"}]',
             "JSON parse error: expected ':', got '}' near: }]\n", ""),
        ]
        for name, doc, err, out in cases:
            with self.subTest(name):
                self.fatal(run(doc), err, out)

    def test_sixty_four_handlers_per_frame_work_and_the_sixty_fifth_is_fatal(self):
        def nested(a, n, thrown):
            for _ in range(n):
                a.SETUP_TRY("c")
            a.LOAD_CONST(thrown).THROW()
            a.label("c").print_name("e")
            return a

        # 64 active, after one was removed and another set up.
        a = Asm().SETUP_TRY("c").END_TRY()
        nested(a, 64, "caught at 64")
        # Handlers of different frames do not count together.
        callee = nested(Asm(), 40, "callee")
        b = Asm()
        for _ in range(40):
            b.SETUP_TRY("c")
        b.fn("f", [], callee).call("f").POP().print("after")
        b.LOAD_CONST("caller").THROW().label("c").print_name("e")
        r1, r2 = run_each([a, b])
        self.ok(r1, "caught at 64\n")
        self.ok(r2, "callee\nafter\ncaller\n")
        self.fatal(run(nested(Asm().print("before"), 65, "x")), "try stack overflow\n", "before\n")


class ExceptionTest(Case):
    def test_a_throw_travels_outward_through_frames_without_handlers(self):
        level3 = Asm().print("in 3").LOAD_CONST("deep").THROW().print("not reached 3")
        level2 = Asm().call("level3").POP().print("not reached 2")
        level1 = Asm().call("level2").POP().print("not reached 1")
        a = Asm()
        a.fn("level3", [], level3).fn("level2", [], level2).fn("level1", [], level1)
        a.SETUP_TRY("c").call("level1").POP().print("not reached top").END_TRY().JUMP("end")
        a.label("c").print_name("e").label("end")
        self.ok(run(a), "in 3\ndeep\n")

    def test_thrown_values_are_bound_exactly_and_rethrown_unchanged(self):
        # f catches, then throws the caught value again; the caller receives
        # the very same object.
        f = Asm().SETUP_TRY("c").LOAD_NAME("value").THROW()
        f.label("c").print("f caught").LOAD_NAME("e").THROW()
        cases = [
            ("number", lambda a: a.LOAD_CONST(42), "42"),
            ("null", lambda a: a.LOAD_CONST(None), "null"),
            ("dict", lambda a: a.LOAD_CONST("k").LOAD_CONST(1).MAKE_DICT(1), '{"k": 1}'),
            ("list", lambda a: a.LOAD_CONST(1).MAKE_LIST(1), "[1]"),
            ("function", lambda a: a.MAKE_FUNCTION("g", [], Asm()), "<fn g>"),
        ]
        docs = []
        for _, emit, _ in cases:
            a = Asm()
            emit(a)
            a.DEFINE_NAME("value").fn("f", [], f)
            a.SETUP_TRY("c").call("f").POP().END_TRY()
            a.label("c").print_name("e")
            a.LOAD_NAME("print").LOAD_NAME("e").LOAD_NAME("value").BINARY_OP("==").CALL(1).POP()
            docs.append(a)
        for (name, _, shown), r in zip(cases, run_each(docs)):
            with self.subTest(name):
                self.ok(r, "f caught\n%s\ntrue\n" % shown)

    def test_handler_rules(self):
        cases = []
        # A runtime error binds its message; later instructions of the try
        # block do not run.
        a = Asm().SETUP_TRY("c").LOAD_CONST(1).LOAD_CONST(0).BINARY_OP("/").print("not reached")
        a.label("c").print_name("e")
        cases.append(("runtime error", a, "Division by zero\n"))
        # An error inside a catch block goes to the next outer handler.
        a = Asm().SETUP_TRY("outer").SETUP_TRY("inner").LOAD_CONST("a").THROW()
        a.label("inner").print_name("e").LOAD_CONST(5).LOAD_CONST(0).BINARY_OP("%")
        a.label("outer").print_name("e")
        cases.append(("error in a catch block", a, "a\nModulo by zero\n"))
        # END_TRY with no handler does nothing; END_TRY removes the innermost.
        a = Asm().END_TRY().SETUP_TRY("outer").SETUP_TRY("inner").END_TRY().LOAD_CONST("x").THROW()
        a.label("inner").print("inner").label("outer").print("outer")
        cases.append(("end try", a, "outer\n"))
        # A jump out of a try block leaves its handler active.
        a = Asm().SETUP_TRY("c").JUMP("later").label("c").print_name("e").JUMP("end")
        a.label("later").LOAD_CONST("later").THROW().label("end")
        cases.append(("jump out of a try block", a, "later\n"))
        # RETURN inside a try block returns and abandons the callee's handler.
        f = Asm().SETUP_TRY("fc").LOAD_CONST(5).RETURN().label("fc").print("wrong handler")
        a = Asm().fn("f", [], f).SETUP_TRY("c")
        a.LOAD_NAME("print").call("f").CALL(1).POP()
        a.LOAD_CONST("after return").THROW().label("c").print_name("e")
        cases.append(("return in a try block", a, "5\nafter return\n"))
        # A function that ends without RETURN returns null.
        a = Asm().fn("f", [], Asm().LOAD_CONST(1).POP()).LOAD_NAME("print").call("f").CALL(1).POP()
        cases.append(("no return", a, "null\n"))
        # The catch variable: bound in the current scope even when an outer
        # scope has the name, visible after the catch block, replacing an
        # earlier binding of the scope.
        g = Asm().SETUP_TRY("c").LOAD_CONST("inner").THROW().label("c").print_name("e")
        a = Asm().LOAD_CONST("outer e").DEFINE_NAME("e").fn("g", [], g).call("g").POP().print_name("e")
        a.SETUP_TRY("c2").LOAD_CONST("top").THROW().label("c2").print("in catch").print_name("e")
        cases.append(("catch variable scope", a, "inner\nouter e\nin catch\ntop\n"))
        # A caught runtime error keeps its text when a later one is raised.
        a = Asm().SETUP_TRY("c1", "e1").LOAD_CONST(1).LOAD_CONST(0).BINARY_OP("/")
        a.label("c1").SETUP_TRY("c2", "e2").LOAD_CONST("a").LOAD_CONST(1).BINARY_OP("-")
        a.label("c2").print_name("e1").print_name("e2")
        cases.append(("stable error text", a, "Division by zero\nOperator '-' not supported between string and number\n"))
        # A handler without a variable binds nothing.
        a = Asm().LOAD_CONST("kept").DEFINE_NAME("e").emit("SETUP_TRY", {"catch_ip": "c"})
        a.LOAD_CONST("x").THROW().label("c").print_name("e")
        cases.append(("no catch variable", a, "kept\n"))
        # A catch target at the end of the code ends the frame normally.
        a = Asm().print("start").SETUP_TRY("end").LOAD_CONST("x").THROW().label("end")
        cases.append(("catch at the end", a, "start\n"))
        for (name, _, out), r in zip(cases, run_each([c[1] for c in cases])):
            with self.subTest(name):
                self.ok(r, out)

    def test_invalid_targets_raise(self):
        catch = Asm().SETUP_TRY(-5).LOAD_CONST("x").THROW()
        jump = Asm().SETUP_TRY("c").JUMP(-1).label("c").print_name("e").JUMP(-3)
        r1, r2 = run_each([catch, jump])
        self.uncaught(r1, "Invalid catch target -5")
        self.uncaught(r2, "Invalid jump target -3", "Invalid jump target -1\n")

    def test_the_stack_has_its_height_from_setup_after_a_catch(self):
        a = Asm()
        a.LOAD_CONST("kept")                               # 0  sp 0
        a.SETUP_TRY("c")                                   # 1  sp 1
        a.LOAD_CONST(1).LOAD_CONST(2).LOAD_CONST(0)        # 2 .. 4
        a.BINARY_OP("/")                                   # 5  sp 4
        a.label("c").DEFINE_NAME("kept")                   # 6  sp 1
        r = run(a, trace=True)
        self.assertEqual(r.err.splitlines()[-1], trace_line(6, "(op)", 1))
        # Across frames: values the callee pushed are dropped too.
        f = Asm().LOAD_CONST(1).LOAD_CONST(2).LOAD_CONST("f").THROW()
        a = Asm().fn("f", [], f).LOAD_CONST("kept").SETUP_TRY("c").LOAD_CONST(9).call("f")
        a.label("c").DEFINE_NAME("top").print_name("top").print_name("e")
        self.ok(run(a), "kept\nf\n")
        # A for-loop around the try block keeps its iterator.
        a = Asm()
        for x in (1, 2, 3):
            a.LOAD_CONST(x)
        a.MAKE_LIST(3).MAKE_ITER()
        a.label("loop").FOR_ITER("done").DEFINE_NAME("x")
        a.SETUP_TRY("c").LOAD_NAME("x").LOAD_CONST(2).BINARY_OP("==").JUMP_IF_FALSE("fine")
        a.LOAD_CONST("two").THROW()
        a.label("fine").print_name("x").END_TRY().JUMP("loop")
        a.label("c").print_name("e").JUMP("loop")
        a.label("done").print("done")
        self.ok(run(a), "1\ntwo\n3\ndone\n")


class PythonApiTest(Case):
    def test_str_and_bytes_run_alike(self):
        a = Asm().print("caf\u00e9").LOAD_CONST("\u00e9 thrown").THROW()
        for as_bytes in (False, True):
            with self.subTest(as_bytes=as_bytes):
                self.uncaught(run(a, as_bytes=as_bytes), "\u00e9 thrown", "caf\u00e9\n")

    def test_argument_errors(self):
        after = r'''
def api():
    class S(str): pass
    class B(bytes): pass
    calls = [
        ("int", lambda: _zorv.run(123)),
        ("bytearray", lambda: _zorv.run(bytearray(b"[]"))),
        ("None to run_trace", lambda: _zorv.run_trace(None)),
        ("keyword", lambda: _zorv.run("[]", base_dir=".")),
        ("keyword to run_trace", lambda: _zorv.run_trace("[]", import_cb=None)),
        ("all by keyword", lambda: _zorv.run(json="[]", base_dir=".", import_cb=None)),
        ("unknown keyword", lambda: _zorv.run("[]", dir=".")),
        ("keyword and position", lambda: _zorv.run("[]", ".", base_dir=".")),
        ("no arguments", lambda: _zorv.run()),
        ("too many", lambda: _zorv.run("[]", ".", None, 1)),
        ("base_dir not str", lambda: _zorv.run("[]", 5)),
        ("not encodable", lambda: _zorv.run("\ud800")),
        ("str subclass", lambda: _zorv.run(S("[]"))),
        ("bytes subclass", lambda: _zorv.run_trace(B(b"[]"), ".", None)),
        ("all three", lambda: _zorv.run("[]", "/nowhere", lambda p, b: None)),
    ]
    out = {}
    for name, f in calls:
        try:
            out[name] = ["returned", repr(f())]
        except Exception as e:
            out[name] = [type(e).__name__, str(e)]
    return out
outcome["api"] = api()
'''
        r = run("[]", after=after)
        api = r.outcome["api"]
        want_type = {
            "int": ("TypeError", "json must be str or bytes"),
            "bytearray": ("TypeError", "json must be str or bytes"),
            "None to run_trace": ("TypeError", "json must be str or bytes"),
            "keyword": ("returned", "None"),
            "keyword to run_trace": ("returned", "None"),
            "all by keyword": ("returned", "None"),
            "unknown keyword": ("TypeError", None),
            "keyword and position": ("TypeError", None),
            "no arguments": ("TypeError", None),
            "too many": ("TypeError", None),
            "base_dir not str": ("TypeError", None),
            "not encodable": ("UnicodeEncodeError", None),
            "str subclass": ("returned", "None"),
            "bytes subclass": ("returned", "None"),
            "all three": ("returned", "None"),
        }
        for name, (kind, message) in want_type.items():
            with self.subTest(name):
                self.assertEqual(api[name][0], kind, api[name])
                if message is not None:
                    self.assertEqual(api[name][1], message)
        self.assertIn("keyword", api["unknown keyword"][1])

    def test_uncaught_throw_messages(self):
        s200 = ["a" * 200, "b" * 200, "c" * 200]
        long_list = Asm()
        for s in s200:
            long_list.LOAD_CONST(s)
        long_list.MAKE_LIST(3).THROW()
        cases = [
            ("string", Asm().LOAD_CONST("oops").THROW(), "oops"),
            ("number", Asm().LOAD_CONST(2.5).THROW(), "2.5"),
            ("dict", Asm().LOAD_CONST("k").LOAD_CONST(True).MAKE_DICT(1).THROW(), '{"k": true}'),
            ("runtime error", Asm().LOAD_CONST(None).LOAD_CONST(1).BINARY_OP("<"),
             "Operator '<' not supported between null and number"),
            ("in a function", Asm().fn("f", [], Asm().LOAD_CONST("from f").THROW()).call("f").POP()
             .print("not reached"), "from f"),
            # Displayed with size 512: the third string does not fit.
            ("long list", long_list, "[%s, %s, ...]" % (s200[0], s200[1])),
            ("long string", Asm().LOAD_CONST("x" * 1000).THROW(), "x" * 511),
        ]
        for (name, _, text), r in zip(cases, run_each([c[1] for c in cases])):
            with self.subTest(name):
                self.uncaught(r, text)

    def test_uncaught_throw_carries_its_location(self):
        f = Asm().LINE(7).LOAD_CONST(1).LOAD_CONST(0).BINARY_OP("/")
        a = Asm().LINE(2).fn("f", [], f).LINE(3).call("f").POP()
        r = run(a)
        self.uncaught(r, "Division by zero")
        self.assertEqual(r.outcome["line"], 7)
        self.assertEqual(r.outcome["module"], None)
        self.assertEqual(r.outcome["traceback"], [["<main>", None, 3], ["f", None, 7]])

    def test_callback_slots_are_cleared_after_each_run(self):
        # The first run imports through the callback; the second has none,
        # so the callback is not asked again and the module is not found.
        importer = Asm().IMPORT("m", "m").print("imported")
        after = r'''
try:
    _zorv.run(json.dumps([{"op": "IMPORT", "arg": {"path": "m_missing_everywhere", "alias": None}}]))
    outcome["second"] = None
except RuntimeError as e:
    outcome["second"] = str(e)
'''
        r = run(importer, callback="import json\ndef cb(path, base_dir):\n    calls.append(path)\n    return '[]'\n",
                after=after)
        self.ok(r, "imported\n")
        self.assertEqual(r.outcome["calls"], ["m.vesk"])
        self.assertEqual(r.outcome["second"], "[Uncaught throw] Cannot find module 'm_missing_everywhere'")

    def test_overlapping_runs_are_refused_and_the_running_one_is_untouched(self):
        # The callback starts runs of its own, and one from another thread
        # (which runs while the callback waits for it); each runs on an
        # engine of its own. The outer run then goes on and imports the
        # module, its own state untouched.
        callback = r'''
import threading
def attempt(f):
    try:
        f()
        return "ran"
    except RuntimeError as e:
        return str(e)
def cb(path, base_dir):
    if path != "m.vesk":
        calls.append(path)
        return modules[path]
    calls.append(attempt(lambda: _zorv.run('[{"op": "LOAD_CONST", "arg": {"k": "s", "v": "inner"}}, {"op": "THROW"}]')))
    calls.append(attempt(lambda: _zorv.run_trace("[]")))
    box = []
    t = threading.Thread(target=lambda: box.append(attempt(lambda: _zorv.run("[]"))))
    t.start()
    t.join()
    calls.append(box[0])
    return modules[path]
'''
        module = Asm().LOAD_CONST("from module").DEFINE_NAME("value")
        a = Asm().print("before").LOAD_CONST("local").DEFINE_NAME("mine")
        a.IMPORT("m", "m").print_name("mine")
        a.LOAD_NAME("print").LOAD_NAME("m").LOAD_CONST("value").INDEX_GET().CALL(1).POP()
        # The callback is still installed for a later import.
        a.IMPORT("m2", None).print_name("second")
        after = r'''
try:
    _zorv.run('[{"op": "LOAD_CONST", "arg": {"k": "s", "v": "later"}}, {"op": "THROW"}]')
except RuntimeError as e:
    outcome["later"] = str(e)
'''
        modules = {"m.vesk": module.doc(), "m2.vesk": Asm().LOAD_CONST("m2").DEFINE_NAME("second").doc()}
        r = run(a, modules=modules, callback=callback, after=after)
        self.ok(r, "before\nlocal\nfrom module\nm2\n")
        self.assertEqual(r.outcome["calls"], ["[Uncaught throw] inner", "ran", "ran", "m2.vesk"])
        self.assertEqual(r.outcome["later"], "[Uncaught throw] later")

    def test_a_run_is_in_progress_while_python_streams_are_flushed(self):
        # Flushing sys.stdout before the run runs Python code, here a flush
        # that starts a second run in another thread and waits until that
        # run is inside its import callback. Each run has an engine of its
        # own: both finish, and neither sees the other's state.
        callback = r'''
import sys, threading
inside = threading.Event()
go_on = threading.Event()
box = []
def inner_cb(path, base_dir):
    inside.set()
    go_on.wait(10)
    return "[]"
def inner():
    try:
        _zorv.run('[{"op": "IMPORT", "arg": {"path": "m", "alias": null}}]', ".", inner_cb)
        box.append("ran")
    except RuntimeError as e:
        box.append(str(e))
class Out:
    def __init__(self, real):
        self.real = real
        self.thread = None
    def write(self, text):
        return self.real.write(text)
    def flush(self):
        if self.thread is None:
            self.thread = threading.Thread(target=inner)
            self.thread.start()
            while not inside.is_set() and self.thread.is_alive():
                inside.wait(0.01)
        self.real.flush()
sys.stdout = Out(sys.stdout)
cb = None
'''
        after = "go_on.set()\nsys.stdout.thread.join()\noutcome['inner'] = box\n"
        r = run(Asm().print("outer"), callback=callback, after=after)
        self.ok(r, "outer\n")
        self.assertEqual(r.outcome["inner"], ["ran"])

    def test_a_callback_error_is_the_cause_in_its_own_run_only(self):
        # The engines of finished runs serve later ones: a later run's missing
        # module must not be blamed on an earlier run's callback.
        after = r'''
doc = '[{"op": "IMPORT", "arg": {"path": "gone", "alias": null}}]'
def bad(path, base_dir):
    raise ValueError("callback failed")
for key, cb in (("first", bad), ("second", None)):
    try:
        _zorv.run(doc, ".", cb)
    except RuntimeError as e:
        outcome[key] = [str(e), type(e.__cause__).__name__]
'''
        r = run("[]", after=after)
        self.assertEqual(r.outcome["first"], ["[Uncaught throw] Cannot find module 'gone'", "ValueError"])
        self.assertEqual(r.outcome["second"], ["[Uncaught throw] Cannot find module 'gone'", "NoneType"])

    def test_python_and_vesk_output_keep_program_order_through_a_pipe(self):
        before = "import sys\nsys.stdout.write('py out 1\\n')\nsys.stderr.write('py err 1 ')\ncb = None\n"
        after = "import sys\nsys.stdout.write('py out 3\\n')\nsys.stderr.write('py err 3\\n')\n"
        a = Asm().print("vesk out 2").LOAD_NAME("debug").LOAD_CONST("vesk err 2").CALL(1).POP()
        r = run(a, callback=before, after=after)
        self.assertEqual(r.error, None, r)
        self.assertEqual(r.out, "py out 1\nvesk out 2\npy out 3\n")
        self.assertTrue(r.err.startswith("py err 1 "), r)
        self.assertIn("vesk err 2", r.err)
        self.assertTrue(r.err.index("vesk err 2") < r.err.index("py err 3"), r)

    def test_output_of_an_import_callback_stays_in_program_order(self):
        module = Asm().print("vesk out 3").doc()
        callback = ("import sys\n"
                    "def cb(path, base_dir):\n"
                    "    sys.stdout.write('py out 2\\n')\n"
                    "    return %r\n" % module)
        a = Asm().print("vesk out 1").IMPORT("m").print("vesk out 4")
        env = {k: v for k, v in os.environ.items() if k != "PYTHONUNBUFFERED"}
        r = run(a, callback=callback, env=env)
        self.assertEqual(r.error, None, r)
        self.assertEqual(r.out, "vesk out 1\npy out 2\nvesk out 3\nvesk out 4\n")

    def test_flush_writes_out_c_stdio_or_raises_with_the_errno(self):
        # What C code left in stdout's buffer (the engine writes through C
        # stdio) goes out with _zorv.flush(), or the failure is an OSError
        # carrying the errno, which the vesk command reports.
        child = r'''
import ctypes, errno, json, os, sys
sys.path[:0] = json.loads(sys.argv[1])
import _zorv
libc = ctypes.CDLL(None)
libc.fputs(b"buffered\n", ctypes.c_void_p.in_dll(libc, "stdout"))
try:
    result = _zorv.flush()
except OSError as e:
    result = errno.errorcode.get(e.errno, e.errno)
sys.stderr.write(repr(result))
if result is None:
    os.write(1, b"after\n")
'''
        # Unbuffered Python leaves C stdio unbuffered too.
        env = {k: v for k, v in os.environ.items() if k != "PYTHONUNBUFFERED"}
        cases = [("a pipe", subprocess.PIPE, b"buffered\nafter\n", "None"),
                 ("a full disk", "/dev/full", b"", "'ENOSPC'")]
        for name, target, out, result in cases:
            with self.subTest(name):
                stdout = open(target, "wb") if isinstance(target, str) else target
                try:
                    r = subprocess.run([sys.executable, "-c", child, json.dumps(sys.path)], stdout=stdout,
                                       stderr=subprocess.PIPE, env=env, timeout=60)
                finally:
                    if stdout is not target:
                        stdout.close()
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stderr.decode(), result)
                if out:
                    self.assertEqual(r.stdout, out)


if __name__ == "__main__":
    unittest.main()
