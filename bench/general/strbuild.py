# String building and scanning (see strbuild.vesk).
SIZE = 12000


def build_line(i):
    s = "row " + str(i) + ":"
    for k in range(8):
        s += " " + str((i * 31 + k * 7) % 1000)
    return s + ";"


def scan(line):
    digits = 0
    spaces = 0
    n = len(line)
    j = 0
    while j < n:
        c = line[j]
        if c == " ":
            spaces += 1
        elif c in "0123456789":
            digits += 1
        j += 1
    return digits * 3 + spaces


total = 0
for r in range(SIZE):
    lines = []
    for i in range(20):
        lines.append(build_line(r * 20 + i))
    text = "\n".join(lines)
    parts = text.split(" ")
    total += len(parts) + len(parts[r % len(parts)])
    total += scan(lines[r % 20])
    total += len(text.replace("row", "R"))
    if " 999 " in text:
        total += 1
    total += text.find(";") + len(lines[r % 7].upper())
    acc = ""
    for p in parts:
        if p.startswith("1"):
            acc += p
    total += len(acc)
print("checksum", total)
