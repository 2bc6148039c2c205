# Word counting and sorting (see wordfreq.vesk).
SIZE = 300000
SYLLABLES = ["ka", "lo", "mi", "ne", "ru", "so", "ti", "va", "be", "du"]

seed = 42


def next_rand():
    global seed
    seed = (seed * 16807) % 2147483647
    return seed


def make_word():
    n = 1 + next_rand() % 4
    w = ""
    for i in range(n):
        w += SYLLABLES[next_rand() % 10]
    return w


lines = []
line = []
for i in range(SIZE):
    line.append(make_word())
    if len(line) == 12:
        lines.append(" ".join(line))
        line = []
text = "\n".join(lines)

counts = {}
for ln in text.split("\n"):
    for w in ln.split(" "):
        if w in counts:
            counts[w] = counts[w] + 1
        else:
            counts[w] = 1

pairs = [[w, counts[w]] for w in counts]
ranked = sorted(pairs, key=lambda p: (-p[1], p[0]))

total = len(ranked)
rank = 0
for p in ranked:
    rank += 1
    total += rank * (p[1] + len(p[0]) * 7) % 1000003
print("checksum", total, ranked[0][0], ranked[0][1], ranked[-1][0])
