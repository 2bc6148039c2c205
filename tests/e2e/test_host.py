"""The host API: vesk_lang.Vesk over _zorv.Session. Values both ways, host
functions, bindings and calls from Python, captured output, limits,
capabilities, and fatal conditions reported as exceptions while the host
process lives on. Runs in this process, like a host application."""
import io
import math
import os
import subprocess
import sys
import textwrap
import unittest

from asm import Asm

import _zorv
import vesk_lang
from vesk_lang import Vesk

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def doc_of(source):
    """A document compiled without the compiler's name check, so that the
    engine meets undefined names itself."""
    return vesk_lang.compile_source(textwrap.dedent(source), "host_test.vesk")


class ConversionTest(unittest.TestCase):
    # Python value, what the program's type() says, what comes back.
    ROUND_TRIPS = [
        (None, "null", None),
        (True, "bool", True),
        (False, "bool", False),
        (0, "number", 0),
        (-7, "number", -7),
        (2.5, "number", 2.5),
        (2.0, "number", 2),  # integral numbers come back as int
        (2 ** 53, "number", 2 ** 53),
        (-(2 ** 53), "number", -(2 ** 53)),
        (2 ** 53 + 1, "number", 2 ** 53),  # the nearest double
        # One machine digit of an int and just past it, either sign.
        (2 ** 30 - 1, "number", 2 ** 30 - 1),
        (2 ** 30, "number", 2 ** 30),
        (-(2 ** 30 - 1), "number", -(2 ** 30 - 1)),
        (-(2 ** 30), "number", -(2 ** 30)),
        (2 ** 62 + 2 ** 40, "number", float(2 ** 62 + 2 ** 40)),  # beyond 2**53 a float
        (-0.0, "number", 0),
        (0.5, "number", 0.5),
        (-2.5, "number", -2.5),
        (2.0 ** 53 + 2, "number", 2.0 ** 53 + 2),
        (2.0 ** 60, "number", 2.0 ** 60),
        (1e300, "number", 1e300),
        (float("inf"), "number", float("inf")),
        ("", "string", ""),
        ("héllo ✓", "string", "héllo ✓"),
        ([], "list", []),
        ((1, "two"), "list", [1, "two"]),
        ({}, "dict", {}),
        ({"a": {"b": [1, None, {"c": (True,)}]}}, "dict", {"a": {"b": [1, None, {"c": [True]}]}}),
    ]

    def test_values_cross_both_ways_through_globals_and_host_functions(self):
        values = {"v%d" % i: case[0] for i, case in enumerate(self.ROUND_TRIPS)}
        seen = []
        vesk = Vesk(globals={"values": values}, functions={"echo": lambda x: x, "keep": seen.append})
        names = vesk.run("""
            let copied = values
            let types = {}
            let echoed = {}
            for k in keys(values) {
              types[k] = type(values[k])
              echoed[k] = echo(values[k])
              keep(values[k])
            }
        """)
        for i, (value, vesk_type, back) in enumerate(self.ROUND_TRIPS):
            with self.subTest(value=value):
                key = "v%d" % i
                self.assertEqual(names["types"][key], vesk_type)
                self.assertEqual(names["echoed"][key], back)
                self.assertEqual(names["copied"][key], back)
                self.assertEqual(type(names["echoed"][key]), type(back))
        self.assertEqual(len(seen), len(self.ROUND_TRIPS))

    def test_scalars_cross_as_arguments_and_results_of_calls_from_python(self):
        vesk = Vesk()
        vesk.run("fn same(x) { return x }\nfn kind(x) { return type(x) }")
        same, kind = vesk.bindings["same"], vesk.bindings["kind"]
        for value, vesk_type, back in self.ROUND_TRIPS:
            with self.subTest(value=value):
                self.assertEqual(kind(value), vesk_type)
                self.assertEqual(same(value), back)
                self.assertEqual(type(same(value)), type(back))
                self.assertEqual(vesk.call("same", value), back)
        nan = same(float("nan"))
        self.assertIsInstance(nan, float)
        self.assertTrue(math.isnan(nan))

    def test_host_strings_have_their_byte_length_and_equal_the_programs_own(self):
        # Through globals, host results and keys of a host dict; a NUL ends
        # the string, as it does for every reader of its bytes.
        texts = ["", "a", "h\u00e9llo \u2713", "key", "x" * 300]
        vesk = Vesk(globals={"texts": texts + ["nul\x00cut"], "by_key": {t: i for i, t in enumerate(texts)}},
                    functions={"echo": lambda x: x})
        names = vesk.run("""
            let literals = ["", "a", "h\u00e9llo \u2713", "key", "x" * 300]
            let rows = []
            for i in range(len(literals)) {
              let t = texts[i]
              let e = echo(literals[i])
              let d = {}
              d[literals[i]] = i
              push(rows, [len(t), len(e), t == literals[i], e == literals[i], has(by_key, literals[i]), d[t], by_key[e]])
            }
            let cut = [len(texts[5]), texts[5] == "nul", has({"nul": 1}, texts[5])]
        """)
        for i, t in enumerate(texts):
            with self.subTest(text=t[:10]):
                n = len(t.encode())
                self.assertEqual(names["rows"][i], [n, n, True, True, True, i, i])
        self.assertEqual(names["cut"], [3, True, True])

    def test_values_made_by_the_program(self):
        names = Vesk().run("""
            let big = 1e20
            let half = 0.5
            let inf = 1e308 * 10
            let shared = [1]
            let twice = [shared, shared]
            let cyclic = []
            push(cyclic, cyclic)
            let d = {"self": null}
            d["self"] = d
            class Point { fn init(x) { self.x = x } }
            let p = Point(1)
            fn f() { return 1 }
        """)
        self.assertEqual(names["big"], 1e20)
        self.assertIsInstance(names["big"], float)
        self.assertEqual(names["half"], 0.5)
        self.assertEqual(names["inf"], math.inf)
        self.assertIs(names["twice"][0], names["twice"][1])
        self.assertIs(names["cyclic"][0], names["cyclic"])
        self.assertIs(names["d"]["self"], names["d"])
        kinds = {name: names[name].kind for name in ("Point", "p", "f")}
        self.assertEqual(kinds, {"Point": "class", "p": "instance", "f": "function"})
        self.assertIsInstance(names["p"], vesk_lang.VeskHandle)
        self.assertEqual(repr(names["p"]), "<Vesk instance of Point>")
        self.assertEqual(repr(names["f"]), "<Vesk function f>")

    def test_rejected_values_name_their_key_path(self):
        class Custom:
            pass

        cyclic = []
        cyclic.append(cyclic)
        cases = [
            ({"config": {"items": [1, {2}]}}, "globals['config']['items'][1]", "set"),
            ({"config": {1: "x"}}, "globals['config'][1]", "dict keys must be str"),
            ({"n": 10 ** 400}, "globals['n']", "too large"),
            ({"obj": [Custom()]}, "globals['obj'][0]", "Custom"),
            ({"b": b"bytes"}, "globals['b']", "bytes"),
            ({"loop": cyclic}, "globals['loop']", "nested too deeply"),
        ]
        for globals_, where, why in cases:
            with self.subTest(where=where):
                with self.assertRaises(TypeError) as ctx:
                    Vesk(globals=globals_).run("let x = 1")
                self.assertIn(where, str(ctx.exception))
                self.assertIn(why, str(ctx.exception))

    def test_a_host_result_or_argument_that_does_not_convert(self):
        vesk = Vesk(functions={"bad": lambda: {"k": object()}})
        vesk.run("""
            fn try_bad() { try { bad() } catch (e) { return e } }
            fn id(x) { return x }
        """)
        message = vesk.call("try_bad")
        self.assertIn("host function 'bad' raised TypeError", message)
        self.assertIn("result of bad()['k']", message)
        with self.assertRaises(TypeError) as ctx:
            vesk.call("id", [1, object()])
        self.assertIn("argument 1[1]", str(ctx.exception))

    def test_handles_go_back_into_the_program_as_the_same_values(self):
        vesk = Vesk(functions={"apply": lambda f, x: f(x), "same": lambda x: x})
        names = vesk.run("""
            fn double(x) { return x * 2 }
            class Box { fn init(v) { self.v = v } }
            let b = Box(5)
            let applied = apply(double, 21)
            let identical = same(b) == b
            let made = apply(Box, 3).v
        """)
        self.assertEqual(names["applied"], 42)
        self.assertIs(names["identical"], True)
        self.assertEqual(names["made"], 3)
        self.assertEqual(vesk.call("double", 4), 8)
        self.assertEqual(names["b"], vesk.bindings["b"])


