#!/usr/bin/env python3
"""Throughput of Vesk objects in parallel threads, beside lupa's runtimes.

Each of 1, 2, 4 and 8 threads (capped at the machine's cores) gets an
engine of its own, a vesk_lang.Vesk object or a lupa LuaRuntime, and runs
the same CPU-bound program on it: a loop of method calls and field updates
(`--program calls`, the default) or the AWFY Richards benchmark
(`--program richards`, Vesk only). Every thread of a runtime does the same
amount of work, about `--seconds` of one thread's time (measured first);
the figure is the total work per second against one thread's, so a runtime
that scales perfectly shows the thread count. lupa is Debian's
python3-lupa, found in the system's dist-packages folder; without it that
column is left out.

    python3 bench/threads.py                 # 1, 2, 4, 8 threads, 3 rounds
    python3 bench/threads.py -t 1 2 -n 2000000

Standard library only (lupa is optional). Nothing here is a test.
"""

import argparse
import os
import re
import sys
import threading
import time

REPO_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, REPO_ROOT)

import vesk_lang  # noqa: E402

VESK_CALLS = """
class Counter {
  fn init() { self.n = 0; self.calls = 0 }
  fn bump(k) { self.n = self.n + k; self.calls = self.calls + 1 }
}
fn work(iters) {
  let c = Counter()
  let i = 0
  while i < iters { c.bump(i % 7); i = i + 1 }
  return c.n
}
"""

LUA_CALLS = """
function(iters)
  local Counter = {}
  Counter.__index = Counter
  local function new() return setmetatable({n = 0, calls = 0}, Counter) end
  function Counter:bump(k) self.n = self.n + k; self.calls = self.calls + 1 end
  local c = new()
  local i = 0
  while i < iters do c:bump(i % 7); i = i + 1 end
  return c.n
end
"""


def richards_source():
    with open(os.path.join(REPO_ROOT, "bench", "awfy", "richards.vesk"), encoding="utf-8") as f:
        text = f.read()
    return re.sub(r"^let INNER_ITERATIONS = .*$", "let INNER_ITERATIONS = 0", text, count=1, flags=re.M)


def vesk_worker(program, units):
    if program == "calls":
        vesk = vesk_lang.Vesk()
        vesk.run(VESK_CALLS)
        work = vesk.bindings["work"]
        return lambda: work(units)
    vesk = vesk_lang.Vesk(stdout=lambda text: None)
    source = richards_source().replace("let INNER_ITERATIONS = 0", "let INNER_ITERATIONS = %d" % units)
    path = os.path.join(REPO_ROOT, "bench", "awfy", "richards.vesk")
    return lambda: vesk.run(source, path, os.path.dirname(path))


def lua_worker(units):
    if "/usr/lib/python3/dist-packages" not in sys.path:
        sys.path.append("/usr/lib/python3/dist-packages")
    import lupa
    lua = lupa.LuaRuntime()
    work = lua.eval(LUA_CALLS)
    return lambda: work(units)


def lupa_available():
    if "/usr/lib/python3/dist-packages" not in sys.path:
        sys.path.append("/usr/lib/python3/dist-packages")
    try:
        import lupa  # noqa: F401
        return True
    except ImportError:
        return False


def wall_time(make_worker, threads):
    """Seconds for `threads` threads to each run their worker once."""
    workers = [make_worker() for _ in range(threads)]
    start_line = threading.Barrier(threads + 1)
    done = []

    def body(work):
        start_line.wait()
        work()
        done.append(time.perf_counter())

    pool = [threading.Thread(target=body, args=(w,)) for w in workers]
    for t in pool:
        t.start()
    start_line.wait()
    start = time.perf_counter()
    for t in pool:
        t.join()
    return max(done) - start


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("-t", "--threads", type=int, nargs="+", default=[1, 2, 4, 8])
    ap.add_argument("-s", "--seconds", type=float, default=1.0, help="one thread's work, in seconds")
    ap.add_argument("-r", "--rounds", type=int, default=3, help="best of this many rounds")
    ap.add_argument("--program", choices=["calls", "richards"], default="calls")
    args = ap.parse_args()
    cores = os.cpu_count() or 1
    counts = sorted({min(t, cores) for t in args.threads})
    makers = [("vesk", lambda units: vesk_worker(args.program, units))]
    if args.program == "calls" and lupa_available():
        makers.append(("lupa", lua_worker))
    runtimes = []
    for name, make in makers:
        probe = 200000 if args.program == "calls" else 2
        took = wall_time(lambda: make(probe), 1)
        units = max(1, int(probe * args.seconds / took))
        runtimes.append((name, lambda make=make, units=units: make(units)))
        print("%s: %d units per thread" % (name, units))
    print("%s, best of %d rounds, %d cores" % (args.program, args.rounds, cores))
    print("%-8s" % "threads" + "".join("%12s s %9s" % (name, "speedup") for name, _ in runtimes))
    base = {}
    for n in counts:
        row = "%-8d" % n
        for name, make in runtimes:
            t = min(wall_time(make, n) for _ in range(args.rounds))
            if n == counts[0]:
                base[name] = t / counts[0]
            speedup = n * base[name] / t
            row += "%14.3f %9.2f" % (t, speedup)
        print(row, flush=True)


if __name__ == "__main__":
    main()
