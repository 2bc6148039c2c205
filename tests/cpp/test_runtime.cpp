// The runtime records: dict probing, growth, slot order and removal; list
// growth; blocks given back to the collector; the text form of values;
// equality.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/arena.h"
#include "runtime/dict.h"
#include "runtime/display.h"
#include "runtime/error.h"
#include "runtime/gc.h"
#include "runtime/list.h"
#include "runtime/object.h"
#include "runtime/state.h"
#include "runtime/text.h"

namespace {

// ---- helpers ----

uint32_t home(const char* key, int32_t capacity) { return vesk_hash(key) % (uint32_t)capacity; }

// Distinct keys "k0", "k1", ... whose home slot at the capacity is the one given.
std::vector<const char*> keys_at_home(uint32_t slot, int32_t capacity, int n) {
  std::vector<const char*> out;
  for (int i = 0; (int)out.size() < n; i++) {
    std::string k = "k" + std::to_string(i);
    if (home(k.c_str(), capacity) == slot) out.push_back(str_dup(k.c_str()));
  }
  return out;
}

// A slot's state as the rules name it: 0 never used, 1 holding a key, 2
// given up by a removal. Its tag and its key must agree on it.
// A removed slot keeps its emptied entry, within the entries in use.
int slot_state(const Dict* d, int32_t i) {
  uint32_t tag = dict_tags(d)[i];
  uint32_t entry = dict_index(d)[i];
  if (tag & 1) {
    EXPECT_LT(entry, (uint32_t)dict_entries_used(d)) << "slot " << i;
    const char* key = d->entries[entry].key;
    EXPECT_NE(key, nullptr) << "slot " << i;
    if (key) {
      EXPECT_EQ(tag, dict_tag(vesk_hash(key))) << "slot " << i;
    }
    return 1;
  }
  EXPECT_TRUE(tag == DICT_UNUSED || tag == DICT_REMOVED) << "slot " << i << " tag " << tag;
  if (tag == DICT_UNUSED) return 0;
  EXPECT_LT(entry, (uint32_t)dict_entries_used(d)) << "slot " << i;
  EXPECT_EQ(d->entries[entry].key, nullptr) << "slot " << i;
  return 2;
}

int32_t slot_of(Dict* d, const char* key) {
  for (int32_t i = 0; i < d->capacity; i++)
    if (slot_state(d, i) == 1 && strcmp(dict_slot_entry(d, i)->key, key) == 0) return i;
  return -1;
}

// The keys in slot order.
std::vector<std::string> slot_order(Dict* d) {
  std::vector<std::string> out;
  for (int32_t i = 0; i < d->capacity; i++)
    if (slot_state(d, i) == 1) out.push_back(dict_slot_entry(d, i)->key);
  return out;
}

// The slot whose entry is e, or -1 for null.
int32_t slot_holding(const Dict* d, const DictEntry* e) {
  for (int32_t i = 0; e && i < d->capacity; i++)
    if (dict_slot_entry(d, i) == e) return i;
  return -1;
}

List* make_list(std::vector<Value> items) {
  List* l = list_new();
  for (Value v : items) list_append(l, v);
  return l;
}

Dict* make_dict(std::vector<std::pair<const char*, Value>> pairs) {
  Dict* d = dict_new();
  for (auto& [k, v] : pairs) dict_set(d, str_dup(k), v);
  return d;
}

std::string show(Value v, int32_t size = 4096) {
  std::vector<char> buf((size_t)size + 16, '#');
  vesk_display(buf.data(), size, v);
  EXPECT_EQ(buf[(size_t)size], '#') << "display wrote past its buffer";
  return std::string(buf.data());
}

Value S(const char* s) { return vstr(str_dup(s)); }
Value N(double d) { return vnum(d); }

// ---- dict ----

TEST(RuntimeDict, KeyStartsAtItsHomeSlot) {
  EXPECT_EQ(vesk_hash(""), 5381u);
  EXPECT_EQ(vesk_hash("a"), 5381u * 33 + 'a');
  // Bytes count as unsigned values.
  EXPECT_EQ(vesk_hash("\xff"), 5381u * 33 + 255);
  Dict* d = make_dict({{"", N(1)}, {"a", N(2)}});
  EXPECT_EQ(slot_of(d, ""), (int32_t)home("", 8));
  EXPECT_EQ(slot_of(d, "a"), (int32_t)home("a", 8));
  ASSERT_NE(dict_get(d, VESK_STR("")), nullptr);
  EXPECT_EQ(dict_get(d, VESK_STR(""))->value.as.num, 1);
  EXPECT_EQ(dict_get(d, VESK_STR("b")), nullptr);
}

TEST(RuntimeDict, CollidingKeysShareAProbeRunWrappingToSlotZero) {
  // Three keys whose home is the last slot: the second wraps to slot 0, the
  // third takes slot 1.
  std::vector<const char*> k = keys_at_home(7, 8, 3);
  Dict* d = dict_new();
  for (int i = 0; i < 3; i++) dict_set(d, k[i], N(i));
  ASSERT_EQ(d->capacity, 8);
  EXPECT_EQ(slot_of(d, k[0]), 7);
  EXPECT_EQ(slot_of(d, k[1]), 0);
  EXPECT_EQ(slot_of(d, k[2]), 1);
  for (int i = 0; i < 3; i++) {
    ASSERT_NE(dict_get(d, k[i]), nullptr) << k[i];
    EXPECT_EQ(dict_get(d, k[i])->value.as.num, i);
  }
  // A key with the same home that was never inserted is absent.
  EXPECT_EQ(dict_get(d, keys_at_home(7, 8, 4)[3]), nullptr);
}

TEST(RuntimeDict, ReplacementKeepsTheFirstKeyAndCountAndReplacesTheWholeValue) {
  Dict* d = dict_new();
  const char* first = str_dup("name");
  Value sup;
  sup.tag = T_SUPER;
  sup.as.bits = 0x1234;
  sup.extra = 0x5678;
  dict_set(d, first, sup);
  dict_set(d, str_dup("name"), N(2.5));
  EXPECT_EQ(d->count, 1);
  DictEntry* e = dict_get(d, VESK_STR("name"));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->key, first);
  EXPECT_EQ(e->value.tag, T_NUMBER);
  EXPECT_EQ(e->value.as.num, 2.5);
  EXPECT_EQ(e->value.extra, 0u);
}

