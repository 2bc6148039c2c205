# Dicts as records (see records.vesk).
SIZE = 1000000

people = []
for i in range(1000):
    people.append({"id": i, "name": "p" + str(i), "age": i % 90, "score": 0,
                   "city": "c" + str(i % 13), "active": i % 3 != 0})

total = 0
for r in range(SIZE):
    p = people[r % 1000]
    p["score"] = p["score"] + p["age"] % 7
    if p["city"] == "c3":
        total += p["id"]
    if p["active"]:
        total += 1
    if "nick" in p:
        total += 1000
    rec = {"x": r % 100, "y": r % 37, "tag": p["name"]}
    rec["z"] = rec["x"] * rec["y"]
    total += rec["z"] + len(rec["tag"])
for p in people:
    total += p["score"]
print("checksum", total)
