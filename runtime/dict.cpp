#include "runtime/dict.h"

#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "runtime/arena.h"
#include "runtime/env.h"
#include "runtime/error.h"
#include "runtime/gc.h"
#include "runtime/state.h"

// A block of capacity slots, every one unused, and room for their
// entries; the entries, or null (with "Out of memory" raised) when the
// block cannot be had and may_fail. Entries are written as they are taken,
// so a large table's untouched entries cost no memory until then.
static DictEntry* new_table(int32_t capacity, bool may_fail) {
  size_t bytes = dict_block_bytes(capacity);
  char* block = (char*)(may_fail ? arena_try_alloc(bytes) : arena_alloc(bytes));
  if (!block) return nullptr;
  memset(block, 0, (size_t)capacity * DICT_SLOT_BYTES);
  return (DictEntry*)(void*)(block + (size_t)capacity * DICT_SLOT_BYTES);
}

static Dict* dict_with(DictEntry* entries, int32_t capacity, int32_t count) {
  Dict* d = (Dict*)arena_alloc(sizeof(Dict));
  d->entries = entries;
  d->capacity = capacity;
  d->count = count;
  d->removed = 0;
  d->scope = 0;
  return d;
}

Dict* dict_new() { return dict_with(new_table(8, false), 8, 0); }

// Stores a key known to be absent, of the given tag, into the first unused
// slot of a table without removed slots, and into the next entry.
static void insert_new(Dict* d, const char* key, uint32_t tag, const Value& value) {
  uint32_t* tags = dict_tags(d);
  uint32_t mask = (uint32_t)d->capacity - 1;
  uint32_t i = tag_home(tag) & mask;
  for (int32_t n = 0; n < d->capacity; n++) {
    if (!tag_live(tags[i])) {
      int32_t e = d->count++;
      tags[i] = tag;
      dict_index(d)[i] = (uint32_t)e;
      d->entries[e].key = key;
      d->entries[e].value = value;
      return;
    }
    i = (i + 1) & mask;
  }
}

// Gives back a table's block that nothing else refers to: a dict's
// entries are reached only through the dict.
static void free_table(DictEntry* entries, int32_t capacity) {
  arena_free((char*)(void*)entries - (size_t)capacity * DICT_SLOT_BYTES, dict_block_bytes(capacity));
}

// Rebuilds the table at new_cap, dropping the slots given up by removals;
// false (with "Out of memory" raised, the table unchanged) when the new
// table cannot be had.
static bool rebuild(Dict* d, int32_t new_cap) {
  DictEntry* entries = new_table(new_cap, true);
  if (!entries) return false;
  DictEntry* old = d->entries;
  const uint32_t* old_tags = dict_tags(d);
  const uint32_t* old_index = dict_index(d);
  int32_t old_cap = d->capacity;
  if (d->scope) rt().scopes.epoch++;
  d->entries = entries;
  d->capacity = new_cap;
  d->count = 0;
  d->removed = 0;
  for (int32_t i = 0; i < old_cap; i++) {
    if (tag_live(old_tags[i])) insert_new(d, old[old_index[i]].key, old_tags[i], old[old_index[i]].value);
  }
  free_table(old, old_cap);
  return true;
}

// Makes room for one more key before a store: doubles a table that is half
// full, or rebuilds it at its size when removed slots make it so. Done on
// every store, of a present key too, so that the slot order depends only
// on the sequence of stores. False when the table could not be rebuilt.
static bool make_room(Dict* d) {
  if (2 * d->count >= d->capacity) {
    if (d->capacity > INT32_MAX / 2) {
      vesk_error("Dict too large (limit %d entries)", INT32_MAX / 4 + 1);
      return false;
    }
    return rebuild(d, d->capacity * 2);
  }
  // Removed slots would otherwise pile up until every probe of a missing
  // key walks the whole table.
  return rebuild(d, d->capacity);
}

