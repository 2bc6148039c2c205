# Exceptions through several frames (see exceptions.vesk).
SIZE = 400000


class AppError(Exception):
    def __init__(self, code, depth):
        self.code = code
        self.depth = depth


class DictError(Exception):
    def __init__(self, d):
        self.d = d


def validate(i, depth):
    if depth > 0:
        return validate(i, depth - 1) + 1
    if i % 5 == 0:
        raise AppError(i % 11, depth)
    if i % 7 == 0:
        raise DictError({"code": i % 13})
    if i % 9 == 0:
        xs = [1, 2, 3]
        return xs[i]
    return i % 3


def wrapped(i):
    try:
        return validate(i, i % 6)
    except AppError as e:
        raise DictError({"code": e.code + 100})


def guarded(i):
    try:
        return wrapped(i)
    except IndexError:
        return 1000
    except DictError as e:
        return -e.d["code"]


total = 0
failures = 0
for i in range(SIZE):
    v = guarded(i)
    if v < 0:
        failures += 1
    total += v
    try:
        total += validate(i + 1, 2)
    except Exception:
        failures += 1
print("checksum", total, failures)
