# A dict as a sparse table keyed by number-like strings (see sparse.vesk).
SIZE = 300000

table = {}
for i in range(SIZE):
    k = str(100000 + (i * 7) % SIZE)
    if k in table:
        table[k] = table[k] + 1
    else:
        table[k] = 1
for i in range(SIZE):
    k = str(100000 + (i * 3) % SIZE)
    if k in table:
        table[k] = table[k] + i % 5
    else:
        table[k] = 0

hits = 0
misses = 0
total = 0
for i in range(2 * SIZE):
    k = str(100000 + i)
    if k in table:
        hits += 1
        total += table[k]
    else:
        misses += 1
for i in range(0, SIZE, 3):
    table.pop(str(100000 + i), None)
for i in range(SIZE):
    k = str(100000 + i)
    if k in table:
        total += table[k] % 3
    else:
        misses += 1
print("checksum", hits, misses, total, len(table))