// Tags are read four at a time where the run allows: keys that differ in
// their last bytes (numbers, names with a counter) have neighbouring home
// slots and share long runs.
static inline ProbeEnd probe_run(const Dict* d, const char* key, uint32_t want, uint32_t i, int32_t n,
                                 bool stop_at_removed) {
  const uint32_t* tags = dict_tags(d);
  uint32_t cap = (uint32_t)d->capacity;
  uint32_t mask = cap - 1;
  // Most probes end in a few slots: those are read one at a time.
  for (int32_t k = 0; k < 4 && n > 0; k++, n--) {
    uint32_t t = tags[i];
    if (t == want && str_equal(dict_entry_of(d, i)->key, key)) return {(int32_t)i, true};
    if (t == DICT_UNUSED || (stop_at_removed && t == DICT_REMOVED)) return {(int32_t)i, false};
    i = (i + 1) & mask;
  }
#ifdef __SSE2__
  const __m128i wanted = _mm_set1_epi32((int)want);
  const __m128i live_bit = _mm_set1_epi32(stop_at_removed ? 1 : -1);
  const __m128i zero = _mm_setzero_si128();
#endif
  while (n > 0) {
#ifdef __SSE2__
    if (n >= 4 && i + 4 <= cap) {
      __m128i group = _mm_loadu_si128((const __m128i*)(const void*)(tags + i));
      __m128i hit = _mm_cmpeq_epi32(group, wanted);
      // Unused slots, and removed ones when they end the probe: no live bit.
      __m128i stop = _mm_cmpeq_epi32(_mm_and_si128(group, live_bit), zero);
      if (_mm_movemask_epi8(_mm_or_si128(hit, stop)) == 0) {
        i = (i + 4) & mask;
        n -= 4;
        continue;
      }
      // A hit past the first stop can only be the key itself past a
      // removed slot, which a store would go on to find anyway.
      for (unsigned hits = (unsigned)_mm_movemask_ps(_mm_castsi128_ps(hit)); hits; hits &= hits - 1) {
        uint32_t j = i + (uint32_t)__builtin_ctz(hits);
        if (str_equal(dict_entry_of(d, j)->key, key)) return {(int32_t)j, true};
      }
      if (unsigned stops = (unsigned)_mm_movemask_ps(_mm_castsi128_ps(stop)))
        return {(int32_t)(i + (uint32_t)__builtin_ctz(stops)), false};
      i = (i + 4) & mask;
      n -= 4;
      continue;
    }
#endif
    uint32_t t = tags[i];
    if (t == want && str_equal(dict_entry_of(d, i)->key, key)) return {(int32_t)i, true};
    if (t == DICT_UNUSED || (stop_at_removed && t == DICT_REMOVED)) return {(int32_t)i, false};
    i = (i + 1) & mask;
    n--;
  }
  return {-1, false};
}

ProbeEnd dict_probe(const Dict* d, const char* key, uint32_t want, uint32_t i, int32_t n, bool stop_at_removed) {
  return probe_run(d, key, want, i, n, stop_at_removed);
}

// The rest of a store whose probe reached slot i, unused or removed, at
// step n of the probe: the key may still be further on, past removed
// slots; else it goes into the first slot of the two kinds.
__attribute__((noinline)) static void store_past(Dict* d, uint32_t i, int32_t n, const char* key, uint32_t hash,
                                                 const Value& value) {
  uint32_t* tags = dict_tags(d);
  uint32_t* index = dict_index(d);
  uint32_t mask = (uint32_t)d->capacity - 1;
  uint32_t want = dict_tag(hash);
  uint32_t free_slot = i;
  if (tags[i] == DICT_REMOVED) {
    for (i = (i + 1) & mask, n--; n > 0; i = (i + 1) & mask, n--) {
      if (tags[i] == want && str_equal(dict_entry_of(d, i)->key, key)) {
        dict_entry_of(d, i)->value = value;
        return;
      }
      if (tags[i] == DICT_UNUSED) break;
    }
  }
  if (d->scope) rt().scopes.epoch++;
  // A removed slot keeps the entry its key left; an unused one takes the
  // next entry.
  if (tags[free_slot] == DICT_REMOVED) d->removed--;
  else index[free_slot] = (uint32_t)dict_entries_used(d);
  tags[free_slot] = want;
  DictEntry* e = &d->entries[index[free_slot]];
  e->key = key;
  e->value = value;
  d->count++;
}

void dict_store(Dict* d, const char* key, uint32_t hash, const Value& value) {
  // count + removed >= count: one test covers both reasons to rebuild.
  if (__builtin_expect(2 * (d->count + d->removed) >= d->capacity, 0) && !make_room(d)) return;
  uint32_t mask = (uint32_t)d->capacity - 1;
  uint32_t home = hash & mask;
  ProbeEnd end = probe_run(d, key, dict_tag(hash), home, d->capacity, true);
  if (end.slot < 0) return;
  if (end.found) {
    dict_entry_of(d, (uint32_t)end.slot)->value = value;
    return;
  }
  store_past(d, (uint32_t)end.slot, d->capacity - (int32_t)(((uint32_t)end.slot - home) & mask), key, hash, value);
}

