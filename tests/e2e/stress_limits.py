"""Limits that hold: each case works or raises a clear runtime error, and
the engine survives it (no native stack exhausted, no process ended).
Slow and memory-hungry (a few GB), so it is not part of the default test
run; CTest runs it under the label "stress" when configured with
-DVESK_STRESS=ON."""
import os
import tempfile
import unittest

from asm import run
import vesk_lang

NUMBERS = ["nan", "inf", "-inf", "0", "-0", "9007199254740993", "1e308", "-1e308", "5e-324", "1", "-1", "2.5"]
OPERATORS = ["+", "-", "*", "/", "%", "<", "<=", ">", ">=", "==", "!="]


def attempt(expr):
    """Prints the value of expr, or the error it raises."""
    return "try { print(%s) } catch (e) { print(\"error: \" + str(e)) }\n" % expr


class StressLimitsTest(unittest.TestCase):
    maxDiff = None

    def check(self, source, expected=None, **kw):
        r = run(vesk_lang.compile_source(source, "stress.vesk"), timeout=1200, **kw)
        self.assertEqual((r.status, r.error), (0, None), r)
        self.assertNotIn("error", r.out.replace("error: ", "") if expected is None else "")
        if expected is not None:
            self.assertEqual(r.out, expected)
        return r.out

    def test_ten_million_elements(self):
        self.check("""
let l = range(10000000)
print(len(l), l[9999999], l[-1])
let m = []
for x in l { push(m, x) }
print(len(m), m == l)
let d = {}
for i in range(10000000) { d["k" + str(i)] = i }
print(len(keys(d)), d["k9999999"], has(d, "k5000000"))
""", "10000000 9999999 9999999\n10000000 true\n10000000 9999999 true\n")

    def test_hundred_megabyte_strings(self):
        self.check("""
let s = "x" * 100000000
let t = s + "y"
print(len(s), len(t), t[100000000], len(s.upper()), len(t.replace("y", "zz")), t.index("y"))
print(len(t.split("y")), len(__json_stringify__(s)), len(__json_parse__(__json_stringify__(s))))
""", "100000000 100000001 y 100000000 100000002 100000000\n2 100000002 100000000\n")

    def test_indexes_into_a_string_past_two_gigabytes(self):
        # Every read of a byte refuses such a string's indexes alike: the
        # instruction's own, and the fused reads of a string in a slot.
        self.check("""
let h = "x" * 1073741824
let s = h + h + "y"
h = null
fn at(t, i) { return t[i] }
fn kept(t, i) { let c = t[i]; return c }
print(len(s))
for i in [0, 7, 2147483648] {
  try { print(s[i]) } catch (e) { print(e) }
  try { print(at(s, i)) } catch (e) { print(e) }
  try { print(kept(s, i)) } catch (e) { print(e) }
}
""", "2147483649\n" + "String index out of range\n" * 9)

    def test_a_million_levels_of_nesting(self):
        depth = 1000000
        text = "[" * depth + "]" * depth
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "deep.json")
            with open(path, "w") as f:
                f.write(text)
            out = self.check("""
let x = []
for i in range(%d - 1) { x = [x] }
let y = __json_parse__(__file_read__(%s))
let shown = str(x)
print(len(shown), shown == str(y), x == y, x == x)
print(len(__json_stringify__(x)), __json_stringify__(y) == __file_read__(%s))
let z = {"a": 1}
for i in range(%d) { z = {"z": z} }
print(len(str(z)), len(__json_stringify__(z)))
""" % (depth, '"%s"' % path, '"%s"' % path, depth), env=dict(os.environ, VESK_GC_STRESS="1000000"))
        lines = out.splitlines()
        self.assertTrue(lines[0].endswith(" true true true"), out)
        self.assertEqual(lines[1], "%d true" % (2 * depth), out)

    def test_two_hundred_megabyte_file(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "big.txt")
            self.check("""
let s = "0123456789" * 20000000
__file_write__(%s, s)
let t = __file_read__(%s)
print(len(t), t == s)
""" % ('"%s"' % path, '"%s"' % path), "200000000 true\n")
            self.assertEqual(os.path.getsize(path), 200000000)

    def test_numbers_at_the_edges(self):
        values = ["(%s)" % n if n[0] == "-" else n for n in NUMBERS]
        setup = "let inf = 1e308 * 10\nlet nan = inf - inf\n"
        body = ""
        for a in values:
            for b in values:
                for op in OPERATORS:
                    body += attempt("%s %s %s" % (a, op, b))
            body += attempt("-%s" % a) + attempt("!%s" % a)
            for fn in ("floor", "ceil", "round", "abs", "sqrt", "str", "num", "type"):
                body += attempt("%s(%s)" % (fn, a))
            body += attempt("pow(%s, 2)" % a) + attempt("pow(2, %s)" % a)
            body += attempt("[1, 2, 3][%s]" % a) + attempt('"abc"[%s]' % a)
            body += attempt("{}[str(%s)]" % a) + attempt('"ab" * %s' % a) + attempt("[1] * %s" % a)
            body += attempt("len(range(%s))" % a) + attempt("len(range(0, %s, 1e300))" % a)
            body += attempt("len(range(%s, 3))" % a) + attempt("len(range(0, 3, %s))" % a)
            body += attempt("__json_stringify__(%s)" % a)
            body += "let l%d = [0, 1, 2]\n" % len(body)
        r = run(vesk_lang.compile_source(setup + body, "numbers.vesk"), timeout=1200)
        self.assertEqual((r.status, r.error), (0, None), r)
        self.assertEqual(len(r.out.splitlines()), body.count("try {"), r.err)


if __name__ == "__main__":
    unittest.main()
