# Closures: higher-order functions, map/filter/reduce written in the
# language and fed anonymous functions, closures that capture and update
# variables of their enclosing call.
def map_list(xs, f):
    out = []
    for x in xs:
        out.append(f(x))
    return out


def filter_list(xs, keep):
    out = []
    for x in xs:
        if keep(x):
            out.append(x)
    return out


def reduce_list(xs, f, init):
    acc = init
    for x in xs:
        acc = f(acc, x)
    return acc


def make_adder(n):
    return lambda x: x + n


def compose(f, g):
    return lambda x: f(g(x))


def make_counter():
    count = 0

    def step_by(step):
        nonlocal count
        count += step
        return count
    return step_by


xs = list(range(1000))
total = 0
r = 0
while r < 3000:
    f = compose(make_adder(r), lambda x: x * 2)
    ys = map_list(xs, f)
    picked = filter_list(ys, lambda y: y % 3 == 0)
    total += reduce_list(picked, lambda a, b: a + b, 0)
    r += 1

counter = make_counter()
i = 0
while i < 800000:
    counter(i % 5)
    i += 1
print("checksum", total, counter(0))
