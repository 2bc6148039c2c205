"""Classes, instances, attributes and method calls, with the string and list
methods reached through them, run end to end on bytecode documents."""
import json
import re
import unittest

from asm import Asm, run

try:
    import vesk_lang
except ImportError:  # the compiler is another package; the engine tests need only documents
    vesk_lang = None


class Prog(Asm):
    """An assembler with the shapes these tests repeat."""

    def __init__(self):
        super().__init__()
        self._n = 0

    def fresh(self, stem):
        self._n += 1
        return "%s_%d" % (stem, self._n)

    def doc(self):
        # Bytecode strings decode only the backslash escapes of line feed,
        # carriage return and tab: write other control bytes and non-ASCII raw.
        raw = {"b": "\b", "f": "\f"}

        def unescape(m):
            e = m.group(1)
            return m.group(0) if e == "\\" else raw.get(e) or chr(int(e[1:], 16))
        text = json.dumps(self.build(), ensure_ascii=False)
        return re.sub(r"\\(\\|[bf]|u00[01][0-9a-f])", unescape, text)

    def catching(self, emit, report=True):
        """Runs emit(self) under a handler that prints the caught value; prints
        "no error" (unless report is false) when nothing was thrown. emit leaves
        the stack as it found it."""
        catch, done = self.fresh("catch"), self.fresh("done")
        self.SETUP_TRY(catch, "err")
        emit(self)
        self.END_TRY()
        if report:
            self.print("no error")
        self.JUMP(done)
        self.label(catch).print_name("err")
        return self.label(done)

    def out(self, emit):
        """Prints the display text of the value emit(self) pushes."""
        self.LOAD_NAME("print")
        emit(self)
        return self.CALL(1).POP()

    def show(self, emit):
        """Prints the JSON text of the value emit(self) pushes."""
        self.LOAD_NAME("print").LOAD_NAME("__json_stringify__")
        emit(self)
        return self.CALL(1).CALL(1).POP()

    def consts(self, values):
        for v in values:
            self.LOAD_CONST(v)
        return self

    def new(self, cls, *args):
        """Pushes an instance of the class bound to cls."""
        return self.LOAD_NAME(cls).consts(args).CALL(len(args))

    def super_call(self, method, *args):
        """Calls method on "super" with constant arguments, dropping the result."""
        return self.LOAD_NAME("super").consts(args).METHOD_CALL(method, len(args)).POP()

    def send(self, name, method, *args):
        """Pushes the result of a method call on the value bound to name."""
        return self.LOAD_NAME(name).consts(args).METHOD_CALL(method, len(args))


def returns(value):
    return Asm().LOAD_CONST(value).RETURN()


def prints(*texts):
    body = Asm()
    for t in texts:
        body.print(t)
    return body


class EngineCase(unittest.TestCase):
    def lines(self, prog, **kw):
        r = run(prog, **kw)
        self.assertEqual((r.status, r.error), (0, None), r.err)
        return r.out.splitlines()

    def expect(self, prog, expected, **kw):
        self.assertEqual(self.lines(prog, **kw), expected)

    def expect_table(self, build, cases, prog=None):
        """Runs one program (prog, with its setup, or a new one) with one
        output line per case; each line is compared in its own subTest.
        build(prog, case) emits the case."""
        p = prog or Prog()
        for case in cases:
            build(p, case)
        got = self.lines(p)
        self.assertEqual(len(got), len(cases), got)
        for case, line in zip(cases, got):
            with self.subTest(case=tuple(x for x in case[:-1] if not callable(x))):
                self.assertEqual(line, case[-1])


def no_super_global(p):
    """Binds a global "super" (and "self"), so a read of a name the activation
    does not bind shows the global instead of ending the process."""
    return p.LOAD_CONST("no super").DEFINE_NAME("super").LOAD_CONST("no self").DEFINE_NAME("self")


