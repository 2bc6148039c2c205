"""Unit tests of the Vesk lexer, parser, compiler and bytecode writer."""

import contextlib
import glob
import io
import json
import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)

from vesk_lang import CompileError, compile_code, compile_source  # noqa: E402
from vesk_lang.bytecode import bytecode_to_json  # noqa: E402
from vesk_lang.cli import main as vesk_main  # noqa: E402

try:
    import _zorv  # noqa: F401
    HAVE_ENGINE = True
except ImportError:
    HAVE_ENGINE = False
from vesk_lang.lexer import Lexer  # noqa: E402


def ops(code):
    return [ins["op"] for ins in code]


def body_ops(code):
    """Opcodes without the LINE markers."""
    return [ins["op"] for ins in code if ins["op"] != "LINE"]


def functions(code):
    """Every nested code array (function bodies and methods)."""
    for ins in code:
        arg = ins.get("arg")
        if ins["op"] == "MAKE_FUNCTION":
            yield arg["name"], arg["code"]
            yield from functions(arg["code"])
        elif ins["op"] == "MAKE_CLASS":
            for fn in arg["methods"].values():
                yield fn["name"], fn["code"]
                yield from functions(fn["code"])


def fn_code(code, name):
    for n, c in functions(code):
        if n == name:
            return c
    raise KeyError(name)


# Net stack effect of each opcode on the fall-through path.
_EFFECT = {
    "NOP": 0, "LINE": 0, "LOAD_CONST": 1, "LOAD_NAME": 1, "STORE_NAME": -1,
    "DEFINE_NAME": -1, "BINARY_OP": -1, "UNARY_OP": 0, "JUMP": 0,
    "JUMP_IF_FALSE": -1, "POP": -1, "INDEX_GET": -1, "INDEX_SET": -2,
    "GET_ATTR": 0, "SET_ATTR": -1, "MAKE_FUNCTION": 1, "MAKE_CLASS": 1,
    "SETUP_TRY": 0, "END_TRY": 0, "IMPORT": 0, "MAKE_ITER": 0, "DUP": 1,
}


def check_stack(code, where="<top>"):
    """Abstractly run one code array: every path must agree on the stack height
    at each instruction, never pop below empty, and each statement (LINE) must
    start at the height of the enclosing loops' iterators only."""
    n = len(code)
    heights = {}
    work = [(0, 0)]

    def flow(ip, h):
        if h < 0:
            raise AssertionError("%s: stack underflow before %d" % (where, ip))
        if ip >= n:
            return
        if ip in heights:
            if heights[ip] != h:
                raise AssertionError("%s: height %d vs %d at %d (%s)" % (where, heights[ip], h, ip, code[ip]))
            return
        work.append((ip, h))

    while work:
        ip, h = work.pop()
        if ip >= n or ip in heights:
            if ip < n and heights[ip] != h:
                raise AssertionError("%s: height mismatch at %d" % (where, ip))
            continue
        heights[ip] = h
        ins = code[ip]
        op = ins["op"]
        arg = ins.get("arg")
        if op == "JUMP":
            flow(arg, h)
        elif op == "JUMP_IF_FALSE":
            flow(arg, h - 1)
            flow(ip + 1, h - 1)
        elif op == "FOR_ITER":
            flow(arg, h - 1)
            flow(ip + 1, h + 1)
        elif op == "RETURN" or op == "THROW":
            if h < 1:
                raise AssertionError("%s: %s on an empty stack at %d" % (where, op, ip))
        elif op == "SETUP_TRY":
            flow(arg["catch_ip"], h)
            flow(ip + 1, h)
        elif op == "CALL" or op == "RANGE_ITER":
            if h < arg + 1:
                raise AssertionError("%s: %s %d with height %d" % (where, op, arg, h))
            flow(ip + 1, h - arg)
        elif op == "METHOD_CALL":
            flow(ip + 1, h - arg["argc"])
        elif op == "MAKE_LIST":
            flow(ip + 1, h - arg + 1)
        elif op == "MAKE_DICT":
            flow(ip + 1, h - 2 * arg + 1)
        else:
            flow(ip + 1, h + _EFFECT[op])
    for name, sub in functions(code):
        check_stack(sub, name)
    return heights


class StackDisciplineTest(unittest.TestCase):
    """Every program shipped with the package keeps the operand stack balanced."""

    def test_checker_rejects_unbalanced_code(self):
        leaky_loop = [{"op": "LOAD_CONST", "arg": {"k": "null"}}, {"op": "JUMP", "arg": 0}]
        underflow = [{"op": "POP"}]
        for code in (leaky_loop, underflow):
            with self.assertRaises(AssertionError):
                check_stack(code)

    def test_all_sources_balance(self):
        files = []
        for pattern in ("tests/programs/**/*.vesk", "examples/**/*.vesk", "vesk_lang/std/*.vesk"):
            files += glob.glob(os.path.join(ROOT, pattern), recursive=True)
        self.assertTrue(files)
        for path in files:
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            with self.subTest(path=os.path.relpath(path, ROOT)):
                try:
                    code = compile_code(text, path)
                except CompileError as err:
                    if "expect compile error" in text:
                        continue
                    raise AssertionError(err.format(text))
                check_stack(code, path)


