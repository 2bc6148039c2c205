# Exceptions: try/except around calls that raise from a few frames down
# (a third of the time), catch-and-reraise, and try blocks that complete
# normally.
class Thrown(Exception):
    def __init__(self, value):
        self.value = value


def check(i):
    if i % 3 == 0:
        raise Thrown({"code": i % 7})
    return i % 5


def deep(n, i):
    if n == 0:
        return check(i)
    return deep(n - 1, i)


def rethrow(i):
    try:
        raise Thrown(i)
    except Thrown as e:
        raise Thrown(e.value + 1)


caught = 0
sum = 0
i = 0
while i < 750000:
    try:
        sum += deep(3, i)
    except Thrown as e:
        caught += 1
        sum += e.value["code"]
    if i % 4 == 0:
        try:
            rethrow(i)
        except Thrown as e:
            sum += e.value % 11
    i += 1
print("checksum", caught, sum)