class ClassLookupTest(EngineCase):
    def test_override_and_parent_method(self):
        p = Prog()
        p.MAKE_CLASS("A", None, {"who": ([], returns("A.who")), "base": ([], returns("A.base"))}).DEFINE_NAME("A")
        p.MAKE_CLASS("B", "A", {"who": ([], returns("B.who")), "twice": ([], returns("first")),
                                "twice_": ([], returns("second"))}).DEFINE_NAME("B")
        p.new("B").DEFINE_NAME("b").new("A").DEFINE_NAME("a")
        for recv, m in [("b", "who"), ("a", "who"), ("b", "base"), ("b", "twice")]:
            p.out(lambda p: p.send(recv, m))
        # A name defined twice in one class keeps the later definition.
        doc = p.doc().replace('"twice_"', '"twice"')
        self.expect(doc, ["B.who", "A.who", "A.base", "second"])

    def test_grandparent_method_found_by_every_later_lookup(self):
        p = Prog()
        p.MAKE_CLASS("A", None, {"m": ([], returns("A.m"))}).DEFINE_NAME("A")
        p.MAKE_CLASS("B", "A", {"other": ([], returns("B.other"))}).DEFINE_NAME("B")
        p.MAKE_CLASS("C", "B", {}).DEFINE_NAME("C")
        p.new("C").DEFINE_NAME("c").new("B").DEFINE_NAME("b").new("A").DEFINE_NAME("a")
        # One call site executed three times, then other sites and classes.
        p.LOAD_CONST(3).DEFINE_NAME("i")
        p.label("loop").LOAD_NAME("i").JUMP_IF_FALSE("end")
        p.out(lambda p: p.send("c", "m"))
        p.LOAD_NAME("i").LOAD_CONST(1).BINARY_OP("-").STORE_NAME("i").JUMP("loop")
        p.label("end")
        for recv in ["a", "b", "c"]:
            p.out(lambda p: p.send(recv, "m"))
        p.out(lambda p: p.LOAD_NAME("c").GET_ATTR("m"))
        # A subclass made after the lookups overrides; the old chain is unchanged.
        p.MAKE_CLASS("D", "C", {"m": ([], returns("D.m"))}).DEFINE_NAME("D")
        p.out(lambda p: p.new("D").METHOD_CALL("m", 0))
        p.out(lambda p: p.send("c", "m"))
        self.expect(p, ["A.m"] * 6 + ["<fn m>", "D.m", "A.m"])

    def test_one_call_site_over_many_classes(self):
        # 80 classes define "id", each with a subclass that inherits it; one
        # METHOD_CALL instruction sees them all, twice, so cache slots collide.
        p = Prog()
        n = 80
        for i in range(n):
            p.MAKE_CLASS("K%d" % i, None, {"id": ([], returns(i))}).DEFINE_NAME("K%d" % i)
            p.MAKE_CLASS("S%d" % i, "K%d" % i, {"pad": ([], returns(0))}).DEFINE_NAME("S%d" % i)
        for i in range(n):
            p.new("K%d" % i).new("S%d" % i)
        p.MAKE_LIST(2 * n).DEFINE_NAME("objs")
        p.MAKE_LIST(0).DEFINE_NAME("ids")
        for _ in range(2):
            p.LOAD_NAME("objs").MAKE_ITER()
            top, end = p.fresh("top"), p.fresh("end")
            p.label(top).FOR_ITER(end).DEFINE_NAME("o")
            p.LOAD_NAME("ids").LOAD_NAME("o").METHOD_CALL("id", 0).METHOD_CALL("push", 1).POP()
            p.JUMP(top).label(end)
        p.out(lambda p: p.send("ids", "join", ","))
        expected = ",".join(str(i) for _ in range(2) for i in range(n) for _k in range(2))
        self.expect(p, [expected])

    def test_later_run_in_the_same_process_uses_its_own_classes(self):
        def program(tag):
            p = Prog()
            p.MAKE_CLASS("K", None, {"m": ([], returns(tag))}).DEFINE_NAME("K")
            p.MAKE_CLASS("L", "K", {}).DEFINE_NAME("L")
            p.out(lambda p: p.new("K").METHOD_CALL("m", 0))
            p.out(lambda p: p.new("L").METHOD_CALL("m", 0))
            return p.doc()
        after = "import sys\nsys.stdout.flush()\n_zorv.run(%r)\n" % program("second run")
        self.expect(program("first run"), ["first run"] * 2 + ["second run"] * 2, after=after)

    def test_parent_is_resolved_when_the_class_is_made(self):
        p = Prog()
        p.MAKE_CLASS("A", None, {"m": ([], returns("old A"))}).DEFINE_NAME("A")
        p.MAKE_CLASS("B", "A", {}).DEFINE_NAME("B")
        p.MAKE_CLASS("A", None, {"m": ([], returns("new A"))}).STORE_NAME("A")
        p.out(lambda p: p.new("B").METHOD_CALL("m", 0))
        p.out(lambda p: p.new("A").METHOD_CALL("m", 0))
        self.expect(p, ["old A", "new A"])

    def test_class_definition_run_twice_gives_distinct_classes(self):
        make = Asm().MAKE_CLASS("K", None, {"tag": ([], Asm().LOAD_NAME("t").RETURN())}).RETURN()
        p = Prog().fn("make", ["t"], make)
        p.call("make", "one").DEFINE_NAME("k1").call("make", "two").DEFINE_NAME("k2")
        p.out(lambda p: p.LOAD_NAME("k1").LOAD_NAME("k2").BINARY_OP("=="))
        p.out(lambda p: p.LOAD_NAME("k1").LOAD_NAME("k1").BINARY_OP("=="))
        p.out(lambda p: p.LOAD_NAME("k1"))
        p.out(lambda p: p.new("k1").METHOD_CALL("tag", 0))
        p.out(lambda p: p.new("k2").METHOD_CALL("tag", 0))
        p.out(lambda p: p.new("k1").METHOD_CALL("tag", 0))
        self.expect(p, ["false", "true", "<class K>", "one", "two", "one"])

    def test_parent_that_is_not_a_class(self):
        p = Prog()
        p.MAKE_CLASS("A", None, {}).DEFINE_NAME("A")
        parents = [("num", lambda p: p.LOAD_CONST(5)), ("text", lambda p: p.LOAD_CONST("A")),
                   ("inst", lambda p: p.new("A")), ("func", lambda p: p.MAKE_FUNCTION("f", [], Asm())),
                   ("nothing", lambda p: p.LOAD_CONST(None))]
        for name, emit in parents:
            emit(p)
            p.DEFINE_NAME(name)
            p.catching(lambda p: p.MAKE_CLASS("B", name, {}).POP())
        self.expect(p, ["'%s' is not a class" % name for name, _ in parents])

    def test_undefined_parent_ends_the_process(self):
        p = Prog().catching(lambda p: p.MAKE_CLASS("B", "Nowhere", {}).POP())
        r = run(p)
        self.assertEqual(r.status, 1)
        self.assertEqual(r.out, "")
        self.assertIn("Undefined variable 'Nowhere'", r.err)