class LoopShapeTest(unittest.TestCase):
    def test_for_loop_layout(self):
        code = compile_code("for x in xs { f(x) }")
        self.assertEqual(body_ops(code), [
            "LOAD_NAME", "MAKE_ITER", "FOR_ITER", "DEFINE_NAME",
            "LOAD_NAME", "LOAD_NAME", "CALL", "POP", "JUMP"])
        it = ops(code).index("FOR_ITER")
        self.assertEqual(code[it]["arg"], len(code))          # exit is just past the loop
        self.assertEqual(code[-1], {"op": "JUMP", "arg": it})  # back to FOR_ITER

    def test_break_and_continue_targets(self):
        code = compile_code("for x in xs { if x { break } else { continue } }")
        it = ops(code).index("FOR_ITER")
        brk = [i for i, ins in enumerate(code) if ins["op"] == "JUMP" and ins["arg"] == len(code)]
        self.assertEqual(len(brk), 1)
        self.assertEqual(code[brk[0] - 1]["op"], "POP")        # break drops the iterator first
        jumps_top = [i for i, ins in enumerate(code) if ins["op"] == "JUMP" and ins["arg"] == it]
        self.assertEqual(len(jumps_top), 2)                    # continue and the loop's own back edge

        w = compile_code("while c { if d { break } continue }")
        self.assertNotIn("POP", body_ops(w)[:body_ops(w).index("JUMP")])  # while has no iterator
        self.assertEqual(w[-1], {"op": "JUMP", "arg": 1})     # back to the condition, after LINE

    def test_end_try_per_try_left(self):
        cases = [
            # source, END_TRYs emitted by the single break/continue
            ("for x in xs { try { break } catch (e) {} }", 1),
            ("for x in xs { try { try { continue } catch (e) {} } catch (e) {} }", 2),
            ("try { for x in xs { break } } catch (e) {}", 0),
            ("for x in xs { try { } catch (e) { break } }", 0),
            ("while a { try { while b { try { break } catch (e) {} } } catch (e) {} }", 1),
            ("while a { try { for y in b { x() } continue } catch (e) {} }", 1),
        ]
        for src, expected in cases:
            with self.subTest(src=src):
                code = compile_code(src)
                seq = body_ops(code)
                # each try body closes with one END_TRY; the rest belong to the break/continue
                self.assertEqual(seq.count("END_TRY") - seq.count("SETUP_TRY"), expected)
                check_stack(code)

    def test_finally_paths_balance(self):
        # Every way out of a try with a finally inlines the block once; the
        # stack stays balanced on each (a finally's own break pops the iterator).
        cases = [
            ("try { a() } finally { b() }", 2),
            ("try { a() } catch (e) { c() } finally { b() }", 2),
            ("for x in xs { try { break } finally { b() } }", 3),
            ("for x in xs { try { continue } catch (e) { } finally { b() } }", 3),
            ("fn f() { for x in xs { try { return x } finally { b(); break } } }", 3),
            ("for x in xs { try { try { break } finally { b() } } finally { b() } }", 6),
            ("for x in xs { try { a() } finally { for y in ys { b() }; continue } }", 2),
        ]
        for src, finals in cases:
            with self.subTest(src=src):
                code = compile_code(src)
                self.assertEqual(json.dumps(code).count('"arg": "b"'), finals)
                check_stack(code)

    def test_return_in_try_emits_no_end_try(self):
        code = fn_code(compile_code("fn f() { try { return 1 } catch (e) { return 2 } }"), "f")
        self.assertEqual(body_ops(code).count("END_TRY"), 1)

    def test_try_layout(self):
        code = compile_code("try { a() } catch (err) { b() }")
        setup = code[1]
        self.assertEqual(setup["op"], "SETUP_TRY")
        self.assertEqual(setup["arg"]["err_var"], "err")
        catch_ip = setup["arg"]["catch_ip"]
        self.assertEqual(code[catch_ip - 2]["op"], "END_TRY")
        self.assertEqual(code[catch_ip - 1], {"op": "JUMP", "arg": len(code)})
        self.assertEqual(code[catch_ip + 1], {"op": "LOAD_NAME", "arg": "b"})


class ExpressionShapeTest(unittest.TestCase):
    def test_short_circuit(self):
        cases = {
            "a && b": ["LOAD_NAME", "DUP", "JUMP_IF_FALSE", "POP", "LOAD_NAME"],
            "a || b": ["LOAD_NAME", "DUP", "UNARY_OP", "JUMP_IF_FALSE", "POP", "LOAD_NAME"],
        }
        for src, shape in cases.items():
            with self.subTest(src=src):
                code = compile_code("let r = " + src)
                self.assertEqual(ops(code)[1:-1], shape)
                jf = ops(code).index("JUMP_IF_FALSE")
                self.assertEqual(code[jf]["arg"], len(code) - 1)  # end: the DEFINE_NAME of r
                if "||" in src:
                    self.assertEqual(code[3], {"op": "UNARY_OP", "arg": "!"})

    def test_precedence(self):
        # || below &&, below ==, below <, below +, below *
        code = compile_code("let r = a || b && c == d < e + f * -g")[1:]
        bins = [ins["arg"] for ins in code if ins["op"] in ("BINARY_OP", "UNARY_OP")]
        self.assertEqual(bins, ["!", "-", "*", "+", "<", "=="])
        left = compile_code("let r = a - b - c")[1:]
        self.assertEqual([i.get("arg") for i in left][:5], ["a", "b", "-", "c", "-"])

    def test_method_call_versus_attribute_call(self):
        self.assertEqual(body_ops(compile_code("a.b(x)")),
                         ["LOAD_NAME", "LOAD_NAME", "METHOD_CALL", "POP"])
        self.assertEqual(body_ops(compile_code("(a.b)(x)")),
                         ["LOAD_NAME", "GET_ATTR", "LOAD_NAME", "CALL", "POP"])
        mc = compile_code("a.b(x, y)")[4]
        self.assertEqual(mc["arg"], {"method": "b", "argc": 2})

    def test_dict_bare_name_key(self):
        code = compile_code('let d = {"k": 1, name: 2}')
        consts = [ins["arg"] for ins in code if ins["op"] == "LOAD_CONST"]
        self.assertEqual(consts, [{"k": "s", "v": "k"}, {"k": "n", "v": 1.0},
                                  {"k": "s", "v": "name"}, {"k": "n", "v": 2.0}])
        self.assertEqual(code[-2], {"op": "MAKE_DICT", "arg": 2})


