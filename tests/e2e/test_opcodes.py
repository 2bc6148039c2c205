"""The engine's facts of each opcode (_zorv.opcodes()), which the trace
follower and the assembler read: every opcode they name loads, and the
stack effects they give agree with the code the compiler makes for every
golden program, at every instruction and at every place control meets.
And the document of the fused forms is the one their rows make."""
import json
import os
import unittest

import _zorv
import fused_forms_doc
import vesk_lang
from asm import Asm, run

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PROGRAMS = os.path.join(REPO, "tests", "programs")
FACTS = {f["name"]: f for f in _zorv.opcodes()}


def code_arrays(code):
    """A code array and every function and method body in it, at any depth."""
    pending = [code]
    while pending:
        code = pending.pop()
        yield code
        for ins in code:
            arg = ins.get("arg")
            if ins.get("op") == "MAKE_FUNCTION":
                pending.append(arg["code"])
            elif ins.get("op") == "MAKE_CLASS":
                pending.extend(m["code"] for m in arg["methods"].values())


def count_of(ins):
    arg = ins.get("arg")
    return arg["argc"] if ins["op"] == "METHOD_CALL" else arg if isinstance(arg, int) else 0


def stack_heights(code):
    """The operand stack's height before each instruction, by the facts;
    raises AssertionError where they run it below empty or where two paths
    meet at different heights."""
    heights = {0: 0}
    pending = [0]
    while pending:
        i = pending.pop()
        ins = code[i] if i < len(code) else None
        if ins is None:
            continue
        h = heights[i]
        f = FACTS[ins.get("op", "NOP")]
        popped = f["pops"] + f["per_operand"] * count_of(ins)
        if ins.get("op") == "RETURN":
            popped = min(popped, h)  # a RETURN of an empty stack returns null
        assert popped <= h, "%s at %d pops %d of %d" % (ins["op"], i, popped, h)
        moves = []
        if f["flow"] in ("next", "call", "branch"):
            moves.append((i + 1, h - popped + f["pushes"]))
        if f["flow"] in ("jump", "branch"):
            moves.append((ins["arg"], h - f["jump_pops"]))
        if f["operand"] == "try":
            moves.append((ins["arg"]["catch_ip"], h))
        for to, height in moves:
            if to in heights:
                assert heights[to] == height, "heights %d and %d meet at %d" % (heights[to], height, to)
            else:
                heights[to] = height
                pending.append(to)
    return heights


def compiled_programs():
    for root, dirs, files in os.walk(PROGRAMS):
        dirs[:] = sorted(d for d in dirs if d not in ("fixtures", "compile_errors"))
        for name in sorted(files):
            if not name.endswith(".vesk"):
                continue
            path = os.path.join(root, name)
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            try:
                code = vesk_lang.compile_source(text, path)
            except vesk_lang.CompileError:
                continue
            yield os.path.relpath(path, PROGRAMS), json.loads(code)


class OpcodeFactsTest(unittest.TestCase):
    def test_every_opcode_named_loads_and_no_other(self):
        # NOP has no name in documents; an instruction without "op" is one.
        names = [n for n in FACTS if n != "NOP"] + ["NOT_AN_OPCODE"]
        # A target past the end, so that a jump ends the run.
        args = {"target": 1, "count": 0, "line": 1}
        for name in names:
            with self.subTest(name):
                operand = FACTS[name]["operand"] if name in FACTS else "none"
                r = run(Asm().emit(name, *([args[operand]] if operand in args else [])).doc(), timeout=20)
                self.assertEqual("Unknown opcode" in r.err, name == "NOT_AN_OPCODE", r.err)

    def test_stack_effects_agree_with_the_compiled_golden_programs(self):
        checked = 0
        for rel, code in compiled_programs():
            for array in code_arrays(code):
                with self.subTest(rel):
                    stack_heights(array)
                    checked += 1
        self.assertGreater(checked, 100)


class FusedFormsTest(unittest.TestCase):
    def test_the_document_of_the_fused_forms_is_current(self):
        with open(fused_forms_doc.DOC, encoding="utf-8") as f:
            self.assertEqual(f.read(), fused_forms_doc.render(_zorv.fused_forms()),
                             "docs/fused-forms.md is stale: run tests/e2e/fused_forms_doc.py")


if __name__ == "__main__":
    unittest.main()