class InstanceTest(EngineCase):
    def point_class(self, p):
        init = Asm().LOAD_NAME("self").LOAD_NAME("x").SET_ATTR("x").POP() \
                    .LOAD_NAME("self").LOAD_NAME("y").SET_ATTR("y").POP()
        move = Asm()
        for field, d in (("x", "dx"), ("y", "dy")):
            move.LOAD_NAME("self").LOAD_NAME("self").GET_ATTR(field).LOAD_NAME(d).BINARY_OP("+") \
                .SET_ATTR(field).POP()
        return p.MAKE_CLASS("Point", None, {"init": (["x", "y"], init), "move": (["dx", "dy"], move)}) \
                .DEFINE_NAME("Point")

    def test_init_and_methods_work_on_self(self):
        p = self.point_class(Prog())
        p.new("Point", 1, 2).DEFINE_NAME("pt")
        p.out(lambda p: p.send("pt", "move", 10, 20))
        p.out(lambda p: p.LOAD_NAME("pt").GET_ATTR("x"))
        p.out(lambda p: p.LOAD_NAME("pt").GET_ATTR("y"))
        # SET_ATTR leaves the assigned value as the value of the assignment.
        p.out(lambda p: p.LOAD_NAME("pt").LOAD_CONST("z value").SET_ATTR("z"))
        p.out(lambda p: p.LOAD_NAME("pt").GET_ATTR("z"))
        p.out(lambda p: p.LOAD_NAME("pt"))
        self.expect(p, ["null", "11", "22", "z value", "z value", "<instance of Point>"])

    def test_init_found_in_an_ancestor(self):
        # Only A defines init; it runs for a C instance, and its "super"
        # starts at B, the parent of C, not above A.
        init = Prog().LOAD_NAME("self").LOAD_NAME("x").SET_ATTR("x").POP() \
            .out(lambda p: p.LOAD_NAME("self")) \
            .out(lambda p: p.LOAD_NAME("super").METHOD_CALL("who", 0))
        p = no_super_global(Prog())
        p.MAKE_CLASS("A", None, {"init": (["x"], init), "who": ([], returns("A.who"))}).DEFINE_NAME("A")
        p.MAKE_CLASS("B", "A", {"who": ([], returns("B.who"))}).DEFINE_NAME("B")
        p.MAKE_CLASS("C", "B", {}).DEFINE_NAME("C")
        p.new("C", 7).DEFINE_NAME("c")
        p.out(lambda p: p.LOAD_NAME("c").GET_ATTR("x"))
        p.new("B", 8).POP()
        p.catching(lambda p: p.new("C").POP())
        p.catching(lambda p: p.new("C", 1, 2).POP())
        self.expect(p, ["<instance of C>", "B.who", "7",
                        "<instance of B>", "A.who",
                        "C.init() expects 1 args, got 0", "C.init() expects 1 args, got 2"])

    def test_class_without_init_takes_any_arguments(self):
        p = Prog()
        p.MAKE_CLASS("E", None, {"m": ([], returns("m"))}).DEFINE_NAME("E")
        for args in [(), (1,), (1, "two", None)]:
            p.out(lambda p: p.new("E", *args))
        p.new("E").DEFINE_NAME("e1").new("E").DEFINE_NAME("e2")
        p.out(lambda p: p.LOAD_NAME("e1").LOAD_NAME("e2").BINARY_OP("=="))
        p.out(lambda p: p.LOAD_NAME("e1").LOAD_NAME("e1").BINARY_OP("=="))
        p.catching(lambda p: p.LOAD_NAME("e1").GET_ATTR("x").POP())
        self.expect(p, ["<instance of E>"] * 3 + ["false", "true", "'E' has no attribute 'x'"])

    def test_init_result_is_the_instance(self):
        # A RETURN value of init is dropped.
        p = Prog()
        p.MAKE_CLASS("R", None, {"init": (["v"], returns(42))}).DEFINE_NAME("R")
        p.out(lambda p: p.new("R", 1))
        p.catching(lambda p: p.new("R").POP())
        self.expect(p, ["<instance of R>", "R.init() expects 1 args, got 0"])

    def test_parameters_named_self_or_super_replace_those_bindings(self):
        p = Prog()
        p.MAKE_CLASS("A", None, {"who": ([], returns("A.who"))}).DEFINE_NAME("A")
        p.MAKE_CLASS("B", "A", {
            "init": (["super"], Asm().LOAD_NAME("super").STORE_NAME("seen")),
            "me": (["self"], Asm().LOAD_NAME("self").RETURN()),
            "sup": (["super"], Asm().LOAD_NAME("super").RETURN()),
        }).DEFINE_NAME("B")
        p.LOAD_CONST(None).DEFINE_NAME("seen")
        p.new("B", "given super").DEFINE_NAME("b")
        p.out(lambda p: p.LOAD_NAME("seen"))
        p.out(lambda p: p.send("b", "me", "given self"))
        p.out(lambda p: p.send("b", "sup", "given super"))
        self.expect(p, ["given super", "given self", "given super"])

    def test_init_that_throws(self):
        init = Asm().LOAD_NAME("self").LOAD_CONST(1).SET_ATTR("x").POP() \
                    .LOAD_NAME("self").STORE_NAME("saved").LOAD_CONST("boom").THROW()
        p = Prog().LOAD_CONST(None).DEFINE_NAME("saved")
        p.MAKE_CLASS("T", None, {"init": ([], init)}).DEFINE_NAME("T")
        p.catching(lambda p: p.new("T").POP())
        p.out(lambda p: p.LOAD_NAME("saved").GET_ATTR("x"))
        self.expect(p, ["boom", "1"])
        r = run(Prog().LOAD_CONST(None).DEFINE_NAME("saved")
                .MAKE_CLASS("T", None, {"init": ([], init)}).DEFINE_NAME("T").new("T").POP().print("after"))
        self.assertEqual((r.status, r.error, r.out), (0, "[Uncaught throw] boom", ""))


