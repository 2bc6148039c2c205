# Allocation of small objects: binary trees (see bintrees.vesk).
SIZE = 15


class Node:
    def __init__(self, left, right):
        self.left = left
        self.right = right

    def check(self):
        if self.left is None:
            return 1
        return 1 + self.left.check() + self.right.check()


def make(depth):
    if depth == 0:
        return Node(None, None)
    return Node(make(depth - 1), make(depth - 1))


min_depth = 4
max_depth = SIZE
total = make(max_depth + 1).check()
long_lived = make(max_depth)
depth = min_depth
while depth <= max_depth:
    iterations = 2 ** (max_depth - depth + min_depth)
    check = 0
    for i in range(iterations):
        check += make(depth).check()
    total += check + iterations * depth
    depth += 2
total += long_lived.check()
print("checksum", total)