class HostFunctionTest(unittest.TestCase):
    def test_an_exception_becomes_a_catchable_error_and_stays_reachable(self):
        def lookup(key):
            raise KeyError(key)

        vesk = Vesk(functions={"lookup": lookup})
        names = vesk.run('let msg = ""\ntry { lookup("a") } catch (e) { msg = e }')
        self.assertEqual(names["msg"], "host function 'lookup' raised KeyError: 'a'")
        self.assertIsInstance(vesk.host_error, KeyError)
        with self.assertRaises(vesk_lang.VeskError) as ctx:
            vesk.run('lookup("b")')
        self.assertIsInstance(ctx.exception.__cause__, KeyError)
        self.assertIs(ctx.exception.host_exception, ctx.exception.__cause__)
        self.assertIn("raised KeyError: 'b'", str(ctx.exception))

    def test_keyboard_interrupt_and_system_exit_end_the_run_as_they_are(self):
        def stop(kind):
            raise KeyboardInterrupt() if kind == "interrupt" else SystemExit(4)

        vesk = Vesk(functions={"stop": stop})
        with self.assertRaises(KeyboardInterrupt):
            vesk.run('try { stop("interrupt") } catch (e) { print("not caught here") }')
        with self.assertRaises(SystemExit) as ctx:
            vesk.run('try { stop("exit") } catch (e) { print("not caught here") }')
        self.assertEqual(ctx.exception.code, 4)
        self.assertEqual(vesk.run("let ok = 1")["ok"], 1)

    def test_a_host_function_may_call_back_into_the_program(self):
        def each(xs, f):
            return [f(x) for x in xs]

        vesk = Vesk(functions={"each": each})
        names = vesk.run("""
            fn square(x) { return x * x }
            fn fails(x) { throw "no " + str(x) }
            let squares = each([1, 2, 3], square)
            let caught = ""
            try { each([7], fails) } catch (e) { caught = e }
        """)
        self.assertEqual(names["squares"], [1, 4, 9])
        self.assertIn("[Uncaught throw] no 7", names["caught"])