class AttributeTest(EngineCase):
    def test_fields_shadow_methods_for_get_attr_only(self):
        p = no_super_global(Prog())
        p.MAKE_CLASS("V", None, {"v": ([], returns("method v")), "plain": ([], returns("plain result")),
                                 "me": ([], Asm().LOAD_NAME("self").RETURN())}).DEFINE_NAME("V")
        p.new("V").DEFINE_NAME("o")
        p.out(lambda p: p.LOAD_NAME("o").GET_ATTR("v"))
        p.LOAD_NAME("o").LOAD_CONST("field v").SET_ATTR("v").POP()
        p.out(lambda p: p.LOAD_NAME("o").GET_ATTR("v"))
        p.out(lambda p: p.send("o", "v"))
        # A method read as an attribute is a plain function: no "self" bound.
        p.out(lambda p: p.LOAD_NAME("o").GET_ATTR("plain").CALL(0))
        p.out(lambda p: p.LOAD_NAME("o").GET_ATTR("me").CALL(0))
        p.catching(lambda p: p.LOAD_NAME("o").GET_ATTR("plain").LOAD_CONST(1).CALL(1).POP())
        # A field holding a function is not a method.
        p.LOAD_NAME("o").MAKE_FUNCTION("f", [], returns("f ran")).SET_ATTR("f").POP()
        p.out(lambda p: p.LOAD_NAME("o").GET_ATTR("f").CALL(0))
        p.catching(lambda p: p.send("o", "f").POP())
        p.catching(lambda p: p.LOAD_NAME("o").GET_ATTR("nope").POP())
        self.expect(p, ["<fn v>", "field v", "method v", "plain result", "no self",
                        "plain() expects 0 args, got 1", "f ran", "'V' has no method 'f'",
                        "'V' has no attribute 'nope'"])

    def test_get_attr_through_super(self):
        peek = Prog().out(lambda p: p.LOAD_NAME("super").GET_ATTR("m")) \
            .out(lambda p: p.LOAD_NAME("super").GET_ATTR("m").CALL(0)) \
            .catching(lambda p: p.LOAD_NAME("super").GET_ATTR("zz").POP())
        p = Prog()
        p.MAKE_CLASS("A", None, {"m": ([], returns("A.m"))}).DEFINE_NAME("A")
        p.MAKE_CLASS("B", "A", {"m": ([], returns("B.m")), "peek": ([], peek)}).DEFINE_NAME("B")
        p.new("B").METHOD_CALL("peek", 0).POP()
        self.expect(p, ["<fn m>", "A.m", "super has no attribute 'zz'"])

    def test_get_attr_on_dicts_and_modules(self):
        module = Prog().LOAD_CONST(99).DEFINE_NAME("answer").fn("f", ["x"], Asm().LOAD_NAME("x").RETURN()).doc()
        p = Prog().IMPORT("lib", "lib")
        p.LOAD_CONST("k").LOAD_CONST(1).MAKE_DICT(1).DEFINE_NAME("d")
        p.out(lambda p: p.LOAD_NAME("d").GET_ATTR("k"))
        p.out(lambda p: p.LOAD_NAME("lib").GET_ATTR("answer"))
        p.catching(lambda p: p.LOAD_NAME("d").GET_ATTR("zz").POP())
        p.catching(lambda p: p.LOAD_NAME("lib").GET_ATTR("zz").POP())
        self.expect(p, ["1", "99", "Key 'zz' not found in dict", "Key 'zz' not found in dict"],
                    modules={"lib.vesk": module})

    def test_get_attr_type_names(self):
        cases = [
            ("null", lambda p: p.LOAD_CONST(None)),
            ("bool", lambda p: p.LOAD_CONST(True)),
            ("number", lambda p: p.LOAD_CONST(1.5)),
            ("list", lambda p: p.MAKE_LIST(0)),
            ("function", lambda p: p.MAKE_FUNCTION("f", [], Asm())),
            ("class", lambda p: p.MAKE_CLASS("K", None, {"len": ([], returns(1))})),
            ("builtin", lambda p: p.LOAD_NAME("print")),
            ("unknown", lambda p: p.MAKE_LIST(0).MAKE_ITER()),
        ]
        self.expect_table(
            lambda p, c: p.catching(lambda p: c[1](p).GET_ATTR("len").POP()),
            [(name, emit, "Cannot get attribute 'len' on %s" % name) for name, emit in cases])

    def test_set_attr_only_on_instances(self):
        cases = [
            ("dict", lambda p: p.MAKE_DICT(0)),
            ("list", lambda p: p.MAKE_LIST(0)),
            ("string", lambda p: p.LOAD_CONST("s")),
            ("number", lambda p: p.LOAD_CONST(3)),
            ("null", lambda p: p.LOAD_CONST(None)),
            ("class", lambda p: p.MAKE_CLASS("K", None, {})),
        ]
        self.expect_table(
            lambda p, c: p.catching(lambda p: c[1](p).LOAD_CONST(1).SET_ATTR("a").POP()),
            [(name, emit, "Can only set attributes on instances") for name, emit in cases])

    def test_string_attributes_are_zero_argument_methods(self):
        cases = [("len", "h\u00e9llo", "6"), ("upper", "ab1\u00e9", "AB1\u00e9"), ("lower", "AbC", "abc"),
                 ("trim", " \t x y \r\n", "x y"), ("contains", "abc", "String has no method 'contains'"),
                 ("index", "abc", "String has no method 'index'"), ("nope", "abc", "String has no method 'nope'")]
        self.expect_table(
            lambda p, c: p.catching(lambda p: p.out(lambda p: p.LOAD_CONST(c[1]).GET_ATTR(c[0])), report=False),
            [(name, text, expected) for name, text, expected in cases])