class AssignmentShapeTest(unittest.TestCase):
    def test_plain_assignments(self):
        cases = {
            "x = 1": ["LOAD_CONST", "STORE_NAME"],
            "a[i] = 1": ["LOAD_NAME", "LOAD_NAME", "LOAD_CONST", "INDEX_SET", "POP"],
            "o.f = 1": ["LOAD_NAME", "LOAD_CONST", "SET_ATTR", "POP"],
            "let y": ["LOAD_CONST", "DEFINE_NAME"],
            "x += 2": ["LOAD_NAME", "LOAD_CONST", "BINARY_OP", "STORE_NAME"],
        }
        for src, shape in cases.items():
            with self.subTest(src=src):
                self.assertEqual(body_ops(compile_code(src)), shape)

    def test_compound_evaluates_each_part_once(self):
        # Each call stands for an expression with effects; it must run once.
        cases = ["f().x += g()", "f()[g()] -= h()", "f()[i] *= 2", "a[g()] /= 2", "a.b.c %= g()"]
        for src in cases:
            with self.subTest(src=src):
                code = compile_code(src)
                names = [ins["arg"] for ins in code if ins["op"] == "LOAD_NAME"]
                for fname in ("f", "g", "h"):
                    if fname + "(" in src:
                        self.assertEqual(names.count(fname), 1, names)
                self.assertEqual(sum(1 for i in code if i["op"] == "CALL"), src.count("("))
                op = src.split()[1][0]
                self.assertEqual([i["arg"] for i in code if i["op"] == "BINARY_OP"], [op])
                check_stack(code)

    def test_compound_temporaries_are_hidden_names(self):
        code = compile_code("f()[g()] += 1")
        temps = {i["arg"] for i in code if i["op"] == "DEFINE_NAME"}
        self.assertEqual(len(temps), 2)
        for t in temps:
            self.assertTrue(t.startswith("$"))  # no program can name it
        # simple parts need no temporary
        self.assertNotIn("DEFINE_NAME", body_ops(compile_code("a[i] += 1")))


class LineTest(unittest.TestCase):
    def test_line_before_every_statement(self):
        src = "let a = 1\nif a {\n  a = 2\n} else {\n  print(a)\n}\nfn f() {\n\n  return 3\n}\n"
        code = compile_code(src)
        self.assertEqual([i["arg"] for i in code if i["op"] == "LINE"], [1, 2, 3, 5, 7])
        self.assertEqual(code[0], {"op": "LINE", "arg": 1})
        self.assertEqual(fn_code(code, "f")[0], {"op": "LINE", "arg": 9})

    def test_semicolons_give_each_statement_its_line(self):
        code = compile_code("a(); b()\nc()")
        self.assertEqual([i["arg"] for i in code if i["op"] == "LINE"], [1, 1, 2])


class NewlineRuleTest(unittest.TestCase):
    """How many top-level statements each source holds."""

    CASES = [
        ("a\n(b)", 2),            # "(" at line start never continues
        ("a\n[1]", 2),
        ("f(1,\n2)", 1),
        ("let x = 1 +\n2", 1),
        ("let x =\n3", 1),
        ("a.\nb", 1),
        ("let x = [\n1,\n2\n]", 1),
        ('let d = {\n"a": 1\n,\n"b": 2}', 1),
        ("let x = (1\n+ 2)", 1),
        ("let x = 1\n-2", 2),
        ("g(fn (x) {\nlet y = x\nreturn y\n})", 1),
        ("if a {\n} \n else {\n}", 1),
        ("try {\n}\ncatch (e) {\n}", 1),
        ("a; b; c", 3),
        ("if a { b() } c()", 3),  # the if, b() inside it, c()
        ("f(\n(a),\n[b]\n)", 1),
    ]

    def test_statement_counts(self):
        for src, count in self.CASES:
            with self.subTest(src=src):
                code = compile_code(src)
                self.assertEqual(ops(code).count("LINE"), count)

    def test_block_in_parentheses_is_line_sensitive(self):
        # inside the anonymous function's braces, a line break ends "let y = x"
        with self.assertRaises(CompileError):
            compile_code("g(fn (x) { let y = x z })")
        compile_code("g(fn (x) { let y = x\n z })")


