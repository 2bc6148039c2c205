"""Ctrl-C: SIGINT ends a running program promptly, under the vesk command
(a one-line message, status 130) and through the Python API
(KeyboardInterrupt), also while the program sleeps or waits for input; the
engine then runs the next program."""
import os
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import unittest

ENV = dict(os.environ)
ENV["PYTHONUNBUFFERED"] = "1"

# Each program prints "ready" once it is about to spin, sleep or wait.
PROGRAMS = {
    "endless loop": 'print("ready")\nwhile true {}',
    "sleep": 'import "std/time" as time\nprint("ready")\ntime.sleep(60)',
    "input": 'print("ready")\nlet line = input()\nprint("read", line)',
}


def default_sigint():
    # A child of a shell's background job starts with SIGINT ignored, and
    # Python then installs no handler of its own: start as a terminal would.
    signal.signal(signal.SIGINT, signal.SIG_DFL)


class InterruptTest(unittest.TestCase):
    def start(self, argv):
        proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, env=ENV, preexec_fn=default_sigint)
        # A child that misses the signal is ended, and the test then fails
        # on its output instead of waiting for ever.
        guard = threading.Timer(60, proc.kill)
        guard.daemon = True
        guard.start()
        self.addCleanup(guard.cancel)
        self.addCleanup(proc.kill)
        return proc

    def finish(self, proc):
        """(status, rest of stdout, stderr). Read through the same buffered
        files as the lines before: communicate() would read the pipes
        beneath them and miss what readline() already buffered."""
        proc.stdin.close()
        out, err = proc.stdout.read(), proc.stderr.read()
        return proc.wait(timeout=10), out, err

    def interrupt_when_ready(self, proc):
        """Sends SIGINT after the child says ready; returns the next line and
        the seconds it took to come."""
        self.assertEqual(proc.stdout.readline(), "ready\n")
        time.sleep(0.2)
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        line = proc.stdout.readline()
        return line, time.monotonic() - sent

    def test_the_vesk_command_ends_with_status_130(self):
        for name, source in PROGRAMS.items():
            with self.subTest(name):
                with tempfile.NamedTemporaryFile("w", suffix=".vesk", delete=False) as f:
                    f.write(source + "\n")
                try:
                    proc = self.start([sys.executable, "-m", "vesk_lang", f.name])
                    self.assertEqual(proc.stdout.readline(), "ready\n")
                    time.sleep(0.2)
                    sent = time.monotonic()
                    proc.send_signal(signal.SIGINT)
                    status, out, err = self.finish(proc)
                    took = time.monotonic() - sent
                finally:
                    os.unlink(f.name)
                self.assertEqual(status, 130, err)
                self.assertEqual(err, "vesk: interrupted\n")
                self.assertEqual(out, "")
                self.assertLess(took, 1.0)

    def test_run_source_raises_keyboard_interrupt_and_the_next_run_completes(self):
        child = textwrap.dedent("""
            import sys, vesk_lang
            for source in sys.argv[1:]:
                try:
                    vesk_lang.run_source(source)
                    print("completed")
                except KeyboardInterrupt:
                    print("interrupted")
                vesk_lang.run_source('print("second run")')
        """)
        proc = self.start([sys.executable, "-c", child] + list(PROGRAMS.values()))
        for name in PROGRAMS:
            with self.subTest(name):
                line, took = self.interrupt_when_ready(proc)
                self.assertEqual(line, "interrupted\n")
                self.assertLess(took, 1.0)
                self.assertEqual(proc.stdout.readline(), "second run\n")
        self.assertEqual(self.finish(proc), (0, "", ""))

    def test_a_host_object_run_and_a_call_from_python_are_interrupted(self):
        child = textwrap.dedent("""
            import vesk_lang
            vesk = vesk_lang.Vesk()
            try:
                vesk.run('print("ready")\\nwhile true {}')
            except KeyboardInterrupt:
                print("interrupted run")
            vesk.run('fn spin() { print("ready")\\n while true {} }')
            try:
                vesk.call("spin")
            except KeyboardInterrupt:
                print("interrupted call")
            print(vesk.run("let x = 1 + 1")["x"])
        """)
        proc = self.start([sys.executable, "-c", child])
        for expected in ("interrupted run\n", "interrupted call\n"):
            line, took = self.interrupt_when_ready(proc)
            self.assertEqual(line, expected)
            self.assertLess(took, 1.0)
        self.assertEqual(self.finish(proc), (0, "2\n", ""))


if __name__ == "__main__":
    unittest.main()
