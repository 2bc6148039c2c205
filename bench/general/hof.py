# Closures and higher-order functions over lists (see hof.vesk).
SIZE = 1500


def map_(xs, f):
    out = []
    for x in xs:
        out.append(f(x))
    return out


def filter_(xs, keep):
    out = []
    for x in xs:
        if keep(x):
            out.append(x)
    return out


def reduce_(xs, f, init):
    acc = init
    for x in xs:
        acc = f(acc, x)
    return acc


def scale(k):
    return lambda x: x * k


def offset(k):
    return lambda x: (x + k) % 10007


def compose(f, g):
    return lambda x: g(f(x))


def divisible(k):
    return lambda x: x % k == 0


def make_tally():
    seen = 0
    total = 0

    def add(x):
        nonlocal seen, total
        seen += 1
        total += x
        return x

    def result():
        return seen * 7 + total

    return [add, result]


base = []
for i in range(1000):
    base.append(i)

total = 0
for r in range(SIZE):
    stages = [scale(r % 7 + 1), offset(r), scale(3), offset(r * 11)]
    f = reduce_(stages, compose, lambda x: x)
    tally = make_tally()
    ys = map_(map_(base, f), tally[0])
    picked = filter_(ys, divisible(r % 5 + 2))
    total += reduce_(picked, lambda a, b: (a + b) % 1000003, 0) + tally[1]() % 101
print("checksum", total)