class CompileErrorTest(unittest.TestCase):
    CASES = [
        ('print("abc', 1, 7, "unterminated string"),
        ('print("a\\qb")', 1, 9, "unknown escape '\\q' in string"),
        ('let s = "a\nb"', 1, 11, "line break inside a string (write \\n instead)"),
        ('let s = "a\0b"', 1, 11, "strings cannot hold a NUL byte"),
        ("let x = 1\0", 1, 10, "NUL byte in source"),
        ("let x = 1 @ 2", 1, 11, "unexpected character '@'"),
        ("if a & b {}", 1, 6, "unexpected character '&' (did you mean '&&'?)"),
        ("let x = 1e+", 1, 12, "missing digits in the exponent of a number"),
        ("let x = 12ab", 1, 11, "unexpected character 'a' after a number"),
        ("let x = 1e999", 1, 9, "number too large"),
        ("let x = )", 1, 9, "expected an expression, found ')'"),
        ("let = 3", 1, 5, "expected a variable name after 'let', found '='"),
        ("let x = 5 6", 1, 11, "expected end of statement, found number"),
        ("break", 1, 1, "'break' outside a loop"),
        ("fn f() { continue }", 1, 10, "'continue' outside a loop"),
        ("while a { fn g() { break } }", 1, 20, "'break' outside a loop"),
        ("return 1", 1, 1, "'return' outside a function"),
        ("f() = 3", 1, 1, "invalid assignment target"),
        ("a.b() += 1", 1, 1, "invalid assignment target"),
        ("1 = 2", 1, 1, "invalid assignment target"),
        ("class A { let x = 1 }", 1, 11, "a class body may only hold fn method definitions"),
        ("class A { fn m() {} fn m() {} }", 1, 21, "method 'm' is defined twice in class 'A'"),
        ("class A extends { }", 1, 17, "expected a parent class name after 'extends', found '{'"),
        ("fn f(a, a) {}", 1, 9, "duplicate parameter 'a'"),
        ('let d = {"a": 1, a: 2}', 1, 18, "duplicate key 'a' in dict literal"),
        ("let d = {1: 2}", 1, 10, "expected a dict key (a string or a name), found number"),
        ("if a {\n  b()\n", 1, 6, "'{' opened here is never closed"),
        ("fn f() {\n  if a {\n  }\n", 1, 8, "'{' opened here is never closed"),
        ("let x = (1 +\n", 1, 9, "'(' opened here is never closed"),
        ("print([1, [2]\n", 1, 7, "'[' opened here is never closed"),
        ("let d = {a: 1,\n", 1, 9, "'{' opened here is never closed"),
        ("class A {\n  fn m() {}\n", 1, 9, "'{' opened here is never closed"),
        ("xs[f(1)", 1, 3, "'[' opened here is never closed"),
        ("}", 1, 1, "unexpected '}' (no block is open)"),
        ("try { } x()", 1, 9, "expected 'catch' or 'finally' after the try block, found 'x'"),
        ("for x of xs {}", 1, 7, "expected 'in', found 'of'"),
        ("import foo", 1, 8, "expected a module path string after 'import', found 'foo'"),
        ("else { }", 1, 1, "unexpected 'else'"),
        ("f(a b)", 1, 5, "expected ',' or ')' in the argument list, found 'b'"),
        ("let x = [1 2]", 1, 12, "expected ',' or ']' in the list, found number"),
        ("throw", 1, 6, "expected an expression after 'throw', found end of file"),
        ("a.", 1, 3, "expected an attribute name after '.', found end of file"),
    ]

    def test_messages_and_positions(self):
        for src, line, col, message in self.CASES:
            with self.subTest(src=src):
                with self.assertRaises(CompileError) as cm:
                    compile_source(src, "prog.vesk")
                err = cm.exception
                self.assertEqual((err.line, err.column, err.message), (line, col, message))
                self.assertEqual(str(err), "prog.vesk:%d:%d: %s" % (line, col, message))

    def test_report_has_source_line_and_caret(self):
        src = "let a = 1\n\tlet b = a +* 2\n"
        with self.assertRaises(CompileError) as cm:
            compile_source(src, "x.vesk")
        self.assertEqual(cm.exception.format(src),
                         "x.vesk:2:13: expected an expression, found '*'\n"
                         "\tlet b = a +* 2\n"
                         "\t           ^")

    def test_a_long_line_is_reported_as_a_window_around_the_column(self):
        pad = " " * 10 ** 6
        cases = [
            ("at the end of a long line", "let x = 1 +" + pad + "$", "$"),
            ("in the middle of one", "let x = 1 +" + pad + "$" + pad, "$"),
            ("a long name in the message", "print(" + "a" * 10 ** 6 + ")", "a"),
            ("a long token in the message", "let x = 1 " + "b" * 10 ** 6, "b"),
        ]
        for name, src, at in cases:
            with self.subTest(name):
                with self.assertRaises(CompileError) as cm:
                    compile_source(src, "x.vesk", globals_=frozenset({"print"}))
                report = cm.exception.format(src)
                self.assertLess(len(report), 1000)
                head, line, caret = report.split("\n")
                self.assertEqual(line[len(caret) - 1], at)
                self.assertEqual(caret.strip(), "^")

    def test_nesting_limit(self):
        def nest(depth, open_, close):
            return "let x = " + open_ * depth + "1" + close * depth

        for open_, close in (("(", ")"), ("[", "]"), ("f(", ")"), ("fn () { return ", "}")):
            with self.subTest(open=open_):
                compile_source(nest(490, open_, close))
                with self.assertRaises(CompileError) as cm:
                    compile_source(nest(600, open_, close))
                self.assertEqual(cm.exception.message, "program is nested too deeply")
        # unary chains have no brackets: they hit the recursion guard instead
        compile_source("let x = " + "!" * 3000 + "1")
        with self.assertRaises(CompileError):
            compile_source("let x = " + "-" * 100000 + "1")