TEST(RuntimeDict, TheCallMadeAtFourEntriesGrowsToSixteen) {
  for (bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "replacement" : "fifth key");
    Dict* d = make_dict({{"a", N(1)}, {"b", N(2)}, {"c", N(3)}, {"d", N(4)}});
    EXPECT_EQ(d->capacity, 8);
    EXPECT_EQ(d->count, 4);
    dict_set(d, replace ? VESK_STR("a") : VESK_STR("e"), N(9));
    EXPECT_EQ(d->capacity, 16);
    EXPECT_EQ(d->count, replace ? 4 : 5);
    for (const char* k : {"a", "b", "c", "d"}) EXPECT_NE(dict_get(d, str_dup(k)), nullptr) << k;
  }
  // And at 8 entries of 16 to 32.
  Dict* d = dict_new();
  for (int i = 0; i < 8; i++) dict_set(d, str_dup(("x" + std::to_string(i)).c_str()), N(i));
  EXPECT_EQ(d->capacity, 16);
  dict_set(d, VESK_STR("x0"), N(0));
  EXPECT_EQ(d->capacity, 32);
}

TEST(RuntimeDict, GrowthReinsertsInOldSlotOrder) {
  // A and B share a home of 7 at capacity 8 and the same home at 16. A is
  // inserted first and takes slot 7; B wraps to slot 0. Growth reinserts
  // slot 0 before slot 7, so B takes the shared home and A the slot after.
  std::string a, b;
  for (int i = 0; b.empty(); i++) {
    std::string k = "p" + std::to_string(i);
    if (home(k.c_str(), 8) != 7) continue;
    if (a.empty()) a = k;
    else if (home(k.c_str(), 16) == home(a.c_str(), 16)) b = k;
  }
  uint32_t h = home(a.c_str(), 16);
  // Two fillers that sit in their own homes in both tables, clear of the
  // slots A and B use.
  std::vector<std::string> fill;
  for (int i = 0; fill.size() < 2; i++) {
    std::string f = "f" + std::to_string(i);
    uint32_t h8 = home(f.c_str(), 8), h16 = home(f.c_str(), 16);
    bool ok = h8 != 7 && h8 != 0 && h16 != h && h16 != (h + 1) % 16;
    for (auto& g : fill) ok = ok && home(g.c_str(), 8) != h8 && home(g.c_str(), 16) != h16;
    if (ok) fill.push_back(f);
  }
  Dict* d = dict_new();
  dict_set(d, str_dup(a.c_str()), N(1));
  dict_set(d, str_dup(b.c_str()), N(2));
  for (auto& f : fill) dict_set(d, str_dup(f.c_str()), N(0));
  ASSERT_EQ(d->capacity, 8);
  EXPECT_EQ(slot_of(d, a.c_str()), 7);
  EXPECT_EQ(slot_of(d, b.c_str()), 0);
  dict_set(d, str_dup(a.c_str()), N(3));  // a replacement grows the table too
  ASSERT_EQ(d->capacity, 16);
  EXPECT_EQ(slot_of(d, b.c_str()), (int32_t)h);
  EXPECT_EQ(slot_of(d, a.c_str()), (int32_t)((h + 1) % 16));
  for (auto& f : fill) EXPECT_EQ(slot_of(d, f.c_str()), (int32_t)home(f.c_str(), 16)) << f;
  EXPECT_EQ(dict_get(d, str_dup(a.c_str()))->value.as.num, 3);
}

TEST(RuntimeDict, RemovalKeepsEveryOtherKeyFindableAndInPlace) {
  std::vector<const char*> k = keys_at_home(7, 8, 3);  // slots 7, 0, 1
  Dict* d = dict_new();
  for (int i = 0; i < 3; i++) dict_set(d, k[i], N(i));
  dict_delete(d, k[0]);
  EXPECT_EQ(d->count, 2);
  EXPECT_EQ(dict_get(d, k[0]), nullptr);
  // The keys after the removed one in its probe run stay where they were.
  EXPECT_EQ(slot_of(d, k[1]), 0);
  EXPECT_EQ(slot_of(d, k[2]), 1);
  ASSERT_NE(dict_get(d, k[2]), nullptr);
  EXPECT_EQ(dict_get(d, k[2])->value.as.num, 2);
  // Setting a key that lies beyond the removed slot replaces it instead of
  // adding a second copy in the freed slot.
  dict_set(d, k[2], N(20));
  EXPECT_EQ(d->count, 2);
  EXPECT_EQ(slot_of(d, k[2]), 1);
  EXPECT_EQ(dict_get(d, k[2])->value.as.num, 20);
  // A new key of the same run reuses the freed slot.
  const char* k3 = keys_at_home(7, 8, 4)[3];
  dict_set(d, k3, N(3));
  EXPECT_EQ(slot_of(d, k3), 7);
  EXPECT_EQ(d->count, 3);
  // Removing an absent key changes nothing.
  dict_delete(d, VESK_STR("absent"));
  EXPECT_EQ(d->count, 3);
  EXPECT_EQ(slot_order(d), (std::vector<std::string>{k[1], k[2], k3}));
}

TEST(RuntimeDict, RemovedSlotsAreDroppedBeforeTheyFillTheTable) {
  // Removals in slots 0 to 3, then four live keys homed at slots 4 to 7:
  // before the table could hold no unused slot, an insertion rebuilds it
  // at the same capacity without the removed slots.
  Dict* d = dict_new();
  std::vector<const char*> k;
  for (uint32_t s = 0; s < 8; s++) k.push_back(keys_at_home(s, 8, 1)[0]);
  for (int i = 0; i < 4; i++) dict_set(d, k[i], N(i));
  for (int i = 0; i < 4; i++) dict_delete(d, k[i]);
  EXPECT_EQ(d->removed, 4);
  for (int i = 4; i < 8; i++) dict_set(d, k[i], N(i));
  ASSERT_EQ(d->capacity, 8);
  ASSERT_EQ(d->count, 4);
  EXPECT_EQ(d->removed, 0);
  int unused = 0;
  for (int32_t i = 0; i < 8; i++) unused += slot_state(d, i) == 0;
  EXPECT_EQ(unused, 4);
  EXPECT_EQ(dict_get(d, k[0]), nullptr);
  EXPECT_EQ(dict_get(d, VESK_STR("missing")), nullptr);
  for (int i = 4; i < 8; i++) EXPECT_NE(dict_get(d, k[i]), nullptr);
  dict_set(d, k[0], N(10));
  EXPECT_EQ(d->capacity, 16);
  EXPECT_EQ(d->count, 5);
  for (int i : {0, 4, 5, 6, 7}) EXPECT_NE(dict_get(d, k[i]), nullptr) << i;
}