class MethodCallTest(EngineCase):
    def test_super_chain_where_every_class_defines_the_method(self):
        def greet(name, calls_super):
            body = Prog().print(name).out(lambda p: p.LOAD_NAME("self")).out(lambda p: p.LOAD_NAME("super"))
            if calls_super:
                body.super_call("greet")
            return ([], body)
        p = no_super_global(Prog())
        p.MAKE_CLASS("A", None, {"greet": greet("A.greet", False)}).DEFINE_NAME("A")
        p.MAKE_CLASS("B", "A", {"greet": greet("B.greet", True)}).DEFINE_NAME("B")
        p.MAKE_CLASS("C", "B", {"greet": greet("C.greet", True)}).DEFINE_NAME("C")
        p.new("C").METHOD_CALL("greet", 0).POP()
        # "<?>" is the display of a super reference; A's activation binds
        # none, so its "super" is the global.
        self.expect(p, ["C.greet", "<instance of C>", "<?>",
                        "B.greet", "<instance of C>", "<?>",
                        "A.greet", "<instance of C>", "no super"])

    def test_inherited_method_super_call_runs_it_a_second_time(self):
        b_greet = Prog().print("B.greet").out(lambda p: p.LOAD_NAME("super")).super_call("greet")
        a_greet = Prog().print("A.greet").out(lambda p: p.LOAD_NAME("super"))
        p = no_super_global(Prog())
        p.MAKE_CLASS("A", None, {"greet": ([], a_greet)}).DEFINE_NAME("A")
        p.MAKE_CLASS("B", "A", {"greet": ([], b_greet)}).DEFINE_NAME("B")
        p.MAKE_CLASS("C", "B", {}).DEFINE_NAME("C")
        p.new("C").METHOD_CALL("greet", 0).POP()
        p.print("-- on a B")
        p.new("B").METHOD_CALL("greet", 0).POP()
        self.expect(p, ["B.greet", "<?>", "B.greet", "<?>", "A.greet", "no super",
                        "-- on a B", "B.greet", "<?>", "A.greet", "no super"])

    def arity_classes(self, p):
        # A defines m(a); B overrides nothing but k; C(B) calls through super.
        p.MAKE_CLASS("A", None, {"init": (["x"], Asm()), "m": (["a"], Asm().LOAD_NAME("a").RETURN())})
        p.DEFINE_NAME("A")
        p.MAKE_CLASS("B", "A", {"k": ([], Prog().super_call("m"))}).DEFINE_NAME("B")
        p.MAKE_CLASS("C", "B", {"via_super": ([], Prog().super_call("m", 1, 2)),
                                "via_super_k": ([], Prog().super_call("k")),
                                "own": (["p", "q"], Asm())}).DEFINE_NAME("C")
        p.new("C", 0).DEFINE_NAME("c")
        return p

    def test_arity_messages_name_the_right_class(self):
        cases = [
            ("init inherited from A", lambda p: p.new("C"), "C.init() expects 1 args, got 0"),
            ("own method", lambda p: p.send("c", "own", 1), "C.own() expects 2 args, got 1"),
            ("method inherited from A", lambda p: p.send("c", "m", 1, 2), "C.m() expects 1 args, got 2"),
            ("through super of C", lambda p: p.send("c", "via_super"), "B.m() expects 1 args, got 2"),
            ("through super of super", lambda p: p.send("c", "via_super_k"), "A.m() expects 1 args, got 0"),
            ("on a B", lambda p: p.new("B", 0).METHOD_CALL("m", 0), "B.m() expects 1 args, got 0"),
            ("dict function", lambda p: p.LOAD_CONST("f").MAKE_FUNCTION("f", ["x"], Asm()).MAKE_DICT(1)
             .METHOD_CALL("f", 0), "f() expects 1 args, got 0"),
        ]
        p = self.arity_classes(Prog())
        for _name, emit, _msg in cases:
            p.catching(lambda p: emit(p).POP())
        p.out(lambda p: p.send("c", "m", "right count"))
        got = self.lines(p)
        for (name, _emit, msg), line in zip(cases, got):
            with self.subTest(name):
                self.assertEqual(line, msg)
        self.assertEqual(got[len(cases):], ["right count"])

    def test_missing_methods(self):
        p = Prog().IMPORT("lib", "lib")
        p.MAKE_CLASS("A", None, {"m": ([], returns(1))}).DEFINE_NAME("A")
        p.MAKE_CLASS("B", "A", {"ask": ([], Prog().super_call("zz"))}).DEFINE_NAME("B")
        p.new("B").DEFINE_NAME("b")
        p.LOAD_NAME("b").LOAD_CONST(5).SET_ATTR("zz").POP()
        p.LOAD_CONST("n").LOAD_CONST(5).MAKE_DICT(1).DEFINE_NAME("d")
        cases = [
            (lambda p: p.send("b", "zz"), "'B' has no method 'zz'"),
            (lambda p: p.send("b", "ask"), "super has no method 'zz'"),
            (lambda p: p.send("d", "zz"), "Module has no function 'zz'"),
            (lambda p: p.send("lib", "zz"), "Module has no function 'zz'"),
            (lambda p: p.send("d", "n"), "Value is not callable (type: number)"),
        ]
        for emit, _ in cases:
            p.catching(lambda p: emit(p).POP())
        self.expect(p, [msg for _, msg in cases], modules={"lib.vesk": Prog().doc()})

    def test_method_call_type_names(self):
        cases = [
            ("null", lambda p: p.LOAD_CONST(None)),
            ("bool", lambda p: p.LOAD_CONST(False)),
            ("number", lambda p: p.LOAD_CONST(2)),
            ("function", lambda p: p.MAKE_FUNCTION("len", [], Asm())),
            ("class", lambda p: p.MAKE_CLASS("K", None, {"len": ([], returns(1))})),
            ("builtin", lambda p: p.LOAD_NAME("len")),
            ("unknown", lambda p: p.LOAD_CONST("abc").MAKE_ITER()),
        ]
        self.expect_table(
            lambda p, c: p.catching(lambda p: c[1](p).METHOD_CALL("len", 0).POP()),
            [(name, emit, "Cannot call method on %s" % name) for name, emit in cases])

    def test_functions_stored_in_dicts_and_modules(self):
        module = Prog().fn("twice", ["x"], Asm().LOAD_NAME("x").LOAD_NAME("x").BINARY_OP("+").RETURN()).doc()
        p = no_super_global(Prog()).IMPORT("lib", "m")
        p.MAKE_CLASS("K", None, {"init": (["v"], Asm().LOAD_NAME("self").LOAD_NAME("v").SET_ATTR("v").POP())})
        p.DEFINE_NAME("K")
        p.LOAD_CONST("who").MAKE_FUNCTION("who", [], Asm().LOAD_NAME("self").RETURN())
        p.LOAD_CONST("cls").LOAD_NAME("K")
        p.LOAD_CONST("str").LOAD_NAME("str")
        p.MAKE_DICT(3).DEFINE_NAME("d")
        p.out(lambda p: p.send("m", "twice", 21))
        p.out(lambda p: p.send("d", "who"))
        p.out(lambda p: p.send("d", "cls", "made").GET_ATTR("v"))
        p.out(lambda p: p.send("d", "str", 12))
        self.expect(p, ["42", "no self", "made", "12"], modules={"lib.vesk": module})

    def test_result_replaces_receiver_and_arguments(self):
        p = Prog()
        p.MAKE_CLASS("A", None, {"add": (["a", "b"], Asm().LOAD_NAME("a").LOAD_NAME("b").BINARY_OP("+").RETURN())})
        p.DEFINE_NAME("A")
        p.MAKE_CLASS("B", "A", {"sup": (["a", "b"], Asm().LOAD_NAME("super").LOAD_NAME("a").LOAD_NAME("b")
                                        .METHOD_CALL("add", 2).RETURN())}).DEFINE_NAME("B")
        p.LOAD_CONST("f").MAKE_FUNCTION("f", ["a", "b"], Asm().LOAD_NAME("b").RETURN()).MAKE_DICT(1)
        p.DEFINE_NAME("d")
        cases = [
            ("instance", lambda p: p.new("B").consts([1, 2]).METHOD_CALL("add", 2), "[below, 3]"),
            ("super", lambda p: p.new("B").consts([3, 4]).METHOD_CALL("sup", 2), "[below, 7]"),
            ("string", lambda p: p.consts(["a-b", "-", "+"]).METHOD_CALL("replace", 2), "[below, a+b]"),
            ("list", lambda p: p.MAKE_LIST(0).consts([1]).METHOD_CALL("push", 1), "[below, null]"),
            ("dict", lambda p: p.LOAD_NAME("d").consts([1, 2]).METHOD_CALL("f", 2), "[below, 2]"),
            ("class", lambda p: p.LOAD_CONST("k").MAKE_CLASS("K", None, {}).MAKE_DICT(1)
             .consts([1, 2, 3]).METHOD_CALL("k", 3), "[below, <instance of K>]"),
        ]
        self.expect_table(lambda p, c: p.out(lambda p: c[1](p.LOAD_CONST("below")).MAKE_LIST(2)), cases, p)

    def test_malformed_operands_raise_instead_of_reading_past(self):
        p = Prog().MAKE_CLASS("A", None, {}).DEFINE_NAME("A")
        p.catching(lambda p: p.new("A").METHOD_CALL("m", 3).POP())
        p.catching(lambda p: p.new("A").METHOD_CALL("m", -1).POP())
        p.catching(lambda p: p.new("A").emit("METHOD_CALL", {"argc": 0}).POP())
        p.catching(lambda p: p.new("A").emit("GET_ATTR").POP())
        p.catching(lambda p: p.emit("MAKE_CLASS").POP())
        got = self.lines(p)
        self.assertEqual(len(got), 5, got)
        self.assertEqual(got[2:4], ["'A' has no method ''", "'A' has no attribute ''"])
        for line in got:
            self.assertNotEqual(line, "no error")