class LexerTest(unittest.TestCase):
    def test_numbers(self):
        toks = Lexer("12 3.25 1e-3 6.02E23 7.x").tokenize()
        self.assertEqual([t.value for t in toks if t.kind == "num"], [12.0, 3.25, 0.001, 6.02e23, 7.0])
        self.assertTrue(toks[5].is_op("."))

    def test_positions_and_line_breaks(self):
        toks = Lexer("a // note\n  b\r\nc").tokenize()
        self.assertEqual([(t.value, t.line, t.column, t.nl_before) for t in toks[:3]],
                         [("a", 1, 1, False), ("b", 2, 3, True), ("c", 3, 1, True)])

    def test_keywords_and_builtin_names(self):
        toks = Lexer("let __json_parse__ self super").tokenize()
        self.assertEqual([t.kind for t in toks[:4]], ["kw", "name", "name", "name"])

    # Malformed text after lines of ordinary tokens, comments and escapes:
    # the position must count every line and column before it.
    LATE_ERRORS = [
        ('let a = "x\\ty" // c\n\n  b = 1e400', 3, 7, "number too large"),
        ("a()\n// one\n  // two\0 more\nb", 3, 9, "NUL byte in source"),
        ('\ufeff#!/usr/bin/env vesk\nlet s = "\\n"\n  s = "a\\zb"', 3, 9, "unknown escape '\\z' in string"),
        ("x = [1, 2.5]\r\n\ty = 3.5q", 2, 9, "unexpected character 'q' after a number"),
        ("f(1)\nlet v = 2e+\n", 2, 12, "missing digits in the exponent of a number"),
        ('one\ntwo "open\n', 2, 10, "line break inside a string (write \\n instead)"),
        ("p\n\n\n    q ~ r", 4, 7, "unexpected character '~'"),
        ("p /* no */", 1, 4, "expected an expression, found '*'"),
    ]

    def test_errors_after_earlier_lines(self):
        for src, line, col, message in self.LATE_ERRORS:
            with self.subTest(src=src):
                with self.assertRaises(CompileError) as cm:
                    compile_source(src)
                self.assertEqual((cm.exception.line, cm.exception.column, cm.exception.message),
                                 (line, col, message))

    def test_tokens_after_comments_and_line_ends(self):
        toks = Lexer('\ufeffa//x\n\t"q\\"\\\\" /= b //\r\n  .5').tokenize()
        self.assertEqual([(t.kind, t.value, t.line, t.column, t.nl_before) for t in toks],
                         [("name", "a", 1, 1, False), ("str", 'q"\\', 2, 2, True),
                          ("op", "/=", 2, 10, False), ("name", "b", 2, 13, False),
                          ("op", ".", 3, 3, True), ("num", 5.0, 3, 4, False), ("eof", None, 3, 5, True)])

    # A string's escapes, alone, side by side and run together, with and
    # without an escaped backslash (which changes how they are replaced).
    ESCAPED = [
        ('"a\\nb"', "a\nb"),
        ('"\\t\\r\\n\\""', "\t\r\n\""),
        ('"\\"\\"x\\"\\""', '""x""'),
        ('"\\\\"', "\\"),
        ('"\\\\n"', "\\n"),
        ('"\\\\\\n\\\\\\""', "\\\n\\\""),
        ('"n\\\\t\\t\\\\\\\\"', "n\\t\t\\\\"),
        ('"\\\\\\"\\\\"', '\\"\\'),
    ]

    def test_string_escapes(self):
        for src, value in self.ESCAPED:
            with self.subTest(src=src):
                self.assertEqual([(t.kind, t.value) for t in Lexer(src).tokenize()[:1]], [("str", value)])
                self.assertEqual([(t.kind, t.value) for t in Lexer(src).tokenize_here()[:1]], [("str", value)])