TEST(RuntimeDict, ChurnOfInsertAndRemoveKeepsUnusedSlots) {
  // Many set-then-delete rounds of distinct keys must not leave a table
  // whose every slot is a removal (each miss would then scan it whole).
  Dict* d = dict_new();
  std::vector<std::string> names;
  for (int i = 0; i < 10000; i++) names.push_back("key" + std::to_string(i));
  for (const std::string& n : names) {
    dict_set(d, str_dup(n.c_str()), N(1));
    dict_delete(d, str_dup(n.c_str()));
  }
  EXPECT_EQ(d->count, 0);
  int unused = 0;
  for (int32_t i = 0; i < d->capacity; i++) unused += slot_state(d, i) == 0;
  EXPECT_GT(unused, d->capacity / 2 - 1);
}

// The table as its rules state it, walking slot by slot: home slot the
// djb2 hash modulo the capacity, linear probing, a key stored in the first
// free or removed slot before an unused one, growth by doubling when half
// full, a rebuild at the same capacity when removals would fill half, a
// rebuild reinserting the keys in their old slot order.
struct ModelTable {
  struct Slot {
    int used = 0;
    std::string key;
    double value = 0;
  };
  std::vector<Slot> slots = std::vector<Slot>(8);
  int count = 0, removed = 0;

  int find(const std::string& key) const {
    uint32_t mask = (uint32_t)slots.size() - 1;
    for (uint32_t i = vesk_hash(key.c_str()) & mask, n = 0; n < slots.size(); n++, i = (i + 1) & mask) {
      if (slots[i].used == 0) return -1;
      if (slots[i].used == 1 && slots[i].key == key) return (int)i;
    }
    return -1;
  }
  void place(const std::string& key, double value) {
    uint32_t mask = (uint32_t)slots.size() - 1;
    uint32_t i = vesk_hash(key.c_str()) & mask;
    while (slots[i].used == 1) i = (i + 1) & mask;
    if (slots[i].used == 2) removed--;
    slots[i] = {1, key, value};
    count++;
  }
  void rebuild(size_t capacity) {
    std::vector<Slot> old = std::move(slots);
    slots.assign(capacity, Slot{});
    count = removed = 0;
    for (const Slot& s : old)
      if (s.used == 1) place(s.key, s.value);
  }
  void set(const std::string& key, double value) {
    if (2 * count >= (int)slots.size()) rebuild(2 * slots.size());
    else if (2 * (count + removed) >= (int)slots.size()) rebuild(slots.size());
    int at = find(key);
    if (at >= 0) slots[at].value = value;
    else place(key, value);
  }
  void remove(const std::string& key) {
    int at = find(key);
    if (at < 0) return;
    slots[at].used = 2;
    count--;
    removed++;
  }
};

void expect_same_table(Dict* d, const ModelTable& m, int step) {
  ASSERT_EQ(d->capacity, (int32_t)m.slots.size()) << "step " << step;
  ASSERT_EQ(d->count, m.count) << "step " << step;
  for (int32_t i = 0; i < d->capacity; i++) {
    ASSERT_EQ(slot_state(d, i), m.slots[i].used) << "slot " << i << " step " << step;
    if (m.slots[i].used == 1) {
      const DictEntry& e = *dict_slot_entry(d, i);
      ASSERT_EQ(std::string(e.key), m.slots[i].key) << "slot " << i << " step " << step;
      ASSERT_EQ(e.value.as.num, m.slots[i].value) << "slot " << i << " step " << step;
    }
  }
}

TEST(RuntimeDict, SetsRemovalsAndLookupsAgreeWithTheSlotBySlotRules) {
  // Number-like keys ("100000", "100001", ...) fill long runs of
  // neighbouring slots; removals leave markers in them; lookups of present
  // and absent keys must see exactly what a slot-by-slot probe sees, and
  // every slot must hold what the rules put there, through many growths
  // and same-size rebuilds.
  Dict* d = dict_new();
  ModelTable m;
  uint32_t seed = 12345;
  auto rnd = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 8) % 1000003u; };
  std::vector<std::string> names;
  for (int i = 0; i < 6000; i++) names.push_back(std::to_string(100000 + i));
  for (int i = 0; i < 500; i++) names.push_back("w" + std::to_string(i * 7));
  for (int step = 0; step < 40000; step++) {
    const std::string& k = names[rnd() % names.size()];
    uint32_t op = rnd() % 10;
    if (op < 6) {
      const char* key = str_dup(k.c_str());
      dict_set(d, key, N(step));
      m.set(k, step);
    } else if (op < 8) {
      dict_delete(d, str_dup(k.c_str()));
      m.remove(k);
    } else {
      DictEntry* e = dict_get(d, str_dup(k.c_str()));
      int at = m.find(k);
      ASSERT_EQ(e != nullptr, at >= 0) << k << " step " << step;
      if (e) {
        EXPECT_EQ(slot_holding(d, e), at) << k;
      }
    }
    if (step % 97 == 0) expect_same_table(d, m, step);
  }
  expect_same_table(d, m, -1);
  for (const std::string& k : names) {
    DictEntry* e = dict_get(d, str_dup(k.c_str()));
    ASSERT_EQ(slot_holding(d, e), m.find(k)) << k;
  }
}

// The pairs of a literal, key, value, key, value..., keys made under a
// PermanentScope (as a document's constants are) unless collected.
std::vector<Value> literal_items(const std::vector<const char*>& keys, double first, bool collected = false) {
  std::vector<Value> items;
  for (size_t i = 0; i < keys.size(); i++) {
    const char* k;
    if (collected) {
      k = str_dup(keys[i]);
    } else {
      PermanentScope permanent;
      k = str_dup(keys[i]);
    }
    items.push_back(vstr(k));
    items.push_back(N(first + (double)i));
  }
  return items;
}

