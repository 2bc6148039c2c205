"""The collector frees only what no program can reach: programs that keep
values alive in every kind of place give the same output when collections
run after every few kilobytes as when nothing is ever freed."""
import os
import unittest

from asm import run
import vesk_lang

# Each program keeps live values in one kind of place while it allocates
# garbage, then checks that they are intact.
PROGRAMS = {
    "closures": """
fn counter(start) {
  let n = start
  return fn () { n += 1; return n }
}
let cs = []
for i in range(50) { push(cs, counter(i * 100)) }
let total = 0
for round in range(200) {
  let junk = [round, str(round) + "x", {"k": [round]}]
  for c in cs { total += c() }
}
print(total)
""",
    "objects": """
class Node {
  fn init(v, next) { self.v = v; self.next = next }
  fn sum() { if self.next == null { return self.v } return self.v + self.next.sum() }
}
class Tagged extends Node {
  fn init(v, next) { super.init(v, next); self.tag = "t" + str(v) }
  fn sum() { return super.sum() + 1 }
}
let head = null
for i in range(300) {
  head = Tagged(i, head)
  let noise = "n" * (i % 7) + str(i)
}
print(head.sum(), head.tag, head.next.next.tag)
""",
    "collections": """
let d = {}
for i in range(2000) {
  d["k" + str(i)] = [i, "v" + str(i)]
  if i % 3 == 0 { delete(d, "k" + str(i)) }
}
let keep = []
for k in keys(d) { if len(k) == 4 { push(keep, d[k][1]) } }
let s = ""
for i in range(500) { s += str(i % 10) }
let parts = s.split("5")
print(len(d), len(keep), len(s), len(parts), keep[0], d["k1999"][1])
""",
    "iteration": """
let src = {}
for i in range(100) { src["x" + str(i)] = str(i) + "!" }
let seen = 0
for k in src {
  let trash = [k, k + k, {"a": k}]
  seen += len(src[k])
}
let text = ""
for i in range(300) { text += "ab" }
let count = 0
for ch in text { let t = ch + ch; if t == "aa" { count += 1 } }
print(seen, count)
""",
    "exceptions": """
fn fail(i) { throw {"code": i, "msg": "bad " + str(i)} }
let caught = []
for i in range(400) {
  try { fail(i) } catch (e) { if i % 50 == 0 { push(caught, e) } }
  let junk = str(i) + str(i)
}
let sum = 0
for e in caught { sum += e["code"] }
try { [][1] } catch (e) { print(e) }
print(len(caught), sum, caught[3]["msg"])
""",
    "deep": """
fn build(n) { if n == 0 { return [] } return [n, build(n - 1), str(n)] }
fn depth(t) { if len(t) == 0 { return 0 } return 1 + depth(t[1]) }
let t = build(3000)
let junk = 0
for i in range(2000) { junk += len(str(i) + "y") }
print(depth(t), t[2], junk)
""",
}

MODULE = """
let shapes_made = 0
fn shapes_square(n) { shapes_made += 1; return {"side": n, "label": "sq" + str(n)} }
fn shapes_count() { return shapes_made }
"""

IMPORTING = """
import "lib/shapes" as shapes
let all = []
for i in range(300) { push(all, shapes.square(i)); let g = [str(i), str(i)] }
print(shapes.count(), all[299]["label"], len(all))
"""


def output(source, **env):
    doc = vesk_lang.compile_source(source, "gc.vesk")
    modules = {"lib/shapes.vesk": vesk_lang.compile_source(MODULE, "shapes.vesk")}
    result = run(doc, modules=modules, env=dict(os.environ, **env), timeout=300)
    return result


class CollectorTest(unittest.TestCase):
    def check(self, source):
        kept = output(source, VESK_NO_GC="1")
        self.assertEqual(kept.status, 0, kept)
        self.assertIsNone(kept.error, kept)
        self.assertTrue(kept.out.strip(), kept)
        for threshold in ("2048", "65536"):
            with self.subTest(threshold=threshold):
                collected = output(source, VESK_GC_STRESS=threshold)
                self.assertEqual((collected.status, collected.out, collected.error),
                                 (kept.status, kept.out, kept.error), collected)

    def test_live_values_survive_frequent_collections(self):
        for name, source in PROGRAMS.items():
            with self.subTest(program=name):
                self.check(source)

    def test_module_values_and_module_scopes_survive(self):
        self.check(IMPORTING)

    def test_a_value_thrown_out_of_a_run_is_kept_for_the_report(self):
        source = 'let big = []\nfor i in range(3000) { push(big, "item" + str(i)) }\nthrow big'
        collected = output(source, VESK_GC_STRESS="2048")
        self.assertTrue(collected.error.startswith("[Uncaught throw] [item0, item1, item2"), collected)


if __name__ == "__main__":
    unittest.main()