@unittest.skipUnless(HAVE_ENGINE, "the _zorv engine is not built")
class EngineLexerTest(unittest.TestCase):
    """The engine's lexer (_zorv.tokens) makes the tokens the Python one
    makes, or leaves the text to it: on every Vesk file of the checkout,
    on texts at the corners of each token kind, and on mutations of them."""

    CORNERS = ["", "\n", "// only", "a // c", "a //", "x\n// c\n", "\t\f\v\r\n  y", "a\r\nb\rc",
               "1 1.5 1e3 1E+3 1e-3 1.5e10 007 1. 1.e5 7.x 1.5.3 1e+5+2", "1e", "1ex", "1x", "1e400", "9" * 400,
               "9" * 300 + ".5 0.1 2.5e-324 1.7976931348623157e308",
               "== != <= >= && || += -= *= /= %= + - * / % < > = ! ( ) [ ] { } , . : ;", "a/b a//b\nc/=d",
               "& | &| |& ~ @ # $ ` ? ^ \\", '"" "a b" "\\n\\t\\r\\\\\\""', '"\\q"', '"open', '"a\nb"', '"a\rb"',
               '"\u00e9\u2603\U0001f600"', "\u00e9", "let \u00e9 = 1", "x\0", "// a\0b\nc", '"a\0"',
               "\ufeffa", "#!/usr/bin/env vesk\nb", "a #! b", "let fn return if else while for in break continue "
               "class extends try catch throw import as true false null self super _x X9 letx"]

    def assert_same(self, text, name):
        from vesk_lang.lexer import _tokens_by_engine

        fast = _tokens_by_engine(text)
        if fast is None:
            return False
        slow = Lexer(text).tokenize_here()
        self.assertEqual([(t.kind, t.value, type(t.value), t.line, t.column, t.nl_before) for t in fast],
                         [(t.kind, t.value, type(t.value), t.line, t.column, t.nl_before) for t in slow], name)
        for a, b in zip(fast, slow):
            self.assertIs(a.kind, b.kind)
            if a.kind == "op":
                self.assertIs(a.value, b.value)
        return True

    def test_the_same_tokens(self):
        import random

        from vesk_lang.lexer import KEYWORDS, OPERATORS

        # Every operator and keyword the Python lexer knows, apart and run
        # together: one added there and not in the engine fails here.
        every = list(OPERATORS) + sorted(KEYWORDS)
        texts = [("corner %d" % i, t) for i, t in enumerate(self.CORNERS)]
        texts += [("operators apart", " ".join(every)), ("operators together", "".join(OPERATORS)),
                  ("operator pairs", "\n".join(a + b for a in OPERATORS for b in OPERATORS))]
        for pattern in ("bench/**/*.vesk", "tests/**/*.vesk", "examples/**/*.vesk", "vesk_lang/std/*.vesk"):
            for path in sorted(glob.glob(os.path.join(ROOT, pattern), recursive=True)):
                with open(path, encoding="utf-8", errors="replace") as f:
                    texts.append((os.path.relpath(path, ROOT), f.read()))
        pieces = [t for _, t in texts[:len(self.CORNERS)]] + ['"', "\\", "//", "\n", "\0", "1", "e", "."]
        rng = random.Random(25)
        small = [item for item in texts if len(item[1]) < 3000]
        for k in range(1500):
            name, text = rng.choice(small)
            at = rng.randint(0, len(text))
            texts.append(("%s~%d" % (name, k), text[:at] + rng.choice(pieces) + text[at + rng.randint(0, 3):]))
        taken = sum(self.assert_same(text, name) for name, text in texts)
        self.assertGreater(taken, len(texts) // 2)
        self.assertFalse(self.assert_same("a\0", "left to the Python lexer"))


class KeptPatternTest(unittest.TestCase):
    """The front end's regular expressions are built from code kept for the
    Python that made it (vesk_lang/_pattern_code.py): under that Python
    every pattern is kept, and each is the pattern re.compile makes."""

    def test_patterns_are_kept_and_the_same(self):
        import re

        from vesk_lang import _patterns

        for name in _patterns.USERS:
            __import__(name)
        self.assertGreaterEqual(len(_patterns.used), 4)
        if not _patterns._KEPT:
            self.skipTest("the kept code was made by another Python")
        for pattern, flags in list(_patterns.used):
            with self.subTest(pattern=pattern[:40]):
                self.assertIn((pattern, flags), _patterns._KEPT,
                              "changed since it was kept: run python3 -m vesk_lang._patterns")
                self.assertEqual(_patterns.compiled(pattern, flags), re.compile(pattern, flags))


class BytecodeTextTest(unittest.TestCase):
    def test_string_escapes_only_five(self):
        s = 'q"b\\n\nr\rt\tu\x01\x7f é\u2603/\\u0041'
        doc = compile_source('print("%s")' % s.replace("\\", "\\\\").replace('"', '\\"')
                             .replace("\n", "\\n").replace("\r", "\\r").replace("\t", "\\t"))
        expected = '"q\\"b\\\\n\\nr\\rt\\tu\x01\x7f é\u2603/\\\\u0041"'
        self.assertIn(expected, doc)
        self.assertEqual(json.loads(doc.replace("\x01", "\\u0001").replace("\x7f", "\\u007f"))[2]["arg"]["v"], s)

    def test_numbers_read_back_exactly(self):
        for text, written in [("12", "12"), ("3.25", "3.25"), ("0.1", "0.1"), ("1e20", "1e+20"),
                              ("6.02E23", "6.02e+23"), ("1e-3", "0.001"), ("123456789012345678", "1.2345678901234568e+17"),
                              ("1.7976931348623157e308", "1.7976931348623157e+308"), ("5e-324", "5e-324")]:
            with self.subTest(text=text):
                doc = compile_source("let x = " + text)
                const = json.loads(doc)[1]["arg"]
                self.assertIn('"v":%s}' % written, doc)
                self.assertEqual(float(written), float(text))
                self.assertEqual(const, {"k": "n", "v": float(text)})

    def test_constant_kinds_and_operands(self):
        doc = compile_source('import "lib/x" as x\nimport "y"\nlet a = [true, false, null, "s", 1]')
        loaded = json.loads(doc)
        self.assertEqual(loaded[1], {"op": "IMPORT", "arg": {"path": "lib/x", "alias": "x"}})
        self.assertEqual(loaded[3], {"op": "IMPORT", "arg": {"path": "y", "alias": None}})
        consts = [i["arg"] for i in loaded if i["op"] == "LOAD_CONST"]
        self.assertEqual(consts, [{"k": "b", "v": True}, {"k": "b", "v": False}, {"k": "null"},
                                  {"k": "s", "v": "s"}, {"k": "n", "v": 1}])
        for ins in loaded:
            self.assertEqual(list(ins)[0], "op")  # "op" always precedes "arg"

    def test_functions_and_classes(self):
        code = compile_code("class B extends A { fn m(x) { return x } }\nlet f = fn (a, b) { }\n"
                            "g(fn () {})")
        cls = code[1]["arg"]
        self.assertEqual((cls["name"], cls["parent"], list(cls["methods"])), ("B", "A", ["m"]))
        self.assertEqual(cls["methods"]["m"]["params"], ["x"])
        names = [n for n, _ in functions(code)]
        self.assertEqual(names, ["B.m", "f", "<anonymous>"])
        self.assertEqual(json.loads(bytecode_to_json(code)), code)

    def test_empty_program(self):
        self.assertEqual(compile_source(""), "[]")
        self.assertEqual(compile_source("// nothing\n;\n"), "[]")

    # Code arrays for which the json encoder's text needs care: control
    # characters, text that looks like an escape or an integral float inside
    # a string, floats outside constants, negative zero, large values.
    TRICKY_CODE = [
        [{"op": "LOAD_CONST", "arg": {"k": "s", "v": "a\x01b\x08c\x0cd\x1f"}}],
        [{"op": "LOAD_CONST", "arg": {"k": "s", "v": "\\u0041 \\b \\f"}}],
        [{"op": "LOAD_CONST", "arg": {"k": "s", "v": '"v":1.0,'}}, {"op": "LOAD_CONST", "arg": {"k": "n", "v": 2.0}}],
        [{"op": "LOAD_CONST", "arg": {"k": "s", "v": 'x.0] v":3.0}'}}],
        [{"op": "LOAD_CONST", "arg": {"k": "n", "v": v}} for v in (-0.0, 0.0, 1e15, 1e16, 2.5, 1e-7, 5e-324, 10 ** 20)],
        [{"op": "MAKE_LIST", "arg": 2.0}, {"op": "X", "arg": [1.0, {"w": -3.0}]}, {"op": "Y", "arg": {"v": [4.0]}}],
        [{"op": "MAKE_FUNCTION", "arg": {"name": "f", "params": ["a"], "code": [
            {"op": "LOAD_CONST", "arg": {"k": "n", "v": 7.0}}, {"op": "RETURN"}]}}],
        [{"op": "IMPORT", "arg": {"path": "é\u2028\x7f", "alias": None}}, {"op": "LOAD_CONST", "arg": {"k": "b", "v": True}}],
    ]

    def test_fast_path_writes_the_same_text(self):
        from vesk_lang import bytecode
        for code in self.TRICKY_CODE:
            with self.subTest(code=code):
                self.assertEqual(bytecode_to_json(code), bytecode._written(code))
        for path in sorted(glob.glob(os.path.join(ROOT, "vesk_lang", "std", "*.vesk"))):
            with self.subTest(path=path):
                with open(path, encoding="utf-8") as f:
                    code = compile_code(f.read(), path)
                self.assertEqual(bytecode._encoded(code), bytecode._written(code))

    # For the engine's writer besides: characters beyond one byte (a
    # surrogate too), integers beyond 64 bits, tuples, deep nesting.
    WIDE_CODE = [
        [{"op": "LOAD_CONST", "arg": {"k": "s", "v": "\u2603 \U0001f600 \ud800 \xff\"\\\n\r\t"}}],
        [{"op": "LOAD_CONST", "arg": {"k": "n", "v": v}} for v in (2 ** 63 - 1, 2 ** 63, -2 ** 63, -2 ** 64, 0, -1)],
        [{"op": "LOAD_CONST", "arg": {"k": "n", "v": v}} for v in (-1e16, 9999999999999998.0, -9999999999999998.0,
                                                                   1.5e300, -2.5, 123456789.125, 0.1 + 0.2)],
        [{"op": "X", "arg": ("t", 1, None, False, ())}, {"\u00e9": [], "": {}}],
        [{"op": "X", "arg": [[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]}],
    ]

    @unittest.skipUnless(HAVE_ENGINE, "the _zorv engine is not built")
    def test_the_engine_writes_the_same_text(self):
        from vesk_lang import bytecode

        codes = self.TRICKY_CODE + self.WIDE_CODE
        for pattern in ("bench/**/*.vesk", "tests/**/*.vesk", "examples/**/*.vesk", "vesk_lang/std/*.vesk"):
            for path in sorted(glob.glob(os.path.join(ROOT, pattern), recursive=True)):
                with open(path, encoding="utf-8", errors="replace") as f:
                    try:
                        codes.append(compile_code(f.read(), path))
                    except CompileError:
                        pass
        for code in codes:
            with self.subTest(code=str(code)[:60]):
                self.assertEqual(_zorv.document(code), bytecode._written(code))
        # What the writer refuses or writes by another rule is left to it.
        class Count(int):
            def __str__(self):
                return "many"

        nested = current = []
        for _ in range(5000):
            current.append([])
            current = current[0]
        values = (float("nan"), -float("inf"), {1}, Count(3), {1: 2}, b"x", [{"s": 1.0}, {2: 3}], nested)
        for i, left in enumerate([[{"op": "X", "arg": v}] for v in values] + [[], ()]):
            with self.subTest(left=i):
                self.assertIsNone(_zorv.document(left))

    def test_unwritable_values_still_fail(self):
        for value, error in [(float("nan"), ValueError), (float("inf"), ValueError), ({1, 2}, TypeError)]:
            with self.subTest(value=value), self.assertRaises(error):
                bytecode_to_json([{"op": "LOAD_CONST", "arg": {"k": "n", "v": value}}])


class CliTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def write(self, name, text):
        path = os.path.join(self.dir.name, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def vesk(self, *argv):
        out, err = io.StringIO(), io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            status = vesk_main(list(argv))
        return status, out.getvalue(), err.getvalue()

    def test_usage_errors_exit_2(self):
        prog = self.write("p.vesk", "print(1)")
        cases = [
            ((), "vesk: missing FILE"),
            (("compile",), "vesk: missing FILE"),
            (("--bogus",), "vesk: unknown option '--bogus'"),
            (("compile", prog, "extra"), "vesk: unexpected argument 'extra'"),
            (("-e",), "vesk: option -e needs the program's text"),
            (("--",), "vesk: missing FILE"),
            (("compile", prog, "-o"), "vesk: option -o needs a file name"),
            ((os.path.join(self.dir.name, "missing.vesk"),), "vesk: cannot read"),
        ]
        for argv, first in cases:
            with self.subTest(argv=argv):
                status, out, err = self.vesk(*argv)
                self.assertEqual(status, 2)
                self.assertEqual(out, "")
                self.assertTrue(err.startswith(first), err)

    def test_help_and_version(self):
        for flag in ("--help", "-h"):
            status, out, _ = self.vesk(flag)
            self.assertEqual(status, 0)
            self.assertIn("vesk compile FILE [-o OUT]", out)
        status, out, _ = self.vesk("--version")
        self.assertEqual((status, out.split()[0]), (0, "vesk"))

    def test_compile_writes_the_document(self):
        src = 'let s = "tab\there"\nprint(s)\n'
        prog = self.write("p.vesk", src)
        target = os.path.join(self.dir.name, "p.json")
        self.assertEqual(self.vesk("compile", prog, "-o", target)[0], 0)
        with open(target, encoding="utf-8") as f:
            self.assertEqual(f.read(), compile_source(src))
        status, out, _ = self.vesk("compile", prog)
        self.assertEqual((status, out), (0, compile_source(src)))

    def test_compile_error_report(self):
        prog = self.write("bad.vesk", "let x = 1\nlet y = (x\n")
        status, out, err = self.vesk("compile", prog)
        self.assertEqual(status, 2)
        self.assertEqual(err.split("\n")[0], "%s:2:9: '(' opened here is never closed" % prog)
        self.assertNotIn("Traceback", err)

    def test_invalid_utf8_is_a_compile_error(self):
        path = os.path.join(self.dir.name, "bin.vesk")
        with open(path, "wb") as f:
            f.write(b'print(1)\nprint("\xff")\n')
        status, _, err = self.vesk("compile", path)
        self.assertEqual(status, 2)
        self.assertTrue(err.startswith("%s:2:8: source is not valid UTF-8" % path), err)

    @unittest.skipUnless(HAVE_ENGINE, "the _zorv engine is not built")
    def test_run_and_trace_exit_status(self):
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
        ok = self.write("ok.vesk", "print(1 + 1)\n")
        boom = self.write("boom.vesk", "fn f() { throw \"boom\" }\nf()\n")

        def run(*argv):
            return subprocess.run([sys.executable, "-m", "vesk_lang", *argv], env=env,
                                  capture_output=True, text=True, timeout=60)

        r = run(ok)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "2\n", ""))
        r = run(boom)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr.split("\n")[0], "[Uncaught throw] boom")
        r = run("trace", ok)
        self.assertEqual((r.returncode, r.stdout), (0, "2\n"))
        texts = [line.split()[1] for line in r.stderr.splitlines()]
        self.assertIn("print", texts)  # LOAD_NAME shows the name
        self.assertIn("+", texts)      # BINARY_OP shows the operator


