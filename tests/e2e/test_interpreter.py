"""The interpreter end to end: operators, list and dict literals, indexing,
iteration, functions and calls (closures, arity, callables, deep recursion)
and malformed operand counts."""
import unittest

from asm import Asm, run

NAN = float("nan")
INF = float("inf")
DEPTH_LIMIT = "Maximum call depth exceeded (limit 200000)"


def push(a, v):
    """Pushes a Python value: lists and dicts become literals, a callable
    emits its own code."""
    if callable(v):
        v(a)
    elif isinstance(v, list):
        for x in v:
            push(a, x)
        a.MAKE_LIST(len(v))
    elif isinstance(v, dict):
        for k, x in v.items():
            push(a, k)
            push(a, x)
        a.MAKE_DICT(len(v))
    else:
        a.LOAD_CONST(v)
    return a


def binop(x, op, y):
    return lambda a: push(push(a, x), y).BINARY_OP(op)


def unop(op, x):
    return lambda a: push(a, x).UNARY_OP(op)


def index(container, key):
    return lambda a: push(push(a, container), key).INDEX_GET()


def set_index(container, key, value):
    return lambda a: push(push(push(a, container), key), value).INDEX_SET()


def reciprocal(emit):
    """pow(value, -1), to tell -0 (-inf) from 0 (inf)."""
    return lambda a: push(a.LOAD_NAME("pow"), emit).LOAD_CONST(-1).CALL(2)


# Values of each kind, for tables over types.
def a_function(a):
    a.MAKE_FUNCTION("f", [], Asm())


def a_class(a):
    a.MAKE_CLASS("C")


def an_instance(a):
    a.MAKE_CLASS("C").CALL(0)


def an_iterator(a):
    a.MAKE_LIST(0).MAKE_ITER()


def a_builtin(a):
    a.LOAD_NAME("print")


def a_super(a):
    # A method of a class with a parent returns its super reference.
    a.MAKE_CLASS("P").DEFINE_NAME("P")
    a.MAKE_CLASS("K", "P", {"sup": ([], Asm().LOAD_NAME("super").RETURN())})
    a.CALL(0).METHOD_CALL("sup", 0)


def a_module(a):
    a.IMPORT("mod", "mod").LOAD_NAME("mod")


MODULE = Asm().LOAD_CONST(7).DEFINE_NAME("value").LOAD_CONST("y").DEFINE_NAME("other")
MODULES = {"mod.vesk": MODULE.doc()}


def evaluate(test, cases, prelude=None, **kw):
    """Runs all cases in one document, after the code of prelude. Each case
    emits code that leaves one value; it is shown as its type and text, or
    as "!" and the message of what it raised. Checks every case against its
    expected line."""
    a = Asm()
    if prelude is not None:
        a.code.extend(prelude.build())
    for i, case in enumerate(cases):
        emit = case[1]
        a.SETUP_TRY("c%d" % i, "err")
        emit(a)
        a.DEFINE_NAME("v").END_TRY()
        a.LOAD_NAME("print").LOAD_NAME("type").LOAD_NAME("v").CALL(1).LOAD_NAME("v").CALL(2).POP()
        a.JUMP("n%d" % i)
        a.label("c%d" % i).LOAD_NAME("print").LOAD_CONST("!").LOAD_NAME("err").CALL(2).POP()
        a.label("n%d" % i)
    r = run(a, modules=MODULES, **kw)
    test.assertEqual((r.status, r.error), (0, None), r)
    lines = r.out.split("\n")
    test.assertEqual(len(lines), len(cases) + 1, r)
    for case, line in zip(cases, lines):
        with test.subTest(case[0]):
            test.assertEqual(line, case[2])


def unsupported(op, a, b):
    return "! Operator '%s' not supported between %s and %s" % (op, a, b)