class ResultTest(unittest.TestCase):
    def test_bindings_and_calls(self):
        vesk = Vesk()
        names = vesk.run("""
            let count = 3
            fn add(a, b) { return a + b }
            fn greet(who) { return {"text": "hi " + who, "n": count} }
        """)
        self.assertEqual(names["count"], 3)
        self.assertEqual(names["add"](2, 3), 5)
        self.assertEqual(vesk.call("add", "a", "b"), "ab")
        self.assertEqual(vesk.call(names["greet"], "bo"), {"text": "hi bo", "n": 3})
        with self.assertRaises(vesk_lang.VeskError) as ctx:
            vesk.call("add", 1)
        self.assertIn("add() expects 2 args, got 1", str(ctx.exception))
        with self.assertRaises(KeyError):
            vesk.call("missing")
        with self.assertRaises(TypeError):
            names["add"](1, b=2)

    def test_a_call_before_any_run_is_refused(self):
        with self.assertRaises(RuntimeError):
            Vesk().call("f")

    def test_the_thrown_value_arrives_converted(self):
        with self.assertRaises(vesk_lang.VeskError) as ctx:
            Vesk().run('let x = 1\nthrow {"code": 3, "tags": ["a", null]}')
        exc = ctx.exception
        self.assertEqual(exc.value, {"code": 3, "tags": ["a", None]})
        self.assertTrue(str(exc).startswith("[Uncaught throw] {"))
        self.assertEqual(exc.vesk_line, 2)
        self.assertIsInstance(exc, RuntimeError)