// What a literal's evaluation does without a template.
Dict* stored_from_last(const std::vector<Value>& items) {
  Dict* d = dict_new();
  for (size_t i = items.size() / 2; i-- > 0;) dict_set(d, items[2 * i].as.str, items[2 * i + 1]);
  return d;
}

TEST(RuntimeDict, ATemplateMakesTheTableTheStoresMake) {
  // Keys sharing probe runs, a half-full table whose next store (of a new
  // or of a present key) doubles it, repeated keys at one address or at
  // two, and the most pairs a template takes.
  std::vector<const char*> wide;
  for (int i = 0; i < DICT_TEMPLATE_MAX_PAIRS; i++) wide.push_back(str_dup(("f" + std::to_string(i)).c_str()));
  const char* x = str_dup("x");
  const std::vector<std::vector<const char*>> cases = {
      {"x"},
      {"x", "y", "tag"},
      {"12", "21", "30", "39", "48"},
      {"a", "b", "c", "d"},
      {"a", "b", "c", "d", "e"},
      {"a", "b", "c", "d", "a"},
      {x, "y", x, "z"},
      {"q", "q", "q"},
      {"", "k0", "k1", "k2", "k3", "k4", "k5", "k6", "k7"},
      wide,
  };
  for (const auto& keys : cases) {
    SCOPED_TRACE(keys.size() == wide.size() ? "wide" : std::string(keys[0]) + "... " + std::to_string(keys.size()));
    DictTemplate* t;
    std::vector<Value> items = literal_items(keys, 1);
    // Keys repeated at one address stay so in the items.
    for (size_t i = 0; i < keys.size(); i++)
      for (size_t j = 0; j < i; j++)
        if (keys[i] == keys[j]) items[2 * i] = items[2 * j];
    {
      PermanentScope permanent;
      t = dict_template_new((int32_t)keys.size());
    }
    dict_template_fill(t, stored_from_last(items), items.data());
    ASSERT_EQ(t->state, DICT_TEMPLATE_READY);
    for (double first : {10.0, 20.0}) {
      for (size_t i = 0; i < keys.size(); i++) items[2 * i + 1] = N(first + (double)i);
      Dict* want = stored_from_last(items);
      Dict* got = dict_from_template(t, items.data());
      ASSERT_NE(got, nullptr);
      ASSERT_EQ(got->capacity, want->capacity);
      EXPECT_EQ(got->count, want->count);
      EXPECT_EQ(got->removed, 0);
      for (int32_t i = 0; i < want->capacity; i++) {
        ASSERT_EQ(slot_state(got, i), slot_state(want, i)) << "slot " << i;
        const DictEntry* g = dict_slot_entry(got, i);
        const DictEntry* w = dict_slot_entry(want, i);
        if (!w) continue;
        EXPECT_EQ(g->key, w->key) << "slot " << i;
        EXPECT_EQ(g->value.tag, w->value.tag) << "slot " << i;
        EXPECT_EQ(g->value.as.num, w->value.as.num) << "slot " << i;
      }
      // A copy of its own: changing it leaves the next one as it was.
      dict_set(got, VESK_STR("extra"), N(0));
      dict_delete(got, items[0].as.str);
    }
  }
}

TEST(RuntimeDict, ATemplateServesOnlyTheKeysItWasMadeFrom) {
  const std::vector<const char*> keys = {"x", "y", "tag"};
  std::vector<Value> items = literal_items(keys, 1);
  DictTemplate* t;
  {
    PermanentScope permanent;
    t = dict_template_new(3);
  }
  dict_template_fill(t, stored_from_last(items), items.data());
  ASSERT_EQ(t->state, DICT_TEMPLATE_READY);
  // Equal texts at other addresses, a key of another type: the stores
  // serve them.
  std::vector<Value> other = literal_items(keys, 1);
  EXPECT_EQ(dict_from_template(t, other.data()), nullptr);
  other = items;
  other[4] = N(3);
  EXPECT_EQ(dict_from_template(t, other.data()), nullptr);
  EXPECT_NE(dict_from_template(t, items.data()), nullptr);

  // A collected key could be freed and its address reused by another
  // text: such pairs make no template.
  std::vector<Value> made = literal_items(keys, 1, true);
  {
    PermanentScope permanent;
    t = dict_template_new(3);
  }
  dict_template_fill(t, stored_from_last(made), made.data());
  EXPECT_EQ(t->state, DICT_TEMPLATE_REFUSED);
  EXPECT_EQ(dict_from_template(t, made.data()), nullptr);
}

// ---- list ----

// An empty list starts with room for LIST_FIRST_CAPACITY items, one made
// for a known length with room for exactly that many; either doubles when
// an append finds it full, keeping its items.
TEST(RuntimeList, DoublesFromItsFirstCapacityWhenFull) {
  struct Case {
    List* list;
    int32_t first;
  } cases[] = {{list_new(), LIST_FIRST_CAPACITY}, {list_with_capacity(3), 3}, {list_with_capacity(0), 1}};
  for (const Case& c : cases) {
    List* l = c.list;
    EXPECT_EQ(l->count, 0);
    EXPECT_EQ(l->capacity, c.first);
    for (int i = 0; i < c.first; i++) list_append(l, N(i));
    EXPECT_EQ(l->capacity, c.first);
    Value* before = l->items;
    list_append(l, N(c.first));
    EXPECT_EQ(l->capacity, 2 * c.first);
    EXPECT_EQ(l->count, c.first + 1);
    EXPECT_NE(l->items, before);
    for (int i = c.first + 1; i < 4 * c.first + 1; i++) list_append(l, N(i));
    EXPECT_EQ(l->capacity, 8 * c.first);
    for (int i = 0; i < 4 * c.first + 1; i++) EXPECT_EQ(l->items[i].as.num, i);
  }
}

// A large list grows in place of its old items; what it holds survives
// collections before and after, and the blocks given back at once are
// never freed again by a sweep (the sanitizer build would see it).
Value collector_root;
void mark_collector_root() { gc_mark_value(collector_root); }