class StringMethodTest(EngineCase):
    def test_results(self):
        cases = [
            ("ab1\u00e9Z", "upper", [], "AB1\u00e9Z"),
            ("AB1\u00c9z", "lower", [], "ab1\u00c9z"),
            ("x", "upper", [1, 2], "X"),
            (" \t\r\n in ner \n\r\t ", "trim", [], "in ner"),
            (" \t\n\r", "trim", [], ""),
            ("\x0bv ", "trim", [], "\x0bv"),
            ("\tv\x0c\n", "trim", [], "v\x0c"),
            ("\u00e9\u00e9", "len", [], 4),
            ("", "len", ["ignored"], 0),
            ("hello", "contains", ["ell"], True),
            ("hello", "contains", ["Ell"], False),
            ("hello", "contains", [""], True),
            ("hello", "starts_with", ["he"], True),
            ("hello", "starts_with", ["lo"], False),
            ("", "starts_with", [""], True),
            ("hello", "ends_with", ["llo"], True),
            ("lo", "ends_with", ["hello"], False),
            ("hello", "ends_with", [""], True),
            ("hello", "index", ["l"], 2),
            ("hello", "index", [""], 0),
            ("hello", "index", ["z"], -1),
            ("aaa", "replace", ["aa", "b"], "ba"),
            ("aaaa", "replace", ["aa", "b"], "bb"),
            ("xabyabz", "replace", ["ab", "<>"], "x<>y<>z"),
            ("abc", "replace", ["", "X"], "abc"),
            ("a.b.c", "replace", [".", "--"], "a--b--c"),
            ("xyx", "replace", ["x", ""], "y"),
            ("a,,b", "split", [","], ["a", "", "b"]),
            ("", "split", [","], [""]),
            ("", "split", [""], []),
            ("abc", "split", [""], ["a", "b", "c"]),
            (",a,", "split", [","], ["", "a", ""]),
            ("a::b", "split", ["::"], ["a", "b"]),
        ]
        self.expect_table(
            lambda p, c: p.show(lambda p: p.LOAD_CONST(c[0]).consts(c[2]).METHOD_CALL(c[1], len(c[2]))),
            [c[:3] + (json.dumps(c[3], ensure_ascii=False),) for c in cases])

    def test_receiver_is_unchanged(self):
        p = Prog().LOAD_CONST("Mixed Case").DEFINE_NAME("s")
        p.send("s", "upper").POP().send("s", "replace", "Case", "x").POP()
        p.out(lambda p: p.LOAD_NAME("s"))
        self.expect(p, ["Mixed Case"])

    def test_wrong_arguments_fall_through_to_the_error(self):
        cases = [("contains", []), ("contains", [5]), ("contains", ["a", "b"]), ("starts_with", [None]),
                 ("ends_with", []), ("replace", ["a"]), ("replace", ["a", 1]), ("replace", [1, "a"]),
                 ("split", [1]), ("index", [2]), ("reversed", []), ("Upper", [])]
        self.expect_table(
            lambda p, c: p.catching(lambda p: p.LOAD_CONST("abc").consts(c[1]).METHOD_CALL(c[0], len(c[1])).POP()),
            [(name, args, "String has no method '%s'" % name) for name, args in cases])


