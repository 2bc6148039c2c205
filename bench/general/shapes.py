# Polymorphic method calls over a mixed list (see shapes.vesk).
SIZE = 1500


class Shape:
    def __init__(self, size):
        self.size = size

    def grow(self, k):
        self.size = (self.size + k) % 97 + 1

    def describe(self):
        return self.area() * 3 + self.perimeter()


class Square(Shape):
    def area(self):
        return self.size * self.size

    def perimeter(self):
        return 4 * self.size


class Rect(Shape):
    def __init__(self, size, other):
        super().__init__(size)
        self.other = other

    def area(self):
        return self.size * self.other

    def perimeter(self):
        return 2 * (self.size + self.other)


class Circle(Shape):
    def area(self):
        return 3 * self.size * self.size

    def perimeter(self):
        return 6 * self.size


class Triangle(Shape):
    def area(self):
        return self.size * self.size / 2

    def perimeter(self):
        return 3 * self.size

    def describe(self):
        return self.area() + self.perimeter() * 2


class Cube(Square):
    def area(self):
        return 6 * self.size * self.size

    def volume(self):
        return self.size * self.size * self.size


shapes = []
for i in range(1000):
    k = i % 5
    if k == 0:
        shapes.append(Square(i % 13 + 1))
    elif k == 1:
        shapes.append(Rect(i % 11 + 1, i % 7 + 2))
    elif k == 2:
        shapes.append(Circle(i % 17 + 1))
    elif k == 3:
        shapes.append(Triangle(i % 9 * 2 + 2))
    else:
        shapes.append(Cube(i % 5 + 1))

total = 0
for r in range(SIZE):
    for s in shapes:
        total += s.describe() + s.area() % 7
        s.grow(r % 3)
    total = total % 1000000007
print("checksum", total)
