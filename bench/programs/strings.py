# Strings: building with + and +=, str() of numbers, join, split, replace,
# upper, contains, index, and byte-by-byte indexing.
def one_round(r):
    words = []
    i = 0
    while i < 200:
        words.append("w" + str((i * 7 + r) % 1000))
        i += 1
    line = " ".join(words)
    parts = line.split(" ")
    replaced = line.replace("w1", "X")
    upper = line.upper()
    sevens = 0
    j = 0
    n = len(line)
    while j < n:
        if line[j] == "7":
            sevens += 1
        j += 1
    built = ""
    k = 0
    while k < 50:
        built += parts[k] + ","
        k += 1
    found = 0
    if "w99 " in line:
        found = 1
    return len(parts) + len(replaced) + sevens + len(built) + found + upper.find("W5")


total = 0
r = 0
while r < 10000:
    total += one_round(r)
    r += 1
print("checksum", total)