TEST(RuntimeCollector, BlocksGivenBackAtOnceLeaveTheOthersToTheSweep) {
  List* keep = list_new();
  collector_root = vlist(keep);
  std::vector<char*> dropped;
  for (int i = 0; i < 600; i++) {
    size_t n = 3000 + 97 * (size_t)(i % 40);  // large blocks, many sizes
    char* s = str_alloc(n);
    memset(s, 'a' + i % 26, n);
    if (i % 3 == 1) dropped.push_back(s);
    else list_append(keep, vstr(s));
  }
  // Given back out of allocation order, so that the collector's table of
  // large blocks loses slots from the middle of its runs.
  auto give_back = [](char* s) { arena_free(s - sizeof(StrHead), sizeof(StrHead) + vesk_strlen(s) + 1); };
  for (size_t i = 0; i < dropped.size(); i += 2) give_back(dropped[i]);
  for (size_t i = 1; i < dropped.size(); i += 2) give_back(dropped[i]);
  gc_collect(mark_collector_root);
  List* big = list_new();
  list_append(keep, vlist(big));
  for (int i = 0; i < 100000; i++) {
    list_append(big, N(i));
    if (i == 5000) gc_collect(mark_collector_root);
  }
  gc_collect(mark_collector_root);
  ASSERT_EQ(keep->count, 401);
  for (int i = 0, k = 0; i < 600; i++) {
    if (i % 3 == 1) continue;
    const char* s = keep->items[k++].as.str;
    ASSERT_EQ(vesk_strlen(s), 3000 + 97 * (size_t)(i % 40));
    ASSERT_EQ(s[0], 'a' + i % 26);
    ASSERT_EQ(s[vesk_strlen(s) - 1], 'a' + i % 26);
  }
  ASSERT_EQ(big->count, 100000);
  for (int i = 0; i < 100000; i++) ASSERT_EQ(big->items[i].as.num, i);
  collector_root = vnull();
}

// Bytes of garbage allocated until a collection is due, in strings of
// 1000 bytes, each of which takes a cell of 1024 with its head.
size_t garbage_until_due() {
  size_t bytes = 0;
  while (!gc_due()) {
    str_alloc(1000);
    bytes += 1024;
  }
  return bytes;
}

// A collection is due once the heap holds three quarters more than the
// most a collection of the run kept: after three quarters of the live
// size while it stays at its most, after more once it falls below.
TEST(RuntimeCollector, DueOnceTheHeapHoldsThreeQuartersOverTheMostKept) {
  gc_set_fixed_threshold(0);
  List* keep = list_new();
  collector_root = vlist(keep);
  for (int i = 0; i < 6000; i++) list_append(keep, vstr(str_alloc(1000)));
  gc_collect(mark_collector_root);
  const size_t most = gc_live_bytes();
  ASSERT_GT(most / 4 * 3, (size_t)2 << 20);  // well past the least threshold
  // Within one string's cell of the allowance: the count is in cells.
  size_t allowance = most / 4 * 3;
  size_t garbage = garbage_until_due();
  EXPECT_GE(garbage + 1024, allowance);
  EXPECT_LE(garbage, allowance + 1024);

  keep->count = 2000;  // the rest is unreachable now
  gc_collect(mark_collector_root);
  const size_t live = gc_live_bytes();
  EXPECT_LT(live, most / 2);
  allowance = most + most / 4 * 3 - live;
  garbage = garbage_until_due();
  EXPECT_GE(garbage + 1024, allowance);
  EXPECT_LE(garbage, allowance + 1024);
  collector_root = vnull();
  gc_collect(mark_collector_root);
  gc_set_fixed_threshold(0);
}

TEST(RuntimeArena, LargeRequestsGetTheirOwnChunkAndSmallOnesStayInTheCurrent) {
  PermanentScope permanent;  // the bump arena serves permanent allocations
  arena_push_chunk();
  ArenaChunk* cur = rt().spaces.arena;
  char* small1 = (char*)arena_alloc(3);
  char* big = (char*)arena_alloc(ARENA_CHUNK_SPACE + 1);
  memset(big, 'x', ARENA_CHUNK_SPACE + 1);
  char* small2 = (char*)arena_alloc(8);
  EXPECT_EQ(rt().spaces.arena, cur);
  EXPECT_EQ(small2, small1 + 8);  // rounded to 8
  // A request that does not fit the rest starts a new chunk.
  arena_alloc((size_t)(cur->end - cur->cur) + 8);
  EXPECT_NE(rt().spaces.arena, cur);
  char* s = str_dup("abcdefgh");
  EXPECT_STREQ(s, "abcdefgh");
  EXPECT_EQ(((uintptr_t)s) % 8, 0u);
}

// ---- string heads ----