class OutputTest(unittest.TestCase):
    def test_output_goes_to_the_sinks_in_order_with_the_hosts_own(self):
        out = io.StringIO()
        err = []

        def note(text):
            out.write("host: %s\n" % text)

        vesk = Vesk(functions={"note": note}, stdout=out, stderr=err.append)
        vesk.run("""
            print("one", 1, [2])
            note("between")
            print("two")
            debug("dbg")
            eprint("warn", 2, ["x"])
            note("last")
        """)
        self.assertEqual(out.getvalue(), "one 1 [2]\nhost: between\ntwo\nhost: last\n")
        self.assertEqual(err, ["[debug] dbg (string)\n", "warn 2 [x]\n"])

    def test_without_sinks_the_process_streams_keep_program_and_host_in_order(self):
        code = textwrap.dedent("""
            import vesk_lang
            vesk = vesk_lang.Vesk(functions={"note": lambda t: print("host", t)})
            vesk.run('print("a")\\nnote("b")\\nprint("c")\\nnote("d")')
            print("after")
        """)
        r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.stdout, "a\nhost b\nc\nhost d\nafter\n", r.stderr)

    def test_a_sink_that_raises_ends_the_run_with_its_exception(self):
        def sink(text):
            raise OSError("disk full")

        vesk = Vesk(stdout=sink)
        with self.assertRaises(OSError):
            vesk.run('try { print("x") } catch (e) { }\nlet after = 1')
        self.assertEqual(Vesk(stdout=[].append).run("let y = 2")["y"], 2)


class LimitTest(unittest.TestCase):
    ENDLESS = "while true {}"
    ALLOCATING = 'let xs = []\nlet i = 0\nwhile true { push(xs, "item " + str(i)); i = i + 1 }'

    def check_stops(self, vesk, source, exc_type):
        with self.assertRaises(exc_type):
            vesk.run(source)
        self.assertEqual(vesk.run("let again = [1, 2]")["again"], [1, 2])

    def test_each_limit_stops_an_endless_loop_and_an_allocation_loop(self):
        cases = [
            ("time", {"time_limit": 0.2}, vesk_lang.VeskTimeout),
            ("instructions", {"instruction_limit": 100000}, vesk_lang.VeskInstructionLimit),
        ]
        for name, limits, exc_type in cases:
            for source in (self.ENDLESS, self.ALLOCATING):
                with self.subTest(name, source=source[:15]):
                    self.check_stops(Vesk(**limits), source, exc_type)
        with self.subTest("memory"):
            self.check_stops(Vesk(memory_limit=4 << 20), self.ALLOCATING, MemoryError)
        with self.subTest("memory", source="a host function passes a huge string back in"):
            vesk = Vesk(memory_limit=4 << 20, functions={"call_with_text": lambda f: f("x" * (20 << 20))})
            self.check_stops(vesk, "fn size(t) { return len(t) }\nprint(call_with_text(size))",
                             vesk_lang.VeskMemoryLimit)
        # One block far beyond the limit is refused before it is allocated.
        for source in ('import "std/string" as string\nlet s = string.repeat("x", 1e9)', "let xs = range(1e9)"):
            with self.subTest("memory", source=source):
                self.check_stops(Vesk(memory_limit=4 << 20), source, vesk_lang.VeskMemoryLimit)

    def test_limits_are_not_catchable_and_apply_to_calls(self):
        vesk = Vesk(instruction_limit=10000)
        vesk.run("fn spin() { try { while true {} } catch (e) { return e } }\nfn one() { return 1 }")
        with self.assertRaises(vesk_lang.VeskInstructionLimit):
            vesk.call("spin")
        self.assertEqual(vesk.call("one"), 1)  # the program's bindings stay
        vesk = Vesk(time_limit=0.2)
        vesk.run("fn spin() { while true {} }\nfn one() { return 1 }")
        self.assertEqual([vesk.call("one") for _ in range(1000)], [1] * 1000)
        with self.assertRaises(vesk_lang.VeskTimeout):
            vesk.call("spin")
        self.assertEqual(vesk.call("one"), 1)
        vesk = Vesk(memory_limit=4 << 20)
        vesk.run('fn grow() { let xs = []; while true { push(xs, "more " + str(len(xs))) } }')
        with self.assertRaises(MemoryError):
            vesk.call("grow")
        self.assertEqual(vesk.run("let fine = 1")["fine"], 1)
        vesk = Vesk(time_limit=0.2, capabilities={"time"})
        with self.assertRaises(vesk_lang.VeskTimeout):
            vesk.run('import "std/time" as time\ntime.sleep(30)\nprint("not reached")')

    def test_the_budget_counts_instructions(self):
        counting = 'let i = 0\nwhile i < 100 { i = i + 1 }'
        self.assertEqual(Vesk(instruction_limit=10000).run(counting)["i"], 100)
        with self.assertRaises(vesk_lang.VeskInstructionLimit):
            Vesk(instruction_limit=100).run(counting)

    # Builtins that make a list of one element per element of their input,
    # each in a list given its room at once: each element is charged.
    LIST_BUILDERS = [("keys", "keys(d)"), ("slice", "__slice__(xs, 0, 3000)"), ("concatenation", "xs + xs"),
                     ("repeat", "__repeat__(xs, 1)"), ("range", "range(3000)")]

    def test_lists_built_whole_are_charged_per_element(self):
        setup = """let d = {}
let xs = []
for i in range(3000) { d["k" + str(i)] = i; push(xs, i) }
let calls = 0
fn count() { return calls }
"""
        for name, expr in self.LIST_BUILDERS:
            with self.subTest(name):
                vesk = Vesk(instruction_limit=200000)
                vesk.run(setup + "fn spin() { while true { let r = %s; calls += 1 } }" % expr)
                with self.assertRaises(vesk_lang.VeskInstructionLimit):
                    vesk.call("spin")
                # A call handles 3,000 elements, charged as 750 instructions:
                # about 260 calls fit in the budget; uncharged, 20,000 would.
                self.assertLess(vesk.call("count"), 300)

    def test_a_limit_error_is_a_vesk_limit_error(self):
        for exc_type in (vesk_lang.VeskTimeout, vesk_lang.VeskInstructionLimit, vesk_lang.VeskMemoryLimit):
            self.assertTrue(issubclass(exc_type, vesk_lang.VeskLimitError))
        self.assertTrue(issubclass(vesk_lang.VeskMemoryLimit, MemoryError))


