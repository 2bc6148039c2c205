# Per-construct timings, the CPython side of constructs.vesk: each line
# prints a name and the nanoseconds one loop iteration took.
import os
import time

N = 1000000
ONLY = os.environ.get("CONSTRUCT")


def t(name, f):
    if ONLY is not None and ONLY != name:
        return
    t0 = time.perf_counter()
    f()
    print(name, int((time.perf_counter() - t0) * 1e9 / N))


class C:
    def __init__(self):
        self.a = 1
        self.b = 2

    def m(self, x):
        return x


gv = 0
parts = ["word" + str(k % 100) for k in range(10000)]
big = " ".join(parts)
D = {"k" + str(k): k for k in range(100000)}


def empty_loop():
    i = 0
    while i < N:
        i += 1


def global_read_write():
    global gv
    i = 0
    while i < N:
        gv = gv + 1
        i += 1


def call():
    f = lambda: 1
    i = 0
    while i < N:
        f()
        i += 1


def method_call():
    o = C()
    i = 0
    while i < N:
        o.m(i)
        i += 1


def attr_read():
    o = C()
    s = 0
    i = 0
    while i < N:
        s = s + o.a
        i += 1


def attr_write():
    o = C()
    i = 0
    while i < N:
        o.a = i
        i += 1


def attr_plus_eq():
    o = C()
    i = 0
    while i < N:
        o.a += 1
        i += 1


def new_instance():
    i = 0
    while i < N:
        C()
        i += 1


def list_index():
    l = [1, 2, 3, 4]
    s = 0
    i = 0
    while i < N:
        s = s + l[i % 4]
        i += 1


def list_index_set():
    l = [0, 0, 0, 0]
    i = 0
    while i < N:
        l[i % 4] = i
        i += 1


def list_push():
    l = []
    i = 0
    while i < N:
        l.append(i)
        i += 1


def list_literal():
    i = 0
    while i < N:
        x = [i, 2, 3]
        i += 1


def list_concat():
    i = 0
    while i < N:
        x = [1, 2] + [3]
        i += 1


def dict_get_set():
    d = {"a": 1}
    i = 0
    while i < N:
        d["a"] = d["a"] + 1
        i += 1


def dict_literal():
    i = 0
    while i < N:
        d = {"a": i, "b": 2}
        i += 1


def dict_has():
    d = {"a": 1, "b": 2}
    i = 0
    while i < N:
        "b" in d
        i += 1


def dict_big_lookup():
    s = 0
    i = 0
    while i < N:
        s += D["k" + str(i % 100000)]
        i += 1


def str_of_num():
    i = 0
    while i < N:
        str(i)
        i += 1


def str_concat():
    a = "ab"
    i = 0
    while i < N:
        s = a + "cd"
        i += 1


def str_index():
    i = 0
    while i < N:
        big[i % 10000]
        i += 1


def str_eq():
    a = "hello world"
    b = "hello worle"
    i = 0
    while i < N:
        a == b
        i += 1


def or_chain():
    c = "x"
    i = 0
    n = 0
    while i < N:
        if c == " " or c == "\n" or c == "\t" or c == "\r":
            n += 1
        i += 1


def closure_update():
    c = 0

    def f():
        nonlocal c
        c += 1
    i = 0
    while i < N:
        f()
        i += 1


def make_closure():
    i = 0
    while i < N:
        g = lambda: i
        i += 1


def try_no_throw():
    i = 0
    while i < N:
        try:
            i += 1
        except Exception:
            pass


class Thrown(Exception):
    def __init__(self, value):
        self.value = value


def try_throw():
    i = 0
    while i < N:
        try:
            raise Thrown(i)
        except Thrown:
            pass
        i += 1


def for_list():
    l = list(range(N))
    s = 0
    for x in l:
        s += x


def num_parse():
    i = 0
    while i < N:
        float("123.5")
        i += 1


def floor_div():
    i = 0
    while i < N:
        x = i // 2
        i += 1


def split_10k_words_per_1000():
    i = 0
    while i < N / 1000:
        big.split(" ")
        i += 1


def keys_100k_per_100():
    i = 0
    while i < N / 100000:
        list(D.keys())
        i += 1


def build_string_40k_per_25():
    s = ""
    i = 0
    while i < N / 25:
        s += "ab"
        i += 1


for f in [empty_loop, global_read_write, call, method_call, attr_read, attr_write,
          attr_plus_eq, new_instance, list_index, list_index_set, list_push, list_literal,
          list_concat, dict_get_set, dict_literal, dict_has, dict_big_lookup, str_of_num,
          str_concat, str_index, str_eq, or_chain, closure_update, make_closure,
          try_no_throw, try_throw, for_list, num_parse, floor_div,
          split_10k_words_per_1000, keys_100k_per_100, build_string_40k_per_25]:
    t(f.__name__, f)