class OperatorTest(unittest.TestCase):
    def test_arithmetic_and_concatenation(self):
        evaluate(self, [
            ("1 + 2", binop(1, "+", 2), "number 3"),
            ("0.1 + 0.2", binop(0.1, "+", 0.2), "number 0.3"),
            ("strings", binop("ab", "+", "cd"), "string abcd"),
            ("empty strings", binop("", "+", ""), "string "),
            ("lists", binop([1], "+", [2, 3]), "list [1, 2, 3]"),
            ("+= reads as +", binop(1, "+=", 2), "number 3"),
            ("string + number", binop("a", "+", 1), unsupported("+", "string", "number")),
            ("number + string", binop(1, "+", "a"), unsupported("+", "number", "string")),
            ("list + string", binop([1], "+", "a"), unsupported("+", "list", "string")),
            ("null + null", binop(None, "+", None), unsupported("+", "null", "null")),
            ("bool + number", binop(True, "+", 1), unsupported("+", "bool", "number")),
            ("dict + dict", binop({}, "+", {}), unsupported("+", "dict", "dict")),
            ("function + number", binop(a_function, "+", 1), unsupported("+", "function", "number")),
            ("module + number", binop(a_module, "+", 1), unsupported("+", "dict", "number")),
            ("iterator + number", binop(an_iterator, "+", 1), unsupported("+", "unknown", "number")),
            ("5 - 7", binop(5, "-", 7), "number -2"),
            ("strings -", binop("a", "-", "b"), unsupported("-", "string", "string")),
            ("lists -", binop([1], "-", [1]), unsupported("-", "list", "list")),
            ("3 * 4", binop(3, "*", 4), "number 12"),
            ("** is multiplication", binop(2, "**", 5), "number 10"),
            ("7 / 2", binop(7, "/", 2), "number 3.5"),
            ("1 / 3", binop(1, "/", 3), "number 0.333333333333333"),
            ("1 / 0", binop(1, "/", 0), "! Division by zero"),
            ("-1 / 0", binop(-1, "/", 0), "! Division by zero"),
            ("0 / 0", binop(0, "/", 0), "! Division by zero"),
            ("1 / -0", binop(1, "/", -0.0), "! Division by zero"),
            ("1 / nan divides", binop(1, "/", NAN), "number nan"),
            ("1e308 * 10", binop(1e308, "*", 10), "number inf"),
            ("7 % 3", binop(7, "%", 3), "number 1"),
            ("-7 % 3", binop(-7, "%", 3), "number -1"),
            ("7 % -3", binop(7, "%", -3), "number 1"),
            ("7.5 % 2", binop(7.5, "%", 2), "number 1.5"),
            ("5 % 0", binop(5, "%", 0), "! Modulo by zero"),
            ("-5 % 0", binop(-5, "%", 0), "! Modulo by zero"),
            ("5 % -0", binop(5, "%", -0.0), "! Modulo by zero"),
            ("string / number", binop("a", "/", 2), unsupported("/", "string", "number")),
            ("string % string", binop("a", "%", "b"), unsupported("%", "string", "string")),
        ])

    def test_repetition(self):
        evaluate(self, [
            ("ab * 3", binop("ab", "*", 3), "string ababab"),
            ("3 * ab", binop(3, "*", "ab"), "string ababab"),
            ("ab * 2.9", binop("ab", "*", 2.9), "string abab"),
            ("ab * 1", binop("ab", "*", 1), "string ab"),
            ("ab * 0.99", binop("ab", "*", 0.99), "string "),
            ("ab * 0", binop("ab", "*", 0), "string "),
            ("ab * -2", binop("ab", "*", -2), "string "),
            ("ab * -0.5", binop("ab", "*", -0.5), "string "),
            ("ab * 3e9", binop("ab", "*", 3e9), "string "),
            ("ab * 2147483648", binop("ab", "*", 2147483648), "string "),
            ("ab * -3e9", binop("ab", "*", -3e9), "string "),
            ("ab * nan", binop("ab", "*", NAN), "string "),
            ("ab * inf", binop("ab", "*", INF), "string "),
            ("empty * 5", binop("", "*", 5), "string "),
            ("ab ** 2", binop("ab", "**", 2), "string abab"),
            ("a million", lambda a: a.LOAD_NAME("len").LOAD_CONST("ab").LOAD_CONST(1e6).BINARY_OP("*").CALL(1),
             "number 2000000"),
            # The engine refuses to build a string of gigabytes.
            ("ab * 2147483647", binop("ab", "*", 2147483647), "! String repetition too long"),
            ("string * string", binop("ab", "*", "ab"), unsupported("*", "string", "string")),
            ("list * number", binop([1], "*", 2), unsupported("*", "list", "number")),
        ])

    def test_comparisons_and_operator_texts(self):
        evaluate(self, [
            ("1 < 2", binop(1, "<", 2), "bool true"),
            ("2 < 2", binop(2, "<", 2), "bool false"),
            ("2 <= 2", binop(2, "<=", 2), "bool true"),
            ("1 > 2", binop(1, ">", 2), "bool false"),
            ("2 >= 2", binop(2, ">=", 2), "bool true"),
            ("2 == 2", binop(2, "==", 2), "bool true"),
            ("2 != 2", binop(2, "!=", 2), "bool false"),
            ("0 == -0", binop(0, "==", -0.0), "bool true"),
            ("-inf < inf", binop(-INF, "<", INF), "bool true"),
            # Only the first two characters count, and of the second only
            # whether it is "=".
            ("<x is less-than", binop(1, "<x", 2), "bool true"),
            ("<== is <=", binop(2, "<==", 2), "bool true"),
            (">> is greater-than", binop(2, ">>", 1), "bool true"),
            ("=== is ==", binop(1, "===", 1), "bool true"),
            ("!== is !=", binop(1, "!==", 2), "bool true"),
            ("=< is unknown", binop(1, "=<", 2), "! Unknown binary operator '=<'"),
            ("= alone", binop(1, "=", 2), "! Unknown binary operator '='"),
            ("! alone", binop(1, "!", 2), "! Unknown binary operator '!'"),
            ("and", binop(1, "and", 2), "! Unknown binary operator 'and'"),
            ("empty operator", binop(1, "", 2), "! Unknown binary operator ''"),
            ("and on strings", binop("a", "and", "b"), unsupported("and", "string", "string")),
            ("strings <", binop("a", "<", "b"), unsupported("<", "string", "string")),
            ("lists >=", binop([], ">=", []), unsupported(">=", "list", "list")),
            ("null < 1", binop(None, "<", 1), unsupported("<", "null", "number")),
            ("nan == nan", binop(NAN, "==", NAN), "bool false"),
            ("nan != nan", binop(NAN, "!=", NAN), "bool true"),
            ("nan < 1", binop(NAN, "<", 1), "bool false"),
            ("nan >= 1", binop(NAN, ">=", 1), "bool false"),
            ("nan <= nan", binop(NAN, "<=", NAN), "bool false"),
            ("nan > -inf", binop(NAN, ">", -INF), "bool false"),
        ])

    def test_equality_across_types(self):
        evaluate(self, [
            ("1 == '1'", binop(1, "==", "1"), "bool false"),
            ("'1' != 1", binop("1", "!=", 1), "bool true"),
            ("1 == true", binop(1, "==", True), "bool false"),
            ("null == false", binop(None, "==", False), "bool false"),
            ("null == null", binop(None, "==", None), "bool true"),
            ("'a' == 'a'", binop("a", "==", "a"), "bool true"),
            ("'a' == 'ab'", binop("a", "==", "ab"), "bool false"),
            ("true == true", binop(True, "==", True), "bool true"),
            ("nested lists", binop([1, [2, 3]], "==", [1, [2, 3]]), "bool true"),
            ("lists differ", binop([1, [2, 3]], "!=", [1, [2, 4]]), "bool true"),
            ("lists of nan", binop([NAN], "==", [NAN]), "bool false"),
            ("equal-looking dicts", binop({"a": 1}, "==", {"a": 1}), "bool false"),
            ("a dict and itself", lambda a: push(a, {"a": 1}).DUP().BINARY_OP("=="), "bool true"),
            ("a function and itself", lambda a: push(a, a_function).DUP().BINARY_OP("=="), "bool true"),
            ("two functions of one definition", binop(a_function, "==", a_function), "bool false"),
            ("a builtin and itself", binop(a_builtin, "==", a_builtin), "bool true"),
            ("a module and itself", lambda a: push(a, a_module).DUP().BINARY_OP("=="), "bool true"),
            ("a module imported twice", binop(a_module, "==", a_module), "bool false"),
            ("a module and a dict", binop(a_module, "==", {}), "bool false"),
        ])

    def test_unary_operators_never_raise(self):
        evaluate(self, [
            ("-5", unop("-", 5), "number -5"),
            ("--5", unop("-", unop("-", 5)), "number 5"),
            ("-0 is negative zero", reciprocal(unop("-", 0)), "number -inf"),
            ("-(-0)", reciprocal(unop("-", -0.0)), "number inf"),
            ("-0 shows as 0", unop("-", 0), "number 0"),
            ("-foo negates", unop("-foo", 2), "number -2"),
            ("- string is nan", unop("-", "5"), "number nan"),
            ("- null is nan", unop("-", None), "number nan"),
            ("- list is nan", unop("-", [1]), "number nan"),
            ("! 0", unop("!", 0), "bool true"),
            ("not ''", unop("not", ""), "bool true"),
            ("! null", unop("!", None), "bool true"),
            ("! []", unop("!", []), "bool true"),
            ("! {}", unop("!", {}), "bool true"),
            ("! -0", unop("!", -0.0), "bool true"),
            ("! nan", unop("!", NAN), "bool false"),
            ("! function", unop("!", a_function), "bool false"),
            ("! 'x'", unop("!", "x"), "bool false"),
            ("! true", unop("!", True), "bool false"),
            ("empty operator is not", unop("", 1), "bool false"),
        ])

    def test_list_concatenation_leaves_its_operands_unchanged(self):
        a = Asm()
        push(a, [1]).DEFINE_NAME("x")
        push(a, [2, 3]).DEFINE_NAME("y")
        a.LOAD_NAME("x").LOAD_NAME("y").BINARY_OP("+").DEFINE_NAME("z")
        a.LOAD_NAME("push").LOAD_NAME("z").LOAD_CONST(4).CALL(2).POP()
        a.print_name("x").print_name("y").print_name("z")
        r = run(a)
        self.assertEqual(r.out, "[1]\n[2, 3]\n[1, 2, 3, 4]\n", r)