class CapabilityTest(unittest.TestCase):
    # capability, a use of it, and the builtin named in the error.
    USES = [
        ("files", 'import "std/file" as file\nfile.exists("x")', "__file_exists__"),
        ("files", 'import "std/file" as file\nfile.read("x")', "__file_read__"),
        ("files", 'import "std/file" as file\nfile.write("/tmp/never", "x")', "__file_write__"),
        ("process", 'import "std/proc" as proc\nproc.exit(0)', "__proc_exit__"),
        ("process", 'import "std/proc" as proc\nproc.pid()', "__proc_pid__"),
        ("environment", 'import "std/os" as os\nos.env("HOME")', "__os_env__"),
        ("environment", 'import "std/os" as os\nos.cwd()', "__os_cwd__"),
        ("environment", 'import "std/os" as os\nos.home()', "__os_home__"),
        ("environment", 'import "std/path" as path\npath.abs("x")', "__path_abs__"),
        ("input", 'input("? ")', "input"),
        ("time", 'import "std/time" as time\ntime.now()', "__time_now__"),
        ("time", 'import "std/time" as time\ntime.sleep(0)', "__time_sleep__"),
    ]

    def test_a_withheld_builtin_raises_a_catchable_error_naming_the_capability(self):
        for capability, use, builtin in self.USES:
            with self.subTest(use):
                allowed = vesk_lang.CAPABILITIES - {capability}
                program = 'let msg = ""\ntry {\n%s\n} catch (e) { msg = e }' % use
                msg = Vesk(capabilities=allowed).run(program)["msg"]
                self.assertEqual(msg, "%s is not available: the host withheld the '%s' capability"
                                 % (builtin, capability))

    def test_granted_capabilities_work(self):
        names = Vesk(capabilities={"time", "environment"}).run(
            'import "std/time" as time\nimport "std/os" as os\nlet t = time.now()\nlet home = os.home()')
        self.assertGreater(names["t"], 0)
        self.assertIsInstance(names["home"], str)

    def test_an_unknown_capability_is_refused(self):
        with self.assertRaises(ValueError):
            Vesk(capabilities={"network"})