void dict_set(Dict* d, const char* key, Value value) { dict_set_h(d, key, str_hash(key), value); }

DictEntry* dict_get(Dict* d, const char* key) { return dict_get_h(d, key, str_hash(key)); }

void dict_delete(Dict* d, const char* key) {
  uint32_t hash = str_hash(key);
  uint32_t home = hash & ((uint32_t)d->capacity - 1);
  ProbeEnd end = probe_run(d, key, dict_tag(hash), home, d->capacity, false);
  if (!end.found) return;
  if (d->scope) rt().scopes.epoch++;
  // The slot becomes a marker that probes pass over, so keys placed after
  // it in the same run stay findable without moving; it keeps its entry,
  // emptied, for the next key stored into it.
  dict_tags(d)[end.slot] = DICT_REMOVED;
  DictEntry* e = dict_entry_of(d, (uint32_t)end.slot);
  e->key = nullptr;
  e->value = vnull();
  d->count--;
  d->removed++;
}

// The most slots storing pairs keys can leave a new table with: every key
// distinct, each store first doubling a half-full table.
static int32_t max_capacity(int32_t pairs) {
  int32_t capacity = 8;
  for (int32_t count = 0; count < pairs; count++)
    if (2 * count >= capacity) capacity *= 2;
  return capacity;
}

// The bytes of a table's block that a template holds: the slots and the
// entries in use (a template's table has no removed slot).
static size_t template_bytes(int32_t capacity, int32_t count) {
  return (size_t)capacity * DICT_SLOT_BYTES + (size_t)count * sizeof(DictEntry);
}

DictTemplate* dict_template_new(int32_t pairs) {
  int32_t cap = max_capacity(pairs);
  size_t bytes = sizeof(DictTemplate) + dict_block_bytes(cap) + (size_t)pairs * (sizeof(char*) + sizeof(int32_t));
  char* block = (char*)arena_alloc(bytes);
  memset(block, 0, bytes);
  DictTemplate* t = (DictTemplate*)(void*)block;
  t->pairs = pairs;
  t->state = DICT_TEMPLATE_EMPTY;
  t->table = block + sizeof(DictTemplate);
  t->keys = (const char**)(void*)(t->table + dict_block_bytes(cap));
  t->entry = (int32_t*)(void*)(t->keys + pairs);
  return t;
}

void dict_template_fill(DictTemplate* t, const Dict* d, const Value* items) {
  if (t->state != DICT_TEMPLATE_EMPTY) return;
  if (d->removed != 0 || d->capacity > max_capacity(t->pairs)) {
    t->state = DICT_TEMPLATE_REFUSED;
    return;
  }
  for (int32_t i = 0; i < t->pairs; i++) {
    const char* key = items[2 * i].as.str;
    if (items[2 * i].tag != T_STRING || gc_owns(key)) {
      t->state = DICT_TEMPLATE_REFUSED;
      return;
    }
    t->keys[i] = key;
    t->entry[i] = (int32_t)(dict_get(const_cast<Dict*>(d), key) - d->entries);
  }
  size_t bytes = template_bytes(d->capacity, d->count);
  memcpy(t->table, (const void*)dict_tags(d), bytes);
  DictEntry* entries = (DictEntry*)(void*)(t->table + (size_t)d->capacity * DICT_SLOT_BYTES);
  for (int32_t i = 0; i < d->count; i++) entries[i].value = vnull();
  t->capacity = d->capacity;
  t->count = d->count;
  t->state = DICT_TEMPLATE_READY;
}

Dict* dict_from_template(const DictTemplate* t, const Value* items) {
  for (int32_t i = 0; i < t->pairs; i++)
    if (items[2 * i].as.str != t->keys[i] || items[2 * i].tag != T_STRING) return nullptr;
  char* block = (char*)arena_alloc(dict_block_bytes(t->capacity));
  memcpy(block, t->table, template_bytes(t->capacity, t->count));
  DictEntry* entries = (DictEntry*)(void*)(block + (size_t)t->capacity * DICT_SLOT_BYTES);
  // Stored from the last pair to the first, like the stores that made the
  // template, so a repeated key keeps its first value.
  for (int32_t i = t->pairs - 1; i >= 0; i--) entries[t->entry[i]].value = items[2 * i + 1];
  return dict_with(entries, t->capacity, t->count);
}
