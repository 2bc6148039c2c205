"""The TextMate grammar of editors/: every expression compiles, and a sample
program tokenises into the expected scopes.

The tokeniser below follows TextMate's rules for the parts the grammar
uses: lines are matched one at a time; at each position the pattern whose
match starts leftmost wins (the first listed on a tie); a begin/end rule
holds until its end matches, trying its end before its own patterns.
"""

import json
import os
import re
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GRAMMAR = os.path.join(ROOT, "editors", "vscode", "syntaxes", "vesk.tmLanguage.json")

SAMPLE = r'''#!/usr/bin/env vesk
// a comment with "quotes" and fn inside
import "std/string" as string
class Square extends Shape {
  fn init(side) { self.side = side; super.init("sq\n") }
}
let n = 3.5e2 + 10
if n >= 2 && !false { print(len("a\q"), null) }
total += area(n)
'''


def load():
    with open(GRAMMAR, encoding="utf-8") as f:
        return json.load(f)


class Tokenizer:
    def __init__(self, grammar):
        self.repo = grammar.get("repository", {})
        self.top = grammar["patterns"]
        self.cache = {}

    def rx(self, text):
        if text not in self.cache:
            self.cache[text] = re.compile(text)
        return self.cache[text]

    def expand(self, patterns):
        out = []
        for p in patterns:
            if "include" in p:
                out.extend(self.expand([self.repo[p["include"][1:]]]))
            elif "match" in p or "begin" in p:
                out.append(p)
            else:
                out.extend(self.expand(p.get("patterns", [])))
        return out

    def tokens(self, text):
        """(text, scopes) of every token, scopes outermost first."""
        out = []
        stack = []  # open begin/end rules
        for number, line in enumerate(text.split("\n")):
            # \A is the start of the document, not of each line.
            subject = line if number == 0 else "\n" + line
            pos = 0 if number == 0 else 1
            while pos <= len(subject):
                rule = stack[-1] if stack else None
                candidates = []
                if rule is not None:
                    m = self.rx(rule["end"]).search(subject, pos)
                    if m:
                        candidates.append((m.start(), 0, "end", rule, m))
                patterns = self.expand(rule.get("patterns", []) if rule else self.top)
                for i, p in enumerate(patterns):
                    m = self.rx(p.get("match", p.get("begin"))).search(subject, pos)
                    if m:
                        candidates.append((m.start(), i + 1, "pattern", p, m))
                if not candidates:
                    break
                start, _, kind, p, m = min(candidates, key=lambda c: (c[0], c[1]))
                scopes = [r["name"] for r in stack if "name" in r]
                if start > pos:
                    out.append((subject[pos:start], scopes))
                if kind == "end":
                    self.emit(out, m, scopes, p.get("endCaptures", {}))
                    stack.pop()
                elif "begin" in p:
                    self.emit(out, m, scopes + ([p["name"]] if "name" in p else []), p.get("beginCaptures", {}))
                    stack.append(p)
                else:
                    self.emit(out, m, scopes + ([p["name"]] if "name" in p else []), p.get("captures", {}))
                # An empty match (an end of "$") moves on by one.
                pos = m.end() if m.end() > pos else pos + 1
        return [(t, s) for t, s in out if t.strip()]

    @staticmethod
    def emit(out, m, scopes, captures):
        if not m.group(0):
            return
        groups = [(m.start(int(k)), m.end(int(k)), v["name"]) for k, v in captures.items()
                  if int(k) > 0 and m.group(int(k)) is not None]
        whole = captures.get("0", {}).get("name")
        base = scopes + ([whole] if whole else [])
        pos = m.start()
        for start, end, name in sorted(groups):
            if start > pos:
                out.append((m.string[pos:start], base))
            out.append((m.string[start:end], base + [name]))
            pos = end
        if pos < m.end():
            out.append((m.string[pos:m.end()], base))


class GrammarTest(unittest.TestCase):
    def setUp(self):
        self.grammar = load()
        self.tok = Tokenizer(self.grammar)

    def test_every_expression_compiles(self):
        found = []

        def walk(node):
            if isinstance(node, dict):
                for key in ("match", "begin", "end", "firstLineMatch"):
                    if key in node:
                        found.append(node[key])
                for v in node.values():
                    walk(v)
            elif isinstance(node, list):
                for v in node:
                    walk(v)

        walk(self.grammar)
        self.assertGreater(len(found), 20)
        for text in found:
            with self.subTest(regex=text):
                re.compile(text)
                # Constructs that the two engines read differently.
                self.assertNotRegex(text, r"\(\?P|\(\?<[A-Za-z]|\\[hHzZ]|[*+?}]\+|\\p\{")

    def test_the_sample_tokenises_into_the_expected_scopes(self):
        tokens = self.tok.tokens(SAMPLE)

        def scope_of(text, nth=0):
            hits = [s for t, s in tokens if t == text]
            self.assertGreater(len(hits), nth, "no token %r in %r" % (text, tokens))
            return hits[nth][-1] if hits[nth] else None

        cases = [
            ("#!/usr/bin/env vesk", "comment.line.shebang.vesk"),
            ('// a comment with "quotes" and fn inside', "comment.line.double-slash.vesk"),
            ("import", "keyword.control.import.vesk"),
            ("std/string", "string.quoted.double.vesk"),
            ("as", "keyword.control.import.vesk"),
            ("class", "storage.type.class.vesk"),
            ("Square", "entity.name.type.class.vesk"),
            ("extends", "storage.modifier.extends.vesk"),
            ("Shape", "entity.other.inherited-class.vesk"),
            ("init", "entity.name.function.vesk"),
            ("self", "variable.language.vesk"),
            ("super", "variable.language.vesk"),
            ("\\n", "constant.character.escape.vesk"),
            ("\\q", "invalid.illegal.escape.vesk"),
            ("let", "storage.type.vesk"),
            ("3.5e2", "constant.numeric.decimal.vesk"),
            ("10", "constant.numeric.decimal.vesk"),
            (">=", "keyword.operator.comparison.vesk"),
            ("&&", "keyword.operator.logical.vesk"),
            ("false", "constant.language.vesk"),
            ("null", "constant.language.vesk"),
            ("if", "keyword.control.vesk"),
            ("print", "support.function.builtin.vesk"),
            ("len", "support.function.builtin.vesk"),
            ("+=", "keyword.operator.assignment.compound.vesk"),
            ("area", "entity.name.function.call.vesk"),
        ]
        for text, scope in cases:
            with self.subTest(token=text):
                self.assertEqual(scope_of(text), scope)
        # Inside a comment nothing else is recognised.
        self.assertNotIn(("fn", ["storage.type.vesk"]), tokens)

    def test_a_string_ends_at_the_end_of_its_line(self):
        tokens = self.tok.tokens('let s = "open\nlet t = 1\n')
        self.assertIn(("let", ["storage.type.vesk"]), tokens[3:])


if __name__ == "__main__":
    unittest.main()