class ListMethodTest(EngineCase):
    def test_push_pop_reverse_change_the_list_in_place(self):
        p = Prog().LOAD_CONST(1).LOAD_CONST(2).MAKE_LIST(2).DEFINE_NAME("l")
        p.LOAD_NAME("l").DEFINE_NAME("alias")
        p.out(lambda p: p.send("l", "push", "three"))
        p.out(lambda p: p.send("alias", "len"))
        p.out(lambda p: p.LOAD_NAME("l"))
        # Past the first capacity of 8, earlier elements keep their order.
        for i in range(4, 11):
            p.send("l", "push", i).POP()
        p.out(lambda p: p.LOAD_NAME("alias"))
        p.out(lambda p: p.send("l", "reverse"))
        p.out(lambda p: p.LOAD_NAME("alias"))
        p.out(lambda p: p.send("l", "pop"))
        p.out(lambda p: p.send("alias", "pop", "ignored"))
        p.out(lambda p: p.LOAD_NAME("l"))
        p.out(lambda p: p.send("l", "len", 1, 2))
        self.expect(p, ["null", "3", "[1, 2, three]", "[1, 2, three, 4, 5, 6, 7, 8, 9, 10]", "null",
                        "[10, 9, 8, 7, 6, 5, 4, three, 2, 1]", "1", "2", "[10, 9, 8, 7, 6, 5, 4, three]", "8"])

    def test_reverse_and_pop_edges(self):
        cases = [([], "[]"), ([1], "[1]"), ([1, 2], "[2, 1]"), ([1, 2, 3], "[3, 2, 1]"),
                 ([1, 2, 3, 4], "[4, 3, 2, 1]")]
        p = Prog()
        for items, _ in cases:
            p.consts(items).MAKE_LIST(len(items)).DEFINE_NAME("r")
            p.send("r", "reverse").POP().out(lambda p: p.LOAD_NAME("r"))
        p.LOAD_CONST("only").MAKE_LIST(1).DEFINE_NAME("one")
        p.out(lambda p: p.send("one", "pop"))
        p.out(lambda p: p.LOAD_NAME("one"))
        p.catching(lambda p: p.send("one", "pop").POP())
        p.out(lambda p: p.LOAD_NAME("one"))
        self.expect(p, [shown for _, shown in cases] + ["only", "[]", "pop from empty list", "[]"])

    def test_contains_uses_value_equality(self):
        p = Prog().MAKE_DICT(0).DEFINE_NAME("d")
        p.MAKE_CLASS("K", None, {}).DEFINE_NAME("K").new("K").DEFINE_NAME("k")
        # The string element is built at run time, so it is a different object.
        p.LOAD_CONST("ab").LOAD_CONST("c").BINARY_OP("+")
        p.LOAD_CONST(1).LOAD_CONST(2).MAKE_LIST(1).MAKE_LIST(2)
        p.LOAD_NAME("d").LOAD_CONST(None).LOAD_CONST(0).LOAD_NAME("k").MAKE_LIST(6).DEFINE_NAME("l")
        cases = [
            ("equal string", lambda p: p.LOAD_CONST("abc"), "true"),
            ("other string", lambda p: p.LOAD_CONST("ab"), "false"),
            ("equal nested list", lambda p: p.LOAD_CONST(1).LOAD_CONST(2).MAKE_LIST(1).MAKE_LIST(2), "true"),
            ("different nested list", lambda p: p.LOAD_CONST(1).LOAD_CONST(3).MAKE_LIST(1).MAKE_LIST(2), "false"),
            ("the same dict", lambda p: p.LOAD_NAME("d"), "true"),
            ("an equal dict", lambda p: p.MAKE_DICT(0), "false"),
            ("null", lambda p: p.LOAD_CONST(None), "true"),
            ("false is not null", lambda p: p.LOAD_CONST(False), "false"),
            ("minus zero", lambda p: p.LOAD_CONST(-0.0), "true"),
            ("the same instance", lambda p: p.LOAD_NAME("k"), "true"),
            ("another instance", lambda p: p.new("K"), "false"),
            ("empty list", lambda p: p.MAKE_LIST(0).LOAD_CONST(None).METHOD_CALL("contains", 1), "false"),
        ]
        self.expect_table(
            lambda p, c: p.out(lambda p: c[1](p.LOAD_NAME("l")).METHOD_CALL("contains", 1))
            if c[0] != "empty list" else p.out(c[1]), cases, p)

    def test_join(self):
        long_text = "x" * 300
        cases = [
            ("mixed", lambda p: p.consts([1, 2.5, "x", None, True]).MAKE_LIST(5), ", ", "1, 2.5, x, null, true"),
            ("empty", lambda p: p.MAKE_LIST(0), ",", ""),
            ("one", lambda p: p.consts(["solo"]).MAKE_LIST(1), ",", "solo"),
            ("empty separator", lambda p: p.consts(["a", "b", 3]).MAKE_LIST(3), "", "ab3"),
            ("nested list keeps its display cap",
             lambda p: p.consts([long_text]).MAKE_LIST(1).LOAD_CONST(1).MAKE_LIST(2), "|",
             "[%s]|1" % ("x" * 255)),
            ("objects", lambda p: p.MAKE_CLASS("K", None, {}).DUP().CALL(0).MAKE_LIST(2), " ",
             "<class K> <instance of K>"),
        ]
        self.expect_table(lambda p, c: p.out(lambda p: c[1](p).LOAD_CONST(c[2]).METHOD_CALL("join", 1)), cases)

    def test_join_renders_each_element_as_str_does(self):
        cases = [
            ("list past the display size", lambda p: p.consts(["z" * 300] * 20).MAKE_LIST(20)),
            ("nested lists", lambda p: p.consts([1, 2, 3]).MAKE_LIST(1).MAKE_LIST(2).MAKE_LIST(2)),
            ("dict", lambda p: p.consts(["k" * 300, "v" * 300, "b", None]).MAKE_DICT(2)),
            ("third", lambda p: p.consts([1, 3]).BINARY_OP("/")),
            ("large number", lambda p: p.LOAD_CONST(1e20)),
            ("minus zero", lambda p: p.LOAD_CONST(-0.0)),
            ("function", lambda p: p.MAKE_FUNCTION("f" * 300, [], Asm())),
            ("null", lambda p: p.LOAD_CONST(None)),
        ]
        self.expect_table(
            lambda p, c: p.out(lambda p: c[1](p).DEFINE_NAME("x").LOAD_NAME("x").MAKE_LIST(1).LOAD_CONST("")
                               .METHOD_CALL("join", 1).LOAD_NAME("str").LOAD_NAME("x").CALL(1).BINARY_OP("==")),
            [c + ("true",) for c in cases])

    def test_join_keeps_every_long_element_whole(self):
        # 300 elements of 100 bytes each, well past 256 elements and 63 bytes.
        items = ["%03d" % i + "y" * 97 for i in range(300)]
        p = Prog()
        p.consts(items).MAKE_LIST(300).DEFINE_NAME("l")
        p.out(lambda p: p.send("l", "join", "; "))
        p.out(lambda p: p.send("l", "join", "; ").METHOD_CALL("len", 0))
        self.expect(p, ["; ".join(items), str(300 * 100 + 299 * 2)])

    def test_wrong_arguments_fall_through_to_the_error(self):
        cases = [("push", []), ("push", [1, 2]), ("contains", []), ("contains", [1, 2]), ("join", []),
                 ("join", [5]), ("join", [",", ","]), ("sort", []), ("Len", [])]
        self.expect_table(
            lambda p, c: p.catching(lambda p: p.LOAD_CONST(1).MAKE_LIST(1).consts(c[1]).METHOD_CALL(c[0], len(c[1]))
                                    .POP()),
            [(name, args, "List has no method '%s'" % name) for name, args in cases])