// Every maker writes the length a reader of the bytes would measure and
// leaves the hash to str_hash, which must agree with the bytes' djb2.
TEST(RuntimeStrings, EveryMakerWritesTheLengthOfItsBytes) {
  char* filled = str_alloc(5);
  memcpy(filled, "fill!", 5);
  char* shortened = str_alloc(10);
  memcpy(shortened, "abc", 3);
  str_shorten(shortened, 3);
  const std::string long_text(70000, 'q');
  const struct {
    const char* name;
    const char* s;
    const char* want;
  } cases[] = {
      {"copy", str_copy("abcdef", 3), "abc"},
      {"copy empty", str_copy("", 0), ""},
      {"dup", str_dup("h\xc3\xa9llo"), "h\xc3\xa9llo"},
      {"bytes up to a NUL", str_copy_bytes("ab\0cd", 5), "ab"},
      {"bytes without one", str_copy_bytes("abcd", 4), "abcd"},
      {"try copy", str_try_copy("xyz", 3), "xyz"},
      {"try bytes", str_try_copy_bytes("x\0", 2), "x"},
      {"alloc", filled, "fill!"},
      {"shortened", shortened, "abc"},
      {"long", str_dup(long_text.c_str()), long_text.c_str()},
      {"literal", VESK_STR("static"), "static"},
      {"empty literal", VESK_STR(""), ""},
      {"one byte", vesk_one_byte_string('z'), "z"},
      {"byte 0", vesk_one_byte_string(0), ""},
      {"byte 255", vesk_one_byte_string(255), "\xff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(c.s, c.want);
    EXPECT_EQ(vesk_strlen(c.s), strlen(c.want));
    EXPECT_EQ(str_hash(c.s), vesk_hash(c.want));
    EXPECT_EQ(str_hash(c.s), vesk_hash(c.want));  // once remembered
  }
}

TEST(RuntimeStrings, EqualityComparesLengthHashAndBytes) {
  const struct {
    const char* a;
    const char* b;
    bool hash_a, hash_b;  // whether each hash is known before comparing
    bool want;
  } cases[] = {
      {str_dup("same"), str_dup("same"), false, false, true},
      {str_dup("same"), str_dup("same"), true, false, true},
      {str_dup("same"), VESK_STR("same"), true, true, true},
      {str_dup("same"), str_dup("some"), true, true, false},
      {str_dup("same"), str_dup("some"), false, false, false},
      {str_dup("same"), str_dup("sameness"), false, true, false},
      {str_dup(""), vesk_one_byte_string(0), false, false, true},
      {str_dup("a"), vesk_one_byte_string('a'), false, false, true},
      {str_dup("ab"), str_copy_bytes("ab\0x", 4), true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    if (c.hash_a) str_hash(c.a);
    if (c.hash_b) str_hash(c.b);
    EXPECT_EQ(str_equal(c.a, c.b), c.want);
    EXPECT_EQ(str_equal(c.b, c.a), c.want);
    EXPECT_EQ(vesk_equal(vstr(c.a), vstr(c.b)), c.want ? 1 : 0);
  }
}

// Equal keys made apart find one entry, whichever was stored first.
TEST(RuntimeStrings, EqualKeysMadeApartShareOneEntry) {
  Dict* d = dict_new();
  dict_set(d, str_dup("key"), N(1));
  dict_set(d, VESK_STR("key"), N(2));
  char* built = str_alloc(3);
  memcpy(built, "key", 3);
  dict_set(d, built, N(3));
  EXPECT_EQ(d->count, 1);
  ASSERT_NE(dict_get(d, str_copy("keys", 3)), nullptr);
  EXPECT_EQ(dict_get(d, str_copy("keys", 3))->value.as.num, 3);
  EXPECT_EQ(dict_get(d, str_copy("keys", 4)), nullptr);
  StrTemp lookup("key");
  EXPECT_NE(dict_get_h(d, lookup.str(), lookup.hash()), nullptr);
}

#ifndef NDEBUG
// The Debug check stops a string without a head, or with one that
// disagrees with its bytes, where it is first made a value or read.
TEST(RuntimeStringsDeathTest, DebugBuildsRefuseStringsWithoutAHead) {
  struct Raw {
    StrHead head;
    char text[8];
  };
  static Raw no_head = {{}, "abc"};
  static Raw wrong_length = {str_head_for("abcdef", 6), "abc"};
  EXPECT_DEATH(vstr(no_head.text), "without a head");
  EXPECT_DEATH(vesk_strlen(wrong_length.text), "head gives 6 bytes");
}
#endif

// ---- display ----

struct ShowCase {
  Value value;
  const char* want;
};

TEST(RuntimeDisplay, Scalars) {
  Value bool_high = vbool(true);
  bool_high.as.bits = (uint64_t)1 << 32;  // only the low 32 bits count
  Value bool_two = vbool(true);
  bool_two.as.bits = 2;
  Function fn = {};
  fn.name = "f";
  Class cls{};
  cls.name = "Point";
  Instance inst{};
  inst.cls = &cls;
  Value sup = vobj(T_SUPER, &cls);
  Value odd;
  odd.tag = T_HOST + 1;
  odd.as.bits = 0;
  odd.extra = 0;
  const std::vector<ShowCase> cases = {
      {vnull(), "null"},
      {VESK_TRUE, "true"},
      {VESK_FALSE, "false"},
      {bool_two, "true"},
      {bool_high, "false"},
      {S("plain text"), "plain text"},
      {S(""), ""},
      {vobj(T_FUNCTION, &fn), "<fn f>"},
      {vobj(T_CLASS, &cls), "<class Point>"},
      {vobj(T_INSTANCE, &inst), "<instance of Point>"},
      {vbuiltin(nullptr), "<builtin>"},
      {vhost(nullptr), "<builtin>"},
      {vobj(T_ITERATOR, nullptr), "<?>"},
      {sup, "<?>"},
      {odd, "<?>"},
  };
  for (const ShowCase& c : cases) EXPECT_EQ(show(c.value), c.want);
}

TEST(RuntimeDisplay, Numbers) {
  const std::vector<std::pair<double, const char*>> cases = {
      {100, "100"},
      {0, "0"},
      {10, "10"},
      {-1, "-1"},
      {1.5, "1.5"},
      {1e20, "1e+20"},
      {-7, "-7"},
      {1.0 / 3, "0.333333333333333"},
      {3.0, "3"},
      {-0.0, "0"},
      {999999999999999.0, "999999999999999"},
      {-999999999999999.0, "-999999999999999"},
      {1e15, "1e+15"},
      {-1e15, "-1e+15"},
      {0.1 + 0.2, "0.3"},
      {2.5, "2.5"},
      {-2.5, "-2.5"},
      {1e-7, "1e-07"},
      {123456789.125, "123456789.125"},
      {NAN, "nan"},
      {-NAN, "nan"},
      {INFINITY, "inf"},
      {-INFINITY, "-inf"},
  };
  for (auto& [x, want] : cases) EXPECT_EQ(show(N(x)), want) << x;
  // The platform's default NaN (from inf - inf) has its sign bit set.
  volatile double inf = INFINITY;
  EXPECT_EQ(show(N(inf - inf)), "nan");
}

TEST(RuntimeDisplay, ScalarsAreCutToTheBuffer) {
  EXPECT_EQ(show(S("abcdefgh"), 4), "abc");
  EXPECT_EQ(show(N(123456), 4), "123");
  EXPECT_EQ(show(N(-123456), 3), "-1");
  EXPECT_EQ(show(N(7), 2), "7");
  EXPECT_EQ(show(N(42), 1), "");
  EXPECT_EQ(show(vnull(), 1), "");
}

TEST(RuntimeDisplay, ListRule) {
  std::string s200a(200, 'a'), s200b(200, 'b'), s200c(200, 'c');
  std::string s300(300, 'z');
  List* three = make_list({S(s200a.c_str()), S(s200b.c_str()), S(s200c.c_str())});
  struct Case {
    Value value;
    int32_t size;
    std::string want;
  };
  const std::vector<Case> cases = {
      {vlist(make_list({N(1), N(2), N(3)})), 4096, "[1, 2, 3]"},
      {vlist(make_list({})), 4096, "[]"},
      {vlist(make_list({S("a"), S("b")})), 4096, "[a, b]"},
      {vlist(make_list({vnull(), VESK_TRUE, N(0.5), vlist(make_list({N(2), N(3)}))})), 4096,
       "[null, true, 0.5, [2, 3]]"},
      // L = 508: 1 + 200 + 2 + 200 = 403 fits, 403 + 2 + 200 does not.
      {vlist(three), 512, "[" + s200a + ", " + s200b + ", ...]"},
      // A nested element contributes at most 255 characters.
      {vlist(make_list({S(s300.c_str())})), 4096, "[" + s300.substr(0, 255) + "]"},
      // First element of size - 5 characters or more: three dots.
      {vlist(make_list({S("abcdefghijklmno")})), 20, "[...]"},
      {vlist(make_list({S("abcdefghijklmn")})), 20, "[abcdefghijklmn]"},
      // Bound: "[1, ...]" needs 8 characters, size 8 keeps 7.
      {vlist(make_list({N(1), N(2), N(3), N(4), N(5)})), 8, "[1, ..."},
      // A nested list is cut by the rule with size 256 (L = 252).
      {vlist(make_list({vlist(three)})), 4096, "[[" + s200a + ", ...]]"},
  };
  for (const Case& c : cases) EXPECT_EQ(show(c.value, c.size), c.want) << c.want;
}

TEST(RuntimeDisplay, DictRule) {
  // "a" and "b" have homes 6 and 7 at capacity 8.
  ASSERT_EQ(home("a", 8), 6u);
  ASSERT_EQ(home("b", 8), 7u);
  std::string long_key(60, 'k');
  std::string s300(300, 'v');
  Dict* pair = make_dict({{"b", S("x")}, {"a", N(1)}});
  struct Case {
    Value value;
    int32_t size;
    std::string want;
  };
  const std::vector<Case> cases = {
      {vdict(pair), 4096, "{\"a\": 1, \"b\": x}"},
      {vmodule(pair), 4096, "{\"a\": 1, \"b\": x}"},
      {vdict(dict_new()), 4096, "{}"},
      {vdict(make_dict({{"", N(0)}})), 4096, "{\"\": 0}"},
      // size 64: L8 = 56; p = 2 and k = 60 leave the key out.
      {vdict(make_dict({{long_key.c_str(), N(1)}})), 64, "{\"\": 1}"},
      {vdict(make_dict({{long_key.c_str(), N(1)}})), 4096, "{\"" + long_key + "\": 1}"},
      // A value too long for the rest: three dots and the closing brace.
      {vdict(make_dict({{"a", S("0123456789")}})), 16, "{\"a\": ...}"},
      {vdict(make_dict({{"a", S("01234")}})), 16, "{\"a\": 01234}"},
      // Values are nested elements: at most 255 characters.
      {vdict(make_dict({{"a", S(s300.c_str())}})), 4096, "{\"a\": " + s300.substr(0, 255) + "}"},
      // After an entry p >= L8 ends the entries (size 20: L8 = 12).
      {vdict(pair), 20, "{\"a\": 1, \"b\": x}"},
      {vdict(pair), 12, "{\"a\": 1}"},
      // Size 16: the second key has no room and its value none either; the
      // text is then cut to 15 characters.
      {vdict(pair), 16, "{\"a\": 1, \"\": .."},
      {vlist(make_list({vdict(pair), vdict(dict_new())})), 4096, "[{\"a\": 1, \"b\": x}, {}]"},
  };
  for (const Case& c : cases) EXPECT_EQ(show(c.value, c.size), c.want) << c.want;
  // Removed slots are not shown.
  Dict* d = make_dict({{"a", N(1)}, {"b", N(2)}});
  dict_delete(d, VESK_STR("a"));
  EXPECT_EQ(show(vdict(d)), "{\"b\": 2}");
}

TEST(RuntimeDisplay, SelfContainingValuesShowTheRepeatAsDots) {
  List* l = make_list({N(1)});
  list_append(l, vlist(l));
  EXPECT_EQ(show(vlist(l)), "[1, [...]]");

  Dict* d = dict_new();
  dict_set(d, VESK_STR("me"), vdict(d));
  EXPECT_EQ(show(vdict(d)), "{\"me\": {...}}");

  // Through each other: the list inside the dict inside the list.
  List* outer = list_new();
  Dict* mid = dict_new();
  dict_set(mid, VESK_STR("back"), vlist(outer));
  list_append(outer, vdict(mid));
  EXPECT_EQ(show(vlist(outer)), "[{\"back\": [...]}]");
  EXPECT_EQ(show(vdict(mid)), "{\"back\": [{...}]}");

  // A list shared twice without a cycle is shown in full each time.
  List* shared = make_list({N(7)});
  EXPECT_EQ(show(vlist(make_list({vlist(shared), vlist(shared)}))), "[[7], [7]]");
}

// The text of a chain of depth lists around the number 1, computed from the
// list rule: each level wraps the one below in brackets, and a level whose
// inner text leaves no room within a nested 256-byte buffer shows three dots.
std::string chain_text(int depth) {
  std::string inner = "1";
  for (int k = 1; k < depth; k++) inner = 1 + (int)inner.size() >= 252 ? "[...]" : "[" + inner + "]";
  return "[" + inner + "]";
}

TEST(RuntimeDisplay, DeepNestingIsShownByTheRulesWithoutCrashing) {
  for (int depth : {3, 125, 126, 127, 401, 1000, 100000}) {
    Value v = N(1);
    for (int k = 0; k < depth; k++) v = vlist(make_list({v}));
    EXPECT_EQ(show(v), chain_text(depth)) << depth;
  }
  // Dicts too.
  Value v = N(1);
  for (int k = 0; k < 100000; k++) v = vdict(make_dict({{"k", v}}));
  std::string text = show(v);
  EXPECT_EQ(text.substr(0, 6), "{\"k\": ");
  EXPECT_EQ(text.back(), '}');
}

// ---- equality ----

TEST(RuntimeEqual, Table) {
  Dict* d1 = make_dict({{"a", N(1)}});
  Dict* d2 = make_dict({{"a", N(1)}});
  Function fn = {};
  char ab1[] = "ab";
  char ab2[] = "ab";
  Value nested1 = vlist(make_list({N(1), vlist(make_list({N(2), N(3)}))}));
  Value nested2 = vlist(make_list({N(1), vlist(make_list({N(2), N(3)}))}));
  Value nested3 = vlist(make_list({N(1), vlist(make_list({N(2), N(4)}))}));
  Value nan_list = vlist(make_list({N(NAN)}));
  Class c1{}, c2{};
  c1.name = "A";
  c2.name = "B";
  Instance i1{}, i2{};
  SuperRef r1 = {&c1, &i1}, r2 = {&c1, &i2}, r3 = {&c2, &i1};
  Value sup1 = vobj(T_SUPER, &r1), sup2 = vobj(T_SUPER, &r2), sup3 = vobj(T_SUPER, &r3);
  Value bool_two = vbool(true);
  bool_two.as.bits = 2;
  struct Case {
    const char* what;
    Value a, b;
    int want;
  };
  const std::vector<Case> cases = {
      {"null null", vnull(), vnull(), 1},
      {"null false", vnull(), VESK_FALSE, 0},
      {"1 true", N(1), VESK_TRUE, 0},
      {"true true", VESK_TRUE, VESK_TRUE, 1},
      {"true with payload 1 and 2", VESK_TRUE, bool_two, 0},
      {"0 -0", N(0.0), N(-0.0), 1},
      {"nan nan", N(NAN), N(NAN), 0},
      {"1 '1'", N(1), S("1"), 0},
      {"strings ab", S(ab1), S(ab2), 1},
      {"strings ab abc", S("ab"), S("abc"), 0},
      {"empty strings", S(""), S(""), 1},
      {"nested lists equal", nested1, nested2, 1},
      {"nested lists differ", nested1, nested3, 0},
      {"lists of different length", vlist(make_list({N(1)})), vlist(make_list({N(1), N(2)})), 0},
      {"empty lists", vlist(make_list({})), vlist(make_list({})), 1},
      {"a list with nan and itself", nan_list, nan_list, 0},
      {"distinct dicts", vdict(d1), vdict(d2), 0},
      {"same dict", vdict(d1), vdict(d1), 1},
      {"dict and module of one table", vdict(d1), vmodule(d1), 0},
      {"same module", vmodule(d1), vmodule(d1), 1},
      {"same function", vobj(T_FUNCTION, &fn), vobj(T_FUNCTION, &fn), 1},
      {"super by class alone", sup1, sup2, 1},
      {"super of other classes", sup1, sup3, 0},
      {"lists of dicts by identity", vlist(make_list({vdict(d1)})), vlist(make_list({vdict(d2)})), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(vesk_equal(c.a, c.b), c.want) << c.what;
}

TEST(RuntimeEqual, SelfContainingListsTerminate) {
  // a = [1, a] and b = [1, b]: the pair under comparison counts as equal.
  List* a = make_list({N(1)});
  list_append(a, vlist(a));
  List* b = make_list({N(1)});
  list_append(b, vlist(b));
  EXPECT_EQ(vesk_equal(vlist(a), vlist(b)), 1);
  EXPECT_EQ(vesk_equal(vlist(a), vlist(a)), 1);
  List* c = make_list({N(2)});
  list_append(c, vlist(c));
  EXPECT_EQ(vesk_equal(vlist(a), vlist(c)), 0);
  // Mutual: x = [y], y = [x] against z = [z].
  List* x = list_new();
  List* y = make_list({vlist(x)});
  list_append(x, vlist(y));
  List* z = list_new();
  list_append(z, vlist(z));
  EXPECT_EQ(vesk_equal(vlist(x), vlist(z)), 1);
  // Rings longer than a short path: ring(n)[k] holds ring(n)[k + 1], the
  // last holds the first; one level of the third ring has a second element.
  auto ring = [](int n, int odd) {
    std::vector<List*> r;
    for (int k = 0; k < n; k++) r.push_back(list_new());
    for (int k = 0; k < n; k++) {
      list_append(r[k], vlist(r[(k + 1) % n]));
      if (k == odd) list_append(r[k], N(1));
    }
    return vlist(r[0]);
  };
  EXPECT_EQ(vesk_equal(ring(200, -1), ring(200, -1)), 1);
  EXPECT_EQ(vesk_equal(ring(200, -1), ring(100, -1)), 1);
  EXPECT_EQ(vesk_equal(ring(200, -1), ring(200, 150)), 0);
}

TEST(RuntimeEqual, DeepNestingCompares) {
  const int depth = 100000;
  Value a = N(1), b = N(1), c = N(2);
  for (int k = 0; k < depth; k++) {
    a = vlist(make_list({a}));
    b = vlist(make_list({b}));
    c = vlist(make_list({c}));
  }
  EXPECT_EQ(vesk_equal(a, b), 1);
  EXPECT_EQ(vesk_equal(a, c), 0);
  // Deep on the right of each level: [0, [0, [0, ...]]].
  Value p = vnull(), q = vnull();
  for (int k = 0; k < depth; k++) {
    p = vlist(make_list({N(0), p}));
    q = vlist(make_list({N(0), q}));
  }
  EXPECT_EQ(vesk_equal(p, q), 1);
}

// ---- errors ----

TEST(RuntimeError, CaughtErrorKeepsItsTextWhenALaterErrorIsRaised) {
  vesk_error("first %d", 1);
  Value first = rt().exc.value;
  EXPECT_EQ(rt().exc.thrown, 1);
  vesk_error("second");
  EXPECT_STREQ(first.as.str, "first 1");
  EXPECT_STREQ(rt().exc.value.as.str, "second");
  std::string huge(5000, 'm');
  vesk_error("%s", huge.c_str());
  EXPECT_EQ(strlen(rt().exc.value.as.str), 4095u);
  rt().exc.thrown = 0;
}

}  // namespace