class ImportListTest(unittest.TestCase):
    """The imports the parser lists give resolve.imports_of the order its
    walk of the whole tree gave (the compile cache keeps that list)."""

    NESTED = """import "a"
fn f(x) { import "b" as b
  if x { import "c" } else if !x { import "d" } else { import "e" as e } }
class K extends P { fn m() { try { import "f" } catch (err) { import "g" } finally { import "h" } } }
let d = {k: fn() { import "i" }, j: [fn() { while true { import "j" } }]}
g(fn() { for y in [] { import "k" } }, h(fn() { import "l" }))
import "m" as m
"""

    def test_the_walk_order_in_every_program(self):
        from vesk_lang import nodes, parse_source
        from vesk_lang.resolve import imports_of

        sources = [("nested", self.NESTED)]
        for pattern in ("bench/**/*.vesk", "tests/**/*.vesk", "examples/**/*.vesk", "vesk_lang/std/*.vesk"):
            for path in sorted(glob.glob(os.path.join(ROOT, pattern), recursive=True)):
                with open(path, encoding="utf-8", errors="replace") as f:
                    sources.append((os.path.relpath(path, ROOT), f.read()))
        listed = 0
        for name, text in sources:
            try:
                tree = parse_source(text, name)
            except CompileError:
                continue
            walked = imports_of(nodes.Program(tree.line, tree.column, tree.body))
            with self.subTest(name):
                self.assertEqual(imports_of(tree), walked)
            listed += bool(walked)
        self.assertEqual(imports_of(parse_source(self.NESTED))[::-1],
                         [(p, p if p in "bem" else None) for p in "abcdefghijklm"])
        self.assertGreater(listed, 20)


