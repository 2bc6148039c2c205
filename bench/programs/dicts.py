# Dicts: word frequency with membership tests/keys/del over string keys,
# then small dict literals built and read in a loop.
seed = 42


def next_rand():
    global seed
    seed = (seed * 16807) % 2147483647
    return seed


counts = {}
i = 0
while i < 900000:
    w = "k" + str(next_rand() % 5000)
    if w in counts:
        counts[w] += 1
    else:
        counts[w] = 1
    i += 1

distinct = 0
maxc = 0
sumsq = 0
for k in list(counts.keys()):
    c = counts[k]
    distinct += 1
    if c > maxc:
        maxc = c
    sumsq += c * c

# Drop the rare words, then look every vocabulary word up again.
for k in list(counts.keys()):
    if counts[k] < 60:
        del counts[k]
kept = len(counts)
hits = 0
v = 0
while v < 5000:
    if ("k" + str(v)) in counts:
        hits += counts["k" + str(v)]
    v += 1

acc = 0
j = 0
while j < 450000:
    rec = {"id": j, "name": "item", "score": j % 17, "tags": 3}
    rec["score"] = rec["score"] + 1
    acc += rec["score"] + rec["id"] % 3 + rec["tags"]
    j += 1
print("checksum", distinct, maxc, sumsq, kept, hits, acc)