class FatalTest(unittest.TestCase):
    def try_stack_overflow(self):
        a = Asm()
        for _ in range(65):
            a.SETUP_TRY("c")
        a.LOAD_CONST("x").THROW().label("c")
        return a.doc()

    def test_every_fatal_condition_is_an_exception_and_the_host_goes_on(self):
        cases = [
            ("malformed document", "not json", "JSON parse error: expected '[', got 'n' near: not json"),
            ("unknown opcode", '[{"op": "PRINT"}]', "Unknown opcode: PRINT"),
            ("undefined variable", doc_of("print(nowhere)"), "[Runtime Error] Undefined variable 'nowhere'"),
            ("undefined in a call", doc_of("fn f() { return nowhere }\nf()"),
             "[Runtime Error] Undefined variable 'nowhere'"),
            ("try stack overflow", self.try_stack_overflow(), "try stack overflow"),
        ]
        vesk = Vesk()
        for name, doc, message in cases:
            with self.subTest(name):
                with self.assertRaises(vesk_lang.VeskFatalError) as ctx:
                    vesk.run_document(doc)
                self.assertEqual(str(ctx.exception), message)
                self.assertEqual(vesk.run("let alive = true")["alive"], True)

    def test_a_fatal_condition_in_a_call_from_python(self):
        vesk = Vesk()
        vesk.run_document(doc_of("fn f() { return nowhere }"))
        with self.assertRaises(vesk_lang.VeskFatalError):
            vesk.call("f")
        self.assertEqual(vesk.run("fn g() { return 2 }\nlet x = g()")["x"], 2)

    def test_a_program_exit_is_a_system_exit_with_the_status(self):
        vesk = Vesk()
        for status in (0, 3, 255):
            with self.subTest(status=status):
                with self.assertRaises(vesk_lang.VeskExit) as ctx:
                    vesk.run('import "std/proc" as proc\nprint("bye")\nproc.exit(%d)\nprint("not reached")' % status)
                self.assertIsInstance(ctx.exception, SystemExit)
                self.assertEqual(ctx.exception.code, status)
        reached = []
        try:
            vesk.run('import "std/proc" as proc\nproc.exit(2)')
        except SystemExit:
            pass
        finally:
            reached.append(True)
        self.assertEqual(reached, [True])


class OldEntryPointsTest(unittest.TestCase):
    def run_child(self, code):
        return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)

    def test_run_still_ends_the_process_for_fatal_conditions_and_exit(self):
        cases = [
            ("print(nowhere)", 1, "[Runtime Error] Undefined variable 'nowhere'\n"),
            ('import "std/proc" as proc\nproc.exit(7)', 7, ""),
        ]
        for source, status, err in cases:
            with self.subTest(source):
                code = ("import _zorv, vesk_lang\n"
                        "doc = vesk_lang.compile_source(%r)\n"
                        "try:\n    _zorv.run(doc, '.', vesk_lang.Importer())\n"
                        "finally:\n    print('finally ran')\n" % source)
                r = self.run_child(code)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertEqual(r.stderr, err)
                self.assertEqual(r.stdout, "")

    def test_runs_of_the_old_entry_point_leave_a_session_intact(self):
        vesk = Vesk()
        names = vesk.run('import "std/list" as list\nlet data = {"xs": [1, 2, 3]}\n'
                         'fn total() { return list.sum(data["xs"]) }')
        for _ in range(3):  # each gives back what it loaded and collects
            _zorv.run(doc_of('let junk = [1, 2]\nlet s = str(junk) + "x"'))
        self.assertEqual(names["total"](), 6)
        self.assertEqual(vesk.bindings["data"], {"xs": [1, 2, 3]})

    def test_run_raises_plain_runtime_error_and_takes_keywords(self):
        with self.assertRaises(RuntimeError) as ctx:
            _zorv.run(json=doc_of('throw "x"'), base_dir=".", import_cb=None)
        self.assertIs(type(ctx.exception), RuntimeError)
        self.assertEqual(str(ctx.exception), "[Uncaught throw] x")


class SessionMemoryTest(unittest.TestCase):
    def test_runs_give_back_their_code_and_handles_keep_theirs(self):
        # Each run loads code with functions, a class, names and an imported
        # module. Before: a session kept every run's code for the process.
        code = textwrap.dedent("""
            import json, vesk_lang
            def sizes():
                fields = dict(line.split(":", 1) for line in open("/proc/self/status"))
                return int(fields["VmSize"].split()[0]), int(fields["VmRSS"].split()[0])
            src = ('import "std/list" as list\\nfn f(x) { return [x, "name" + str(x)] }\\n'
                   'class C { fn init(v) { self.v = v } fn get() { return self.v } }\\n'
                   'let d = {}\\nfor i in range(50) { d["k" + str(i)] = f(i) }\\n'
                   'let c = C("kept " + str(list.sum([1, 2])))\\nfn show() { return c.get() }')
            doc = vesk_lang.compile_source(src)
            vesk = vesk_lang.Vesk()
            kept = vesk.run_document(doc)["show"]  # a handle from the first run
            for i in range(500):
                vesk.run_document(doc)
            before = sizes()
            for i in range(3000):
                (vesk if i % 50 else vesk_lang.Vesk()).run_document(doc)
            print(json.dumps([before, sizes(), kept()]))
        """)
        r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=600)
        self.assertEqual(r.returncode, 0, r.stderr)
        before, after, shown = __import__("json").loads(r.stdout)
        self.assertEqual(shown, "kept 3")
        self.assertLess(after[0] - before[0], 64 * 1024, (before, after))  # VmSize, KiB
        self.assertLess(after[1] - before[1], 32 * 1024, (before, after))  # VmRSS, KiB


