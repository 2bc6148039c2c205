"""Comparisons tested by a conditional jump: the outcome of the branch, a
comparison that raises, and jumps that land between the comparison and
its test all behave as the two instructions do one after the other."""
import unittest

from asm import Asm, run


def branch(a, op, b):
    """Prints yes when `a op b` holds, else no."""
    p = Asm()
    p.LOAD_CONST(a).LOAD_CONST(b).BINARY_OP(op).JUMP_IF_FALSE("no")
    p.print("yes").JUMP("end")
    p.label("no").print("no")
    p.label("end")
    return p


class ConditionTest(unittest.TestCase):
    def out(self, prog):
        r = run(prog)
        self.assertIsNone(r.error, r)
        self.assertEqual(r.status, 0, r)
        return r.out

    def test_branch_outcomes(self):
        nan = float("nan")
        cases = [
            (1, "<", 2, "yes"), (2, "<", 1, "no"), (2, "<=", 2, "yes"), (3, ">", 2, "yes"),
            (2, ">=", 3, "no"), (0.0, "==", -0.0, "yes"), (1, "!=", 1, "no"),
            (nan, "<", 1, "no"), (nan, ">=", 1, "no"), (nan, "==", nan, "no"), (nan, "!=", nan, "yes"),
            ("a", "==", "a", "yes"), ("a", "!=", "b", "yes"), ("ab", "==", "a", "no"),
            (1, "==", "1", "no"), (None, "==", None, "yes"), (True, "!=", 1, "yes"),
        ]
        for a, op, b, expected in cases:
            with self.subTest(a=a, op=op, b=b):
                self.assertEqual(self.out(branch(a, op, b)), expected + "\n")

    def test_a_comparison_that_raises_is_caught_before_the_branch(self):
        p = Asm()
        p.SETUP_TRY("catch", "e")
        p.LOAD_CONST("a").LOAD_CONST(1).BINARY_OP("<").JUMP_IF_FALSE("after")
        p.print("not reached")
        p.label("after").print("not reached either").END_TRY().JUMP("end")
        p.label("catch").print_name("e")
        p.label("end")
        self.assertEqual(self.out(p), "Operator '<' not supported between string and number\n")

    def test_a_jump_onto_the_test_of_a_comparison_tests_the_value_it_brings(self):
        # The JUMP_IF_FALSE after the comparison is also reached from
        # elsewhere, with a value of its own on the stack.
        p = Asm()
        p.LOAD_CONST(0).DEFINE_NAME("pass")
        p.label("top")
        p.LOAD_NAME("pass").LOAD_CONST(0).BINARY_OP("==").JUMP("test")
        p.label("test").JUMP_IF_FALSE("second")
        p.print("first pass").LOAD_CONST(1).STORE_NAME("pass")
        p.LOAD_CONST(False).JUMP("test")
        p.label("second").print("jumped with false")
        self.assertEqual(self.out(p), "first pass\njumped with false\n")

    def test_loop_condition_counts_to_its_bound(self):
        p = Asm()
        p.LOAD_CONST(0).DEFINE_NAME("i")
        p.label("top").LOAD_NAME("i").LOAD_CONST(5).BINARY_OP("<").JUMP_IF_FALSE("end")
        p.LOAD_NAME("i").LOAD_CONST(1).BINARY_OP("+").STORE_NAME("i").JUMP("top")
        p.label("end").print_name("i")
        self.assertEqual(self.out(p), "5\n")


if __name__ == "__main__":
    unittest.main()
