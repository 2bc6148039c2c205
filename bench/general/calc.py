# A tokenizer and an evaluator over strings (see calc.vesk).
SIZE = 15000
M = 1000003
DIGITS = {"0": 0, "1": 1, "2": 2, "3": 3, "4": 4, "5": 5, "6": 6, "7": 7, "8": 8, "9": 9}

seed = 7


def next_rand():
    global seed
    seed = (seed * 16807) % 2147483647
    return seed


def gen(depth):
    if depth == 0 or next_rand() % 4 == 0:
        return str(next_rand() % 1000)
    op = ["+", "-", "*"][next_rand() % 3]
    return "(" + gen(depth - 1) + " " + op + " " + gen(depth - 1) + ")"


def tokenize(src):
    toks = []
    i = 0
    n = len(src)
    while i < n:
        c = src[i]
        if c in DIGITS:
            v = 0
            while i < n and src[i] in DIGITS:
                v = v * 10 + DIGITS[src[i]]
                i += 1
            toks.append(v)
        else:
            if c != " ":
                toks.append(c)
            i += 1
    return toks


class Parser:
    def __init__(self, toks):
        self.toks = toks
        self.pos = 0

    def peek(self):
        if self.pos < len(self.toks):
            return self.toks[self.pos]
        return None

    def next(self):
        t = self.toks[self.pos]
        self.pos += 1
        return t

    def expr(self):
        v = self.term()
        while self.peek() == "+" or self.peek() == "-":
            if self.next() == "+":
                v = (v + self.term()) % M
            else:
                v = (v - self.term() + M) % M
        return v

    def term(self):
        v = self.factor()
        while self.peek() == "*":
            self.next()
            v = (v * self.factor()) % M
        return v

    def factor(self):
        t = self.next()
        if t == "(":
            v = self.expr()
            self.next()
            return v
        return t


total = 0
chars = 0
for i in range(SIZE):
    src = gen(6)
    chars += len(src)
    total = (total + Parser(tokenize(src)).expr()) % M
print("checksum", total, chars)