class OneRunTest(unittest.TestCase):
    # Functions, methods through super, closures, a caught error and an
    # imported module: code whose compacted form keeps its names, lines and
    # caches without the document's own instructions beside it.
    PROGRAM = textwrap.dedent("""\
        import "std/list" as list
        class Shape { fn init(n) { self.n = n } fn area() { return self.n } }
        class Square extends Shape {
          fn init(n) { super.init(n) }
          fn area() { return super.area() * self.n }
        }
        fn counter() {
          let n = 0
          fn next() { n = n + 1
            return n }
          return next
        }
        let next = counter()
        let total = 0
        for i in range(5) { total = total + Square(i).area() + next() }
        try { let d = {}
          print(d["missing"]) } catch (e) { print("caught " + e) }
        print(total, list.sum([1, 2, 3]))
        fn deep(k) {
          if k == 0 {
            throw "bottom " + str(total) }
          return deep(k - 1)
        }
        fn later(x) { return [x, next()] }
        deep(3)
    """)

    def run_session(self, one_run, fuse=None):
        out = []
        saved = os.environ.pop("VESK_FUSE", None)
        try:
            if fuse is not None:
                os.environ["VESK_FUSE"] = fuse
            session = _zorv.Session(stdout=out.append, one_run=one_run)
            with self.assertRaises(_zorv.VeskError) as ctx:
                session.run(vesk_lang.compile_source(self.PROGRAM, "one_run.vesk", REPO), REPO,
                            vesk_lang.Importer())
        finally:
            os.environ.pop("VESK_FUSE", None)
            if saved is not None:
                os.environ["VESK_FUSE"] = saved
        later = session.bindings()["later"]
        return session, ("".join(out), str(ctx.exception), ctx.exception.vesk_line, session.call(later, 7))

    def test_a_one_run_session_runs_and_reports_as_any_session(self):
        for fuse in [None, "0", "fallback"]:
            with self.subTest(fuse=fuse):
                _, kept = self.run_session(False, fuse)
                _, one = self.run_session(True, fuse)
                self.assertEqual(one, kept)
                self.assertEqual(one[2], 21)
                self.assertEqual(one[3], [7, 6])

    def test_a_one_run_session_refuses_a_second_run(self):
        session, _ = self.run_session(True)
        with self.assertRaises(RuntimeError) as ctx:
            session.run("[]")
        self.assertIn("one program", str(ctx.exception))
        session, _ = self.run_session(False)
        session.run("[]")


class ExamplesTest(unittest.TestCase):
    EXPECTED = {
        "shop.py": """\
rules define: checked, price
  apple    2.70 EUR
  pear     2.25 EUR
  plum   rejected: {'sku': 'plum', 'reason': 'out of stock'}
total    4.95 EUR
rules checked 3 items
script said: rules loaded, prices in EUR
staff notice: only 0 plum left
""",
        "sandbox.py": """\
spins forever        stopped: VeskTimeout
eats memory          stopped: VeskMemoryLimit
reads a file         failed: [Uncaught throw] __file_read__ is not available: the host withheld the 'files' capability
leaves the process   exited with status 9
   | refused: input is not available: the host withheld the 'input' capability
misbehaves politely  finished
""",
    }

    def test_the_host_examples_print_what_they_should(self):
        for name, expected in self.EXPECTED.items():
            with self.subTest(name):
                path = os.path.join(REPO, "examples", "host", name)
                r = subprocess.run([sys.executable, path], capture_output=True, text=True, timeout=60)
                self.assertEqual((r.returncode, r.stderr), (0, ""))
                self.assertEqual(r.stdout, expected)


if __name__ == "__main__":
    unittest.main()
