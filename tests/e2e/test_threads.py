"""Engines in threads: each Vesk object its own engine, run without the
interpreter lock; other threads go on, objects run in parallel, one object
serves one thread at a time, interrupt() ends a run from another thread,
handles stay with their object."""
import os
import signal
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", ".."))
from vesk_lang import Vesk, VeskError, VeskInterrupted  # noqa: E402

SPIN = "let n = 0\nwhile true { n = n + 1 }"
COUNT = "fn count(k) { let s = 0\n for i in range(0, k) { s = s + i }\n return s }"


def run_in_thread(target):
    box = {}

    def body():
        try:
            box["result"] = target()
        except BaseException as e:  # noqa: BLE001 - reported to the test
            box["error"] = e

    t = threading.Thread(target=body)
    t.start()
    return t, box


def ticks_for(seconds):
    n = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        time.sleep(0.001)
        n += 1
    return n


class ParallelTest(unittest.TestCase):
    def test_another_python_thread_keeps_running_during_a_run(self):
        idle = ticks_for(0.5)
        vesk = Vesk(time_limit=0.6)
        box = {}
        t = threading.Thread(target=lambda: box.update(ticks=ticks_for(0.5)))
        start = time.monotonic()
        t.start()
        with self.assertRaises(Exception):
            vesk.run(SPIN)
        t.join()
        self.assertGreater(time.monotonic() - start, 0.5)
        self.assertGreaterEqual(box["ticks"], idle // 2)

    def test_one_object_from_two_threads_runs_one_at_a_time(self):
        vesk = Vesk()
        vesk.run(COUNT + "\nlet calls = []\nfn note(x) { calls.push(x)\n return len(calls) }")
        results = {}

        def caller(k):
            out = []
            for _ in range(50):
                out.append(vesk.call("count", k))
                vesk.call("note", k)
            results[k] = out

        threads = [threading.Thread(target=caller, args=(k,)) for k in (1000, 2000)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(results[1000], [499500] * 50)
        self.assertEqual(results[2000], [1999000] * 50)
        self.assertEqual(vesk.call("note", 0), 101)

    def test_four_objects_in_four_threads_keep_their_output_and_host_functions(self):
        program = 'for i in range(0, 3) { print(tag(i)) }\nlet done = mine'
        errors = []

        def worker(w):
            out = []
            vesk = Vesk(globals={"mine": w}, functions={"tag": lambda i: "%d:%d" % (w, i)}, stdout=out.append)
            for r in range(200):
                del out[:]
                names = vesk.run(program)
                if "".join(out) != "%d:0\n%d:1\n%d:2\n" % (w, w, w) or names["done"] != w:
                    errors.append((w, r, "".join(out), names["done"]))
                    return

        threads = [threading.Thread(target=worker, args=(w,)) for w in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(errors, [])

    def test_a_host_function_runs_another_object_and_calls_back_into_its_own(self):
        inner = Vesk()
        outer = None

        def helper(x):
            names = inner.run("let y = %d * 2" % x)
            return names["y"] + outer.call("base")

        outer = Vesk(functions={"helper": helper})
        names = outer.run("fn base() { return 100 }\nlet r = helper(21)")
        self.assertEqual(names["r"], 142)


class InterruptTest(unittest.TestCase):
    CASES = [
        ("endless loop", SPIN),
        ("sleep", 'import "std/time" as time\ntime.sleep(60)'),
        ("long builtin", "let xs = range(0, 40000000)"),
    ]

    def test_interrupt_from_another_thread_ends_the_run_and_the_object_goes_on(self):
        for name, program in self.CASES:
            with self.subTest(name):
                vesk = Vesk()
                t, box = run_in_thread(lambda: vesk.run("try {\n" + program + "\n} catch (e) { print(e) }"))
                time.sleep(0.2)
                asked = time.monotonic()
                vesk.interrupt()
                t.join(5)
                self.assertFalse(t.is_alive())
                self.assertLess(time.monotonic() - asked, 0.5)
                self.assertIsInstance(box.get("error"), VeskInterrupted)
                self.assertIsInstance(box["error"], VeskError)
                self.assertEqual(vesk.run("let ok = 1 + 1")["ok"], 2)

    def test_python_signal_handlers_run_during_a_run_on_the_main_thread(self):
        # A handler may interrupt the object, or raise: either ends the run.
        vesk = Vesk()
        previous = signal.signal(signal.SIGALRM, lambda *a: vesk.interrupt())
        try:
            signal.setitimer(signal.ITIMER_REAL, 0.1)
            with self.assertRaises(VeskInterrupted):
                vesk.run(SPIN)

            def boom(*a):
                raise ValueError("from the handler")

            signal.signal(signal.SIGALRM, boom)
            signal.setitimer(signal.ITIMER_REAL, 0.1)
            with self.assertRaisesRegex(ValueError, "from the handler"):
                vesk.run(SPIN)
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
            signal.signal(signal.SIGALRM, previous)
        self.assertEqual(vesk.run("let x = 1")["x"], 1)

    def test_an_interrupt_with_nothing_running_does_not_reach_the_next_run(self):
        vesk = Vesk()
        vesk.interrupt()
        self.assertEqual(vesk.run("let x = 3")["x"], 3)

    def test_a_call_from_python_is_interrupted(self):
        vesk = Vesk()
        vesk.run("fn spin() { while true {} }")
        t, box = run_in_thread(lambda: vesk.call("spin"))
        time.sleep(0.1)
        vesk.interrupt()
        t.join(5)
        self.assertIsInstance(box.get("error"), VeskInterrupted)


class IsolationTest(unittest.TestCase):
    def test_a_handle_is_refused_by_another_object(self):
        a = Vesk()
        f = a.run("fn f() { return 1 }")["f"]
        b = Vesk(functions={"give": lambda: f})
        b.run("fn take(x) { return x }\nfn ask() { return give() }")
        with self.assertRaisesRegex(TypeError, "owner.*receiver"):
            b.call("take", f)
        with self.assertRaisesRegex(VeskError, "owner.*receiver"):
            b.call("ask")
        with self.assertRaisesRegex(TypeError, "owner.*receiver"):
            Vesk(globals={"g": f}).run("let x = g")
        self.assertEqual(f(), 1)

    def test_memory_used_follows_the_scripts_data(self):
        vesk = Vesk(memory_limit=256 << 20)
        vesk.run("let x = 1")
        small = vesk.memory_used
        vesk.run("let big = []\nfor i in range(0, 200000) { big.push([i]) }")
        grown = vesk.memory_used
        vesk.run("let big = 0")
        self.assertGreater(grown, small + (4 << 20))
        self.assertLess(vesk.memory_used, grown // 4)
        other = Vesk()
        other.run("let y = 2")
        self.assertLess(other.memory_used, grown // 4)


if __name__ == "__main__":
    unittest.main()
