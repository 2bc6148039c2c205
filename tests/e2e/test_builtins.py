"""Builtins that need a real process: standard output, input and error,
process exit and files, run end to end on bytecode documents."""
import os
import tempfile
import unittest

from asm import Asm, run


def print_of(inner):
    """A program that prints the value the calls in inner push."""
    a = Asm()
    a.LOAD_NAME("print")
    inner(a)
    return a.CALL(1).POP()


class PrintTest(unittest.TestCase):
    def test_several_values_share_a_line(self):
        a = Asm()
        a.print(1, 2.5, "text", None, True)
        a.print()
        a.LOAD_NAME("print").LOAD_CONST(1).LOAD_CONST("x").MAKE_LIST(2).CALL(1).POP()
        r = run(a)
        self.assertIsNone(r.error, r)
        self.assertEqual(r.out, "1 2.5 text null true\n\n[1, x]\n")

    def test_long_string_is_written_whole(self):
        text = "0123456789" * 1000
        r = run(Asm().print(text, "end"))
        self.assertEqual(r.stdout, (text + " end\n").encode())


class InputTest(unittest.TestCase):
    def input_lines(self, count, stdin):
        """Prints the JSON text of what count calls of input return."""
        a = Asm()
        for _ in range(count):
            a.LOAD_NAME("print").LOAD_NAME("__json_stringify__").call("input").CALL(1).CALL(1).POP()
        return run(a, stdin=stdin)

    def test_end_of_input_gives_null(self):
        r = self.input_lines(2, b"")
        self.assertEqual(r.out, "null\nnull\n")

    def test_lines_keep_a_carriage_return_and_any_length(self):
        long_line = "z" * 10000
        r = self.input_lines(4, b"first\r\n" + long_line.encode() + b"\nlast")
        self.assertEqual(r.out, '"first\\r"\n"%s"\n"last"\nnull\n' % long_line)

    def test_prompt_is_written_before_reading(self):
        a = Asm()
        a.LOAD_NAME("print").call("input", "name? ").CALL(1).POP()
        r = run(a, stdin=b"vesk\n")
        self.assertEqual(r.out, "name? vesk\n")


class DebugTest(unittest.TestCase):
    def test_writes_to_standard_error_and_returns_its_argument(self):
        a = print_of(lambda a: a.call("debug", 7))
        a.call("debug").POP()
        a.call("debug", "s", None).POP()
        r = run(a)
        self.assertEqual(r.out, "7\n")
        self.assertEqual(r.err, "[debug] 7 (number)\n[debug]\n[debug] s (string) null (null)\n")


class ExitTest(unittest.TestCase):
    def test_statuses(self):
        cases = [((3,), 3), ((), 0), (("3",), 0), ((2.7,), 2), ((-1,), 255)]
        for args, status in cases:
            with self.subTest(args=args):
                a = Asm().print("before")
                a.call("__proc_exit__", *args).POP()
                a.print("after")
                r = run(a)
                self.assertEqual(r.status, status, r)
                # Exit flushes buffered output; nothing after it runs.
                self.assertEqual(r.out, "before\n")


class JsonTest(unittest.TestCase):
    def test_deep_nesting_reads_and_writes(self):
        a = Asm()
        a.call("__json_parse__", "[" * 100000).DEFINE_NAME("deep")
        a.LOAD_NAME("print").LOAD_NAME("len").LOAD_NAME("__json_stringify__").LOAD_NAME("deep")
        a.CALL(1).CALL(1).CALL(1).POP()
        r = run(a)
        self.assertIsNone(r.error, r)
        self.assertEqual(r.out, "200000\n")

    def test_self_containing_list_raises_a_catchable_error(self):
        a = Asm()
        a.MAKE_LIST(0).DEFINE_NAME("l")
        a.LOAD_NAME("push").LOAD_NAME("l").LOAD_NAME("l").CALL(2).POP()
        a.SETUP_TRY("caught", "err")
        a.LOAD_NAME("__json_stringify__").LOAD_NAME("l").CALL(1).POP()
        a.END_TRY()
        a.JUMP("done")
        a.label("caught").print_name("err")
        a.label("done")
        r = run(a)
        self.assertIsNone(r.error, r)
        self.assertEqual(r.out, "json_stringify: a list or dict contains itself\n")


class FileTest(unittest.TestCase):
    def test_round_trip_and_missing_file(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "data.txt")
            missing = os.path.join(tmp, "missing.txt")
            data = "line one\nline two\n" + "x" * 70000
            a = Asm()
            a.LOAD_NAME("print").call("__file_write__", path, data).CALL(1).POP()
            a.LOAD_NAME("print").call("__file_exists__", path).CALL(1).POP()
            a.LOAD_NAME("print").call("__file_read__", path).CALL(1).POP()
            a.LOAD_NAME("print").call("__file_exists__", missing).CALL(1).POP()
            a.SETUP_TRY("caught", "err")
            a.call("__file_read__", missing).POP()
            a.END_TRY()
            a.JUMP("done")
            a.label("caught").print_name("err")
            a.label("done")
            r = run(a)
            self.assertIsNone(r.error, r)
            self.assertEqual(r.out, "null\ntrue\n%s\nfalse\nCannot open file '%s'\n" % (data, missing))
            with open(path) as f:
                self.assertEqual(f.read(), data)


if __name__ == "__main__":
    unittest.main()