class CollectionTest(unittest.TestCase):
    def test_literals(self):
        evaluate(self, [
            ("empty list", lambda a: a.MAKE_LIST(0), "list []"),
            ("order", lambda a: push(a, [1, "two", None, [3]]), "list [1, two, null, [3]]"),
            ("negative count takes nothing", lambda a: a.LOAD_CONST("below").MAKE_LIST(-2), "list []"),
            ("len of empty", lambda a: a.LOAD_NAME("len").MAKE_LIST(0).CALL(1), "number 0"),
            ("empty dict", lambda a: a.MAKE_DICT(0), "dict {}"),
            ("negative dict count", lambda a: a.MAKE_DICT(-1), "dict {}"),
            # "a" and "b" are in slots 6 and 7.
            ("dict", lambda a: push(a, {"b": 2, "a": 1}), 'dict {"a": 1, "b": 2}'),
            ("first occurrence wins",
             lambda a: a.LOAD_CONST("a").LOAD_CONST(1).LOAD_CONST("a").LOAD_CONST(2).MAKE_DICT(2),
             'dict {"a": 1}'),
            ("non-string key", lambda a: a.LOAD_CONST(1).LOAD_CONST(2).MAKE_DICT(1), "! Dict key must be a string"),
            ("null key among strings",
             lambda a: a.LOAD_CONST("a").LOAD_CONST(1).LOAD_CONST(None).LOAD_CONST(2).MAKE_DICT(2),
             "! Dict key must be a string"),
        ])

    def test_large_literals_grow_the_operand_stack(self):
        n = 100000
        a = Asm()
        for i in range(n):
            a.LOAD_CONST(i)
        a.MAKE_LIST(n).DEFINE_NAME("l")
        pairs = 50000
        for i in range(pairs):
            a.LOAD_CONST("k%d" % i).LOAD_CONST(i)
        a.MAKE_DICT(pairs).DEFINE_NAME("d")
        a.LOAD_NAME("print").LOAD_NAME("len").LOAD_NAME("l").CALL(1).LOAD_NAME("len").LOAD_NAME("d").CALL(1).CALL(2).POP()
        for i in (0, 4095, 4096, n - 1):
            index(lambda a: a.LOAD_NAME("l"), i)(a.LOAD_NAME("print"))
            a.CALL(1).POP()
        for k in ("k0", "k2047", "k49999"):
            index(lambda a: a.LOAD_NAME("d"), k)(a.LOAD_NAME("print"))
            a.CALL(1).POP()
        r = run(a)
        self.assertEqual(r.error, None, r)
        self.assertEqual(r.out, "100000 50000\n0\n4095\n4096\n99999\n0\n2047\n49999\n")

    def test_indexing(self):
        l = [10, 20, 30]
        out_of_range = "! List index out of range"
        evaluate(self, [
            ("0", index(l, 0), "number 10"),
            ("-1", index(l, -1), "number 30"),
            ("-3", index(l, -3), "number 10"),
            ("3", index(l, 3), out_of_range),
            ("-4", index(l, -4), out_of_range),
            ("1.9", index(l, 1.9), "number 20"),
            ("-0.5", index(l, -0.5), "number 10"),
            ("-1.5", index(l, -1.5), "number 30"),
            ("1e10", index(l, 1e10), out_of_range),
            ("-1e10", index(l, -1e10), out_of_range),
            ("nan", index(l, NAN), out_of_range),
            ("empty list", index([], 0), out_of_range),
            ("string index", index(l, "1"), "! List index must be a number"),
            ("null index", index(l, None), "! List index must be a number"),
            ("bool index", index(l, True), "! List index must be a number"),
            ("nested list is shared", lambda a: push(a, [[1, 2]]).DUP().LOAD_CONST(0).INDEX_GET()
             .LOAD_CONST(0).LOAD_CONST(9).INDEX_SET().POP(), "list [[9, 2]]"),
            ("abc 1", index("abc", 1), "string b"),
            ("abc -1", index("abc", -1), "string c"),
            ("abc 1.5", index("abc", 1.5), "string b"),
            ("abc 3", index("abc", 3), "! String index out of range"),
            ("abc -4", index("abc", -4), "! String index out of range"),
            ("empty string", index("", 0), "! String index out of range"),
            ("string by a string", index("abc", "a"), "! String index must be a number"),
            ("one byte of two", lambda a: a.LOAD_NAME("len").LOAD_CONST("\u00e9").LOAD_CONST(0).INDEX_GET().CALL(1),
             "number 1"),
            ("bytes rejoin", lambda a: a.LOAD_CONST("\u00e9").DEFINE_NAME("s")
             .LOAD_NAME("s").LOAD_CONST(0).INDEX_GET().LOAD_NAME("s").LOAD_CONST(-1).INDEX_GET().BINARY_OP("+")
             .LOAD_NAME("s").BINARY_OP("=="), "bool true"),
            ("dict key", index({"a": 1}, "a"), "number 1"),
            ("absent key", index({"a": 1}, "zz"), "! Key 'zz' not in dict"),
            ("number as key", index({"a": 1}, 1), "! Dict key must be a string"),
            ("module binding", index(a_module, "value"), "number 7"),
            ("module absent", index(a_module, "nope"), "! Key 'nope' not in dict"),
            ("module by number", index(a_module, 0), "! Dict key must be a string"),
        ])

    def test_cannot_index_by_type(self):
        cases = [
            ("null", None), ("bool", True), ("number", 5), ("function", a_function), ("class", a_class),
            ("instance", an_instance), ("builtin", a_builtin), ("unknown", an_iterator),
        ]
        get = [("get " + name, index(v, 0), "! Cannot index %s" % name) for name, v in cases]
        get.append(("get super", index(a_super, 0), "! Cannot index unknown"))
        put = [("set " + name, set_index(v, 0, 1), "! Cannot index-set %s" % name) for name, v in cases]
        put.append(("set string", set_index("abc", 0, "x"), "! Cannot index-set string"))
        put.append(("set super", set_index(a_super, 0, 1), "! Cannot index-set unknown"))
        evaluate(self, get + put)

    def test_index_assignment(self):
        def assign_then_show(container, key, value):
            # The assignment's result, then the container.
            return lambda a: push(a, container).DEFINE_NAME("c").LOAD_NAME("c").LOAD_CONST(key).LOAD_CONST(value) \
                .INDEX_SET().LOAD_NAME("c").MAKE_LIST(2)

        def failed_then_show(container, key, value):
            # The container after a failed assignment inside a try block.
            return lambda a: push(a, container).DEFINE_NAME("c").SETUP_TRY("x%s" % key, "ignored") \
                .LOAD_NAME("c").LOAD_CONST(key).LOAD_CONST(value).INDEX_SET().label("x%s" % key).LOAD_NAME("c")

        evaluate(self, [
            ("list", assign_then_show([1, 2, 3], 1, 99), "list [99, [1, 99, 3]]"),
            ("list -1", assign_then_show([1, 2, 3], -1, 5), "list [5, [1, 2, 5]]"),
            ("list 1.7", assign_then_show([1, 2, 3], 1.7, 0), "list [0, [1, 0, 3]]"),
            ("list at count", set_index([1, 2, 3], 3, 4), "! List index out of range"),
            ("list unchanged", failed_then_show([1, 2, 3], 3, 4), "list [1, 2, 3]"),
            ("list by string", set_index([1], "0", 4), "! List index must be a number"),
            ("dict new key", assign_then_show({"a": 1}, "b", 2), 'list [2, {"a": 1, "b": 2}]'),
            ("dict replace", assign_then_show({"a": 1}, "a", 3), 'list [3, {"a": 3}]'),
            ("dict by number", set_index({}, 5, 1), "! Dict key must be a string"),
            ("module binding replaced", lambda a: a_module(a) or a.LOAD_CONST("value").LOAD_CONST(8).INDEX_SET()
             .POP().LOAD_NAME("mod").LOAD_CONST("value").INDEX_GET(), "number 8"),
        ])