class DeepCallTest(EngineCase):
    @staticmethod
    def deep_program(depth):
        """down(n) recurses through a method n deep; Node(n) through the class
        call of init; both under a handler, then a shallow call after them."""
        down = Asm().LOAD_NAME("n").JUMP_IF_FALSE("base") \
            .LOAD_NAME("self").LOAD_NAME("n").LOAD_CONST(1).BINARY_OP("-").METHOD_CALL("down", 1) \
            .LOAD_CONST(1).BINARY_OP("+").RETURN() \
            .label("base").LOAD_CONST(0).RETURN()
        up = Asm().LOAD_NAME("super").LOAD_NAME("n").METHOD_CALL("down", 1).RETURN()
        init = Asm().LOAD_NAME("n").JUMP_IF_FALSE("leaf") \
            .LOAD_NAME("self").LOAD_NAME("Node").LOAD_NAME("n").LOAD_CONST(1).BINARY_OP("-").CALL(1) \
            .SET_ATTR("child").POP() \
            .label("leaf").LOAD_NAME("self").LOAD_NAME("n").SET_ATTR("n").POP()
        p = Prog()
        p.MAKE_CLASS("R", None, {"down": (["n"], down)}).DEFINE_NAME("R")
        p.MAKE_CLASS("S", "R", {"up": (["n"], up)}).DEFINE_NAME("S")
        p.MAKE_CLASS("Node", None, {"init": (["n"], init)}).DEFINE_NAME("Node")
        p.catching(lambda p: p.out(lambda p: p.new("S").LOAD_CONST(depth).METHOD_CALL("up", 1)))
        p.catching(lambda p: p.out(lambda p: p.new("Node", depth).GET_ATTR("n")))
        p.out(lambda p: p.new("R").LOAD_CONST(3).METHOD_CALL("down", 1))
        return p

    def test_method_and_class_calls_run_100000_deep(self):
        self.expect(self.deep_program(100000), ["100000", "no error", "100000", "no error", "3"])

    def test_deeper_calls_raise_the_depth_limit(self):
        limit = "Maximum call depth exceeded (limit 200000)"
        self.expect(self.deep_program(250000), [limit, limit, "3"])


SOURCE_PROGRAM = """
class Point {
  fn init(x, y) { self.x = x
    self.y = y }
  fn move(dx, dy) { self.x = self.x + dx
    self.y = self.y + dy }
  fn show() { return str(self.x) + "," + str(self.y) }
}
class Tagged extends Point {
  fn show() { return "tagged " + super.show() }
}
let p = Tagged(1, 2)
p.move(3, 4)
print(p.show())
p.show = "a field"
print(p.show, "/", p.show())
class A { fn greet(log) { log.push("A") } }
class B extends A { fn greet(log) { log.push("B")
  super.greet(log) } }
class C extends B { }
let log = []
C().greet(log)
print(log.join(" "))
let words = "  one two  three ".trim().split(" ")
print(words.len(), words.join("|"), "abc".upper, "a-b-a".replace("a", "x").index("b"))
try { C().nope() } catch (e) { print(e) }
try { C().greet() } catch (e) { print(e) }
"""


@unittest.skipUnless(vesk_lang, "vesk_lang is not importable")
class SourceProgramTest(EngineCase):
    def test_objects_from_vesk_source(self):
        doc = vesk_lang.compile_source(SOURCE_PROGRAM, "objects.vesk")
        self.expect(doc, ["tagged 4,6", "a field / tagged 4,6", "B B A", "4 one|two||three ABC 2",
                          "'C' has no method 'nope'", "C.greet() expects 1 args, got 0"])


if __name__ == "__main__":
    unittest.main()
