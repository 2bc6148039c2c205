# A JSON parser written in the language: recursive descent over the text,
# one character at a time, building dicts and lists; parses the same file
# many times and counts objects, arrays, strings and numbers.
import math
import os


class JsonParser:
    def __init__(self, text):
        self.text = text
        self.pos = 0
        self.n = len(text)
        self.objects = 0
        self.arrays = 0
        self.strings = 0
        self.numbers = 0
        self.number_sum = 0

    def skip_ws(self):
        while self.pos < self.n:
            c = self.text[self.pos]
            if c == " " or c == "\n" or c == "\t" or c == "\r":
                self.pos += 1
            else:
                return None

    def parse_value(self):
        self.skip_ws()
        if self.pos >= self.n:
            raise ValueError("unexpected end of input")
        c = self.text[self.pos]
        if c == "{":
            return self.parse_object()
        if c == "[":
            return self.parse_array()
        if c == "\"":
            return self.parse_string()
        if c == "t":
            self.expect_word("true")
            return True
        if c == "f":
            self.expect_word("false")
            return False
        if c == "n":
            self.expect_word("null")
            return None
        return self.parse_number()

    def expect_word(self, word):
        for ch in word:
            if self.pos >= self.n or self.text[self.pos] != ch:
                raise ValueError("bad literal at " + str(self.pos))
            self.pos += 1

    def parse_object(self):
        self.objects += 1
        self.pos += 1
        obj = {}
        self.skip_ws()
        if self.text[self.pos] == "}":
            self.pos += 1
            return obj
        while True:
            self.skip_ws()
            if self.text[self.pos] != "\"":
                raise ValueError("expected a key at " + str(self.pos))
            key = self.parse_string()
            self.skip_ws()
            if self.text[self.pos] != ":":
                raise ValueError("expected : at " + str(self.pos))
            self.pos += 1
            obj[key] = self.parse_value()
            self.skip_ws()
            c = self.text[self.pos]
            self.pos += 1
            if c == "}":
                return obj
            if c != ",":
                raise ValueError("expected , or } at " + str(self.pos))

    def parse_array(self):
        self.arrays += 1
        self.pos += 1
        arr = []
        self.skip_ws()
        if self.text[self.pos] == "]":
            self.pos += 1
            return arr
        while True:
            arr.append(self.parse_value())
            self.skip_ws()
            c = self.text[self.pos]
            self.pos += 1
            if c == "]":
                return arr
            if c != ",":
                raise ValueError("expected , or ] at " + str(self.pos))

    def parse_string(self):
        self.strings += 1
        self.pos += 1
        out = ""
        while True:
            if self.pos >= self.n:
                raise ValueError("unterminated string")
            c = self.text[self.pos]
            self.pos += 1
            if c == "\"":
                return out
            if c == "\\":
                e = self.text[self.pos]
                self.pos += 1
                if e == "n":
                    out += "\n"
                elif e == "t":
                    out += "\t"
                elif e == "r":
                    out += "\r"
                elif e == "u":
                    self.pos += 4
                    out += "?"
                else:
                    out += e
            else:
                out += c

    def parse_number(self):
        start = self.pos
        digits = ""
        while self.pos < self.n:
            c = self.text[self.pos]
            if c in "0123456789+-.eE":
                digits += c
                self.pos += 1
            else:
                break
        if self.pos == start:
            raise ValueError("unexpected character at " + str(self.pos))
        v = float(digits)
        self.numbers += 1
        self.number_sum += v
        return v


# Without BENCH_JSON_FILE (run.py sets it): the data beside the repository, run from its root.
path = os.environ.get("BENCH_JSON_FILE", "../shared/perf-data/awfy-json-rap-minified.json")
with open(path, encoding="utf-8") as f:
    text = f.read()

objects = 0
arrays = 0
strings = 0
numbers = 0
number_sum = 0
operations = 0
rnd = 0
while rnd < 240:
    p = JsonParser(text)
    doc = p.parse_value()
    objects += p.objects
    arrays += p.arrays
    strings += p.strings
    numbers += p.numbers
    number_sum += p.number_sum
    operations += len(doc["operations"])
    rnd += 1
print("checksum", objects, arrays, strings, numbers, math.floor(number_sum), operations)