def for_each(a, source, body, done="done"):
    """for x in source: body; then prints done."""
    n = a.here()
    push(a, source).MAKE_ITER()
    a.label("loop%d" % n).FOR_ITER("end%d" % n).DEFINE_NAME("x")
    body(a)
    a.JUMP("loop%d" % n).label("end%d" % n)
    if done is not None:
        a.print(done)
    return a


def print_x(a):
    a.print_name("x")


class IterationTest(unittest.TestCase):
    def loop(self, source, body=print_x, **kw):
        r = run(for_each(Asm(), source, body), modules=MODULES, **kw)
        self.assertEqual(r.error, None, r)
        return r.out

    def test_sources(self):
        cases = [
            ("list", [1, "a", [2]], "1\na\n[2]\n"),
            ("string", "abc", "a\nb\nc\n"),
            ("empty list", [], ""),
            ("empty dict", {}, ""),
            ("empty string", "", ""),
            # "a" and "b" are in slots 6 and 7 of a new dict.
            ("dict", {"b": 1, "a": 2}, "a\nb\n"),
        ]
        for name, source, out in cases:
            with self.subTest(name):
                self.assertEqual(self.loop(source), out + "done\n")

    def test_a_multibyte_character_yields_its_bytes(self):
        def show_len(a):
            a.LOAD_NAME("print").LOAD_NAME("len").LOAD_NAME("x").CALL(1).CALL(1).POP()
        self.assertEqual(self.loop("\u00e9!", show_len), "1\n1\n1\ndone\n")

    def test_a_dict_yields_each_key_once_in_the_order_of_keys(self):
        d = {"key%d" % i: i for i in range(20)}
        a = Asm()
        push(a, d).DEFINE_NAME("d")
        a.LOAD_NAME("print").LOAD_NAME("keys").LOAD_NAME("d").CALL(1).CALL(1).POP()
        for_each(a, lambda a: a.LOAD_NAME("d"), print_x)
        r = run(a)
        lines = r.out.splitlines()
        self.assertEqual(lines[-1], "done")
        self.assertEqual("[" + ", ".join(lines[1:-1]) + "]", lines[0])
        self.assertEqual(sorted(lines[1:-1]), sorted(d))

    def test_a_module_yields_the_names_of_its_bindings(self):
        out = self.loop(a_module).splitlines()
        self.assertEqual(sorted(out[:-1]), ["other", "value"])

    def test_changes_during_the_loop(self):
        # Appending extends the loop; popping the last element shortens it.
        def append_on_1(a):
            a.print_name("x").LOAD_NAME("x").LOAD_CONST(1).BINARY_OP("==").JUMP_IF_FALSE("skip_a")
            a.LOAD_NAME("push").LOAD_NAME("l").LOAD_CONST(4).CALL(2).POP().label("skip_a")

        def pop_on_1(a):
            a.print_name("x").LOAD_NAME("x").LOAD_CONST(1).BINARY_OP("==").JUMP_IF_FALSE("skip_p")
            a.LOAD_NAME("pop").LOAD_NAME("l").CALL(1).POP().label("skip_p")

        # The dict {"c"} has c in slot 0 of 8; adding a, b, k and e grows it
        # to 16 slots, where c moves to slot 8 and k to slot 0, while the
        # loop goes on from slot 1: c is visited again and k is missed.
        def grow_on_c(a):
            a.print_name("x").LOAD_NAME("x").LOAD_CONST("c").BINARY_OP("==").JUMP_IF_FALSE("skip_g")
            for k in "abke":
                a.LOAD_NAME("l").LOAD_CONST(k).LOAD_CONST(0).INDEX_SET().POP()
            a.label("skip_g")

        cases = [
            ("append", [1, 2, 3], append_on_1, "1\n2\n3\n4\n"),
            ("pop", [1, 2, 3], pop_on_1, "1\n2\n"),
            ("dict growth", {"c": 0}, grow_on_c, "c\na\nb\nc\ne\n"),
        ]
        for name, source, body, out in cases:
            with self.subTest(name):
                a = push(Asm(), source).DEFINE_NAME("l")
                r = run(for_each(a, lambda a: a.LOAD_NAME("l"), body))
                self.assertEqual(r.out, out + "done\n", r)

    def test_other_sources_raise_a_catchable_error(self):
        message = "! 'for' requires a list, dict, or string"
        cases = [(name, lambda a, v=v: push(a, v).MAKE_ITER(), message) for name, v in [
            ("number", 1), ("null", None), ("bool", False), ("function", a_function), ("class", a_class),
            ("instance", an_instance), ("builtin", a_builtin), ("iterator", an_iterator)]]
        cases.append(("FOR_ITER without an iterator", lambda a: a.MAKE_LIST(0).FOR_ITER(0),
                      "! FOR_ITER without an iterator"))
        evaluate(self, cases)


