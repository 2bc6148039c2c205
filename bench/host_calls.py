#!/usr/bin/env python3
"""Calls across the boundary between Python and an embedded interpreter.

Measures, in one process, ns per call for
  script -> host: a script calling a trivial Python function N times
  host -> script: Python calling a trivial script function N times
through vesk_lang.Vesk and, beside it, through lupa (Lua in Python; Debian's
python3-lupa, found in the system's dist-packages folder). Each figure is
the best of a few rounds; "loop" is the same script loop without the call,
so "call" (total minus loop) is the cost of the call alone.

    python3 bench/host_calls.py            # N = 1,000,000
    python3 bench/host_calls.py -n 200000 -r 3

Standard library only (lupa is optional). Nothing here is a test.
"""

import argparse
import os
import sys
import time

REPO_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, REPO_ROOT)

import vesk_lang  # noqa: E402


def best(rounds, fn):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def vesk_figures(n, rounds):
    vesk = vesk_lang.Vesk(functions={"f": lambda x: x})
    vesk.run("""
fn script_calls(n) { let i = 0; while i < n { f(i); i = i + 1 } }
fn script_loop(n) { let i = 0; while i < n { i = i + 1 } }
fn inc(x) { return x + 1 }
""")
    inc = vesk.bindings["inc"]

    def host_calls():
        for i in range(n):
            inc(i)

    def host_loop():
        for i in range(n):
            pass

    return {
        "script -> host": (best(rounds, lambda: vesk.call("script_calls", n)),
                           best(rounds, lambda: vesk.call("script_loop", n))),
        "host -> script": (best(rounds, host_calls), best(rounds, host_loop)),
    }


def lupa_figures(n, rounds):
    for folder in ("/usr/lib/python3/dist-packages",):
        if folder not in sys.path:
            sys.path.append(folder)
    try:
        import lupa
    except ImportError:
        return None, None
    lua = lupa.LuaRuntime()
    lua.globals().f = lambda x: x
    script_calls = lua.eval("function(n) local i = 0 while i < n do f(i) i = i + 1 end end")
    script_loop = lua.eval("function(n) local i = 0 while i < n do i = i + 1 end end")
    inc = lua.eval("function(x) return x + 1 end")

    def host_calls():
        for i in range(n):
            inc(i)

    def host_loop():
        for i in range(n):
            pass

    version = getattr(lupa, "__version__", "?")
    return version, {
        "script -> host": (best(rounds, lambda: script_calls(n)), best(rounds, lambda: script_loop(n))),
        "host -> script": (best(rounds, host_calls), best(rounds, host_loop)),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("-n", type=int, default=1000000, help="calls per measurement")
    parser.add_argument("-r", "--rounds", type=int, default=5, help="rounds; the best is kept")
    args = parser.parse_args()
    n = args.n
    results = {"vesk": vesk_figures(n, args.rounds)}
    version, lua = lupa_figures(n, args.rounds)
    if lua:
        results["lupa %s" % version] = lua
    print("%d calls, best of %d rounds, ns per call" % (n, args.rounds))
    print("%-16s %-16s %8s %8s %8s" % ("", "", "total", "loop", "call"))
    for name, figures in results.items():
        for what, (total, loop) in figures.items():
            ns = 1e9 / n
            print("%-16s %-16s %8.0f %8.0f %8.0f" % (name, what, total * ns, loop * ns, (total - loop) * ns))
    if not lua:
        print("(lupa not found: install Debian's python3-lupa to compare)")


if __name__ == "__main__":
    main()
