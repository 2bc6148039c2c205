"""Memory stays flat while a program makes and drops objects.

Each loop below makes 10,000,000 values of one kind and keeps none of them:
closures (each capturing the activation that made it), instances and dicts.
The collector must reclaim them all, captured activations included, so the
child's peak resident size stays far below what the values would take if
any kind were kept (a single kind kept would be gigabytes)."""

import os
import subprocess
import sys
import textwrap
import unittest

LOOPS = {
    "closures": """
        fn make(i) { return fn () { return i } }
        let i = 0
        while i < 10000000 { let f = make(i); i += 1 }
    """,
    "instances": """
        class Point { fn init(x, y) { self.x = x; self.y = y } }
        let i = 0
        while i < 10000000 { let p = Point(i, i); i += 1 }
    """,
    "dicts": """
        let i = 0
        while i < 10000000 { let d = {"a": i, "b": [i]}; i += 1 }
    """,
}

LIMIT_MB = 50


def peak_rss_mb(program):
    """Runs the program in a child process; its output and peak RSS in MiB."""
    child = textwrap.dedent("""
        import resource, sys, vesk_lang
        vesk_lang.run_source(sys.argv[1] + '\\nprint("done")', "loop.vesk", ".")
        sys.stdout.flush()
        print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024)
    """)
    res = subprocess.run([sys.executable, "-c", child, textwrap.dedent(program)],
                         capture_output=True, text=True, timeout=600)
    return res


class MemoryStaysFlat(unittest.TestCase):
    @unittest.skipIf(os.environ.get("VESK_SANITIZED"),
                     "the sanitizer runtimes hold freed blocks in quarantine and add shadow memory")
    def test_dropped_values_are_reclaimed(self):
        for kind, program in LOOPS.items():
            with self.subTest(kind):
                res = peak_rss_mb(program)
                self.assertEqual(res.returncode, 0, res.stderr)
                done, peak = res.stdout.split()
                self.assertEqual(done, "done")
                self.assertLess(int(peak), LIMIT_MB, "%s: peak %s MiB" % (kind, peak))


BIG_THEN_SMALL = textwrap.dedent("""
    import resource, vesk_lang
    vesk_lang.run_source(
        "class P { fn init(x) { self.x = x; self.y = [x] } }\\n"
        "let keep = []\\nlet i = 0\\nwhile i < 900000 { push(keep, P(i)); i += 1 }\\n", "big.vesk", ".")
    vesk_lang.run_source("let i = 0\\nwhile i < 200000 { let l = [i]; i += 1 }\\n", "small.vesk", ".")
    status = dict(line.split(":", 1) for line in open("/proc/self/status"))
    print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024, int(status["VmRSS"].split()[0]) // 1024)
""")


class MemoryIsGivenBack(unittest.TestCase):
    @unittest.skipIf(os.environ.get("VESK_SANITIZED"),
                     "the sanitizer runtimes hold freed blocks in quarantine and add shadow memory")
    def test_a_dropped_heap_leaves_the_resident_set(self):
        # A host runs a program that keeps a large heap to its end, then a
        # small one: the pages the first left empty go back to the system
        # instead of staying resident for the life of the process.
        res = subprocess.run([sys.executable, "-c", BIG_THEN_SMALL], capture_output=True, text=True, timeout=600)
        self.assertEqual(res.returncode, 0, res.stderr)
        peak, now = map(int, res.stdout.split())
        self.assertGreater(peak, 100, "the first program's heap should have been large")
        self.assertLess(now, peak // 3, "peak %d MiB, resident afterwards %d MiB" % (peak, now))


if __name__ == "__main__":
    unittest.main()