class FunctionTest(unittest.TestCase):
    def test_calls_and_closures(self):
        # make_counter() returns a function that counts in the call's scope.
        counter = Asm().LOAD_NAME("n").LOAD_CONST(1).BINARY_OP("+").STORE_NAME("n").LOAD_NAME("n").RETURN()
        make_counter = Asm().LOAD_CONST(0).DEFINE_NAME("n").MAKE_FUNCTION("count", [], counter).RETURN()
        fact = Asm().LOAD_NAME("k").LOAD_CONST(1).BINARY_OP("<=").JUMP_IF_FALSE("rec").LOAD_CONST(1).RETURN()
        fact.label("rec").LOAD_NAME("k").LOAD_NAME("fact").LOAD_NAME("k").LOAD_CONST(1).BINARY_OP("-").CALL(1)
        fact.BINARY_OP("*").RETURN()
        a = Asm().fn("make_counter", [], make_counter).fn("fact", ["k"], fact)
        a.call("make_counter").DEFINE_NAME("c1").call("make_counter").DEFINE_NAME("c2")
        for name in ("c1", "c1", "c2", "c1", "c2"):
            a.LOAD_NAME("print").call(name).CALL(1).POP()
        # A function reads a global assigned after it was made.
        a.fn("read_g", [], Asm().LOAD_NAME("g").RETURN())
        a.LOAD_CONST("first").DEFINE_NAME("g").LOAD_NAME("print").call("read_g").CALL(1).POP()
        a.LOAD_CONST("second").STORE_NAME("g").LOAD_NAME("print").call("read_g").CALL(1).POP()
        a.LOAD_NAME("print").call("fact", 10).CALL(1).POP()
        # A RETURN in the middle ends the call; the last of two equal
        # parameter names is bound.
        a.fn("early", [], Asm().LOAD_CONST("early").RETURN().print("not reached"))
        a.LOAD_NAME("print").call("early").CALL(1).POP()
        a.fn("dup", ["p", "p"], Asm().LOAD_NAME("p").RETURN())
        a.LOAD_NAME("print").call("dup", 1, 2).CALL(1).POP()
        # A builtin receives exactly the arguments above it; the value below
        # the callee stays.
        a.LOAD_CONST("below").LOAD_NAME("len").LOAD_CONST("abc").CALL(1).DEFINE_NAME("n3").DEFINE_NAME("below")
        a.print_name("n3").print_name("below")
        r = run(a)
        self.assertEqual(r.out, "1\n2\n1\n3\n2\nfirst\nsecond\n3628800\nearly\n2\n3\nbelow\n", r)

    def test_call_errors_are_catchable(self):
        two = lambda a: a.MAKE_FUNCTION("two", ["a", "b"], Asm().LOAD_NAME("a").RETURN())
        not_callable = "! Value is not callable (type: %s)"
        cases = [
            ("one argument", lambda a: push(a, two).LOAD_CONST(1).CALL(1), "! two() expects 2 args, got 1"),
            ("three arguments", lambda a: push(a, two).LOAD_CONST(1).LOAD_CONST(2).LOAD_CONST(3).CALL(3),
             "! two() expects 2 args, got 3"),
            ("two arguments", lambda a: push(a, two).LOAD_CONST(1).LOAD_CONST(2).CALL(2), "number 1"),
            ("none for none", lambda a: a.MAKE_FUNCTION("z", [], Asm().LOAD_CONST(0).RETURN()).CALL(0), "number 0"),
            ("one for none", lambda a: a.MAKE_FUNCTION("z", [], Asm()).LOAD_CONST(1).CALL(1),
             "! z() expects 0 args, got 1"),
        ]
        for name, v in [("null", None), ("bool", True), ("number", 1), ("string", "f"), ("list", []),
                        ("dict", {}), ("instance", an_instance), ("dict", a_module), ("unknown", an_iterator),
                        ("unknown", a_super)]:
            cases.append(("call " + name, lambda a, v=v: push(a, v).LOAD_CONST(1).CALL(1), not_callable % name))
        # A throw inside the callee reaches the caller's handler; the rest of
        # the body does not run.
        thrower = lambda a: a.MAKE_FUNCTION("t", [], Asm().LOAD_CONST("thrown").THROW().print("not reached"))
        cases.append(("throw in the callee", lambda a: push(a, thrower).CALL(0), "! thrown"))
        evaluate(self, cases)

    def test_deep_recursion(self):
        # countdown(n) returns its depth; endless() never returns.
        countdown = Asm().LOAD_NAME("n").LOAD_CONST(0).BINARY_OP("==").JUMP_IF_FALSE("rec")
        countdown.LOAD_CONST(0).RETURN()
        countdown.label("rec").LOAD_NAME("countdown").LOAD_NAME("n").LOAD_CONST(1).BINARY_OP("-").CALL(1)
        countdown.LOAD_CONST(1).BINARY_OP("+").RETURN()
        endless = Asm().LOAD_NAME("endless").CALL(0).RETURN()
        # ping and pong call each other without end, with a handler in
        # every frame that passes the error on.
        ping = Asm().SETUP_TRY("c").LOAD_NAME("pong").CALL(0).RETURN().label("c").LOAD_NAME("e").THROW()
        pong = Asm().LOAD_NAME("ping").CALL(0).RETURN()
        a = Asm().fn("countdown", ["n"], countdown).fn("endless", [], endless)
        a.fn("ping", [], ping).fn("pong", [], pong)
        evaluate(self, [
            ("100,000 deep", lambda a: a.LOAD_NAME("countdown").LOAD_CONST(100000).CALL(1), "number 100000"),
            ("1,000,000 deep", lambda a: a.LOAD_NAME("countdown").LOAD_CONST(1000000).CALL(1), "! " + DEPTH_LIMIT),
            ("endless", lambda a: a.LOAD_NAME("endless").CALL(0), "! " + DEPTH_LIMIT),
            ("a cycle of calls", lambda a: a.LOAD_NAME("ping").CALL(0), "! " + DEPTH_LIMIT),
            ("calls work again", lambda a: a.LOAD_NAME("countdown").LOAD_CONST(10).CALL(1), "number 10"),
        ], prelude=a)
        # Uncaught, the limit ends the run with a RuntimeError.
        r = run(Asm().fn("endless", [], endless).call("endless"))
        self.assertEqual(r.error, "[Uncaught throw] " + DEPTH_LIMIT, r)
        self.assertEqual(r.status, 0)

    def test_malformed_counts_and_definitions_raise(self):
        def below(emit):
            # A value of the caller stays below a called function's stack.
            body = Asm()
            emit(body)
            return lambda a: a.LOAD_CONST("caller's").MAKE_FUNCTION("g", [], body).CALL(0)

        evaluate(self, [
            ("CALL count above the stack", lambda a: a.LOAD_NAME("len").LOAD_CONST("x").CALL(5),
             "! CALL with 5 arguments but 2 values on the stack"),
            ("CALL count negative", lambda a: a.LOAD_NAME("len").CALL(-1),
             "! CALL with -1 arguments but 1 values on the stack"),
            ("CALL on an empty stack", lambda a: a.CALL(0), "! CALL with 0 arguments but 0 values on the stack"),
            ("METHOD_CALL count above the stack", lambda a: push(a, [1]).METHOD_CALL("pop", 3),
             "! METHOD_CALL with 3 arguments but 1 values on the stack"),
            ("CALL in a function reaches no caller values", below(lambda b: b.CALL(0)),
             "! CALL with 0 arguments but 0 values on the stack"),
            ("POP on an empty stack", below(lambda b: b.POP()), "! Operand stack underflow in POP"),
            ("BINARY_OP with one value", lambda a: a.LOAD_CONST(1).BINARY_OP("+"),
             "! Operand stack underflow in BINARY_OP"),
            # the same where the instruction and the one after it may run as one
            ("comparison with one value, then a jump", lambda a: a.LOAD_CONST(1).BINARY_OP("<").JUMP_IF_FALSE("end")
             .label("end"), "! Operand stack underflow in BINARY_OP"),
            ("SET_ATTR with one value, result dropped", lambda a: a.LOAD_CONST(1).SET_ATTR("x").POP(),
             "! Operand stack underflow in SET_ATTR"),
            ("INDEX_SET with two values, result dropped", lambda a: push(a, [1]).LOAD_CONST(0).INDEX_SET().POP(),
             "! Operand stack underflow in INDEX_SET"),
            ("DUP on an empty stack before && decides", below(lambda b: b.DUP().JUMP_IF_FALSE("end").POP()
                                                              .label("end")),
             "! Operand stack underflow in DUP"),
            ("MAKE_LIST above the stack", lambda a: a.LOAD_CONST(1).MAKE_LIST(2),
             "! Operand stack underflow in MAKE_LIST"),
            ("MAKE_DICT above the stack", lambda a: a.LOAD_CONST("k").LOAD_CONST(1).MAKE_DICT(2),
             "! Operand stack underflow in MAKE_DICT"),
            ("INDEX_SET with two values", lambda a: push(a, [1]).LOAD_CONST(0).INDEX_SET(),
             "! Operand stack underflow in INDEX_SET"),
            ("THROW on an empty stack", below(lambda b: b.THROW()), "! Operand stack underflow in THROW"),
            ("DUP on an empty stack", below(lambda b: b.DUP()), "! Operand stack underflow in DUP"),
            ("RETURN on an empty stack returns null", below(lambda b: b.RETURN()), "null null"),
            ("MAKE_FUNCTION without a definition", lambda a: a.emit("MAKE_FUNCTION"),
             "! MAKE_FUNCTION without a function definition"),
            ("MAKE_CLASS without a definition", lambda a: a.emit("MAKE_CLASS"),
             "! MAKE_CLASS without a class definition"),
        ])

    def test_the_operand_stack_has_a_limit(self):
        a = Asm().SETUP_TRY("c").label("top").LOAD_CONST(1).JUMP("top")
        a.label("c").print_name("e")
        r = run(a)
        self.assertEqual(r.out, "Operand stack overflow (limit 16777216 values)\n", r)


if __name__ == "__main__":
    unittest.main()