class FreeNamesTest(unittest.TestCase):
    """resolve.free_names, which decides whether a run's program passes the
    name check, collects what the check itself would report of it with no
    globals: every name of every program of the checkout, in any order."""

    def test_the_names_the_check_reports(self):
        from vesk_lang import parse_source, resolve

        class Reported(resolve._Checker):
            def __init__(self):
                super().__init__(frozenset(), None)
                self.names = set()

            def report(self, name, line, column, chain, assigning):
                self.names.add(name)

        checked = 0
        for pattern in ("bench/**/*.vesk", "tests/**/*.vesk", "examples/**/*.vesk", "vesk_lang/std/*.vesk"):
            for path in sorted(glob.glob(os.path.join(ROOT, pattern), recursive=True)):
                with open(path, encoding="utf-8", errors="replace") as f:
                    try:
                        tree = parse_source(f.read(), path)
                    except CompileError:
                        continue
                reported = Reported()
                reported.body(tree.body, [resolve.scope_definitions(tree.body)])
                with self.subTest(path=os.path.relpath(path, ROOT)):
                    self.assertEqual(resolve.free_names(tree), frozenset(reported.names))
                checked += 1
        self.assertGreater(checked, 100)


@unittest.skipUnless(HAVE_ENGINE, "the _zorv engine is not built")
class ModuleTreeTest(unittest.TestCase):
    """The syntax tree made of a module while finding the globals is the one
    its import compiles, as long as the file's modification time stays."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def write(self, name, text, mtime_ns=None):
        path = os.path.join(self.dir.name, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        if mtime_ns is not None:
            os.utime(path, ns=(mtime_ns, mtime_ns))
        return path

    def test_a_module_is_parsed_once_per_run(self):
        from unittest import mock
        from vesk_lang import Vesk

        self.write("m.vesk", "let val = 41\n")
        lexed = []
        tokenize = Lexer.tokenize

        def counting(lexer):
            lexed.append(os.path.basename(lexer.filename))
            return tokenize(lexer)

        with mock.patch.object(Lexer, "tokenize", counting):
            names = Vesk().run('import "m"\nlet got = val + 1', "main.vesk", self.dir.name)
        self.assertEqual(names["got"], 42)
        self.assertEqual(lexed.count("m.vesk"), 1)

    def test_a_changed_module_is_parsed_again(self):
        from vesk_lang import Vesk

        vesk = Vesk()
        program = 'import "m"\nlet got = val'
        self.write("m.vesk", "let val = 1\n", 10 ** 18)
        self.assertEqual(vesk.run(program, "main.vesk", self.dir.name)["got"], 1)
        self.write("m.vesk", "let val = 2\n", 10 ** 18 + 10 ** 9)
        self.assertEqual(vesk.run(program, "main.vesk", self.dir.name)["got"], 2)
        self.write("m.vesk", "let other = 3\n", 10 ** 18 + 2 * 10 ** 9)
        with self.assertRaises(CompileError) as cm:
            vesk.run(program, "main.vesk", self.dir.name)
        self.assertEqual((cm.exception.line, cm.exception.message), (2, "undefined name 'val'"))

    def test_a_module_compile_error_shows_its_line(self):
        self.write("lib.vesk", "let a = 1\n  break\n")
        main = self.write("main.vesk", 'print("first")\nimport "lib"\n')
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
        r = subprocess.run([sys.executable, "-m", "vesk_lang", os.path.basename(main)], env=env,
                           cwd=self.dir.name, capture_output=True, text=True, timeout=60)
        self.assertEqual((r.returncode, r.stdout), (2, "first\n"))
        self.assertEqual(r.stderr, "lib.vesk:2:3: 'break' outside a loop\n  break\n  ^\n")


if __name__ == "__main__":
    unittest.main()
