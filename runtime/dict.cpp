#include "runtime/dict.h"

#include <cstring>

#include "runtime/arena.h"
#include "runtime/env.h"
#include "runtime/error.h"
#include "runtime/gc.h"
#include "runtime/state.h"

static DictEntry* new_entries(int32_t capacity) {
  size_t bytes = (size_t)capacity * sizeof(DictEntry);
  DictEntry* e = (DictEntry*)arena_alloc(bytes);
  memset((void*)e, 0, bytes);
  return e;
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

Dict* dict_new() { return dict_with(new_entries(8), 8, 0); }

// Stores a key known to be absent into the first free or removed slot.
static void insert_new(Dict* d, const char* key, uint32_t hash, Value value) {
  uint32_t mask = (uint32_t)d->capacity - 1;
  uint32_t i = hash & mask;
  for (int32_t n = 0; n < d->capacity; n++) {
    DictEntry* e = &d->entries[i];
    if (e->used != 1) {
      e->key = key;
      e->value = value;
      e->used = 1;
      e->hash = hash;
      d->count++;
      return;
    }
    i = (i + 1) & mask;
  }
}

// Rebuilds the table at new_cap, dropping the slots given up by removals;
// false (with "Out of memory" raised, the table unchanged) when the new
// table cannot be had.
static bool rebuild(Dict* d, int32_t new_cap) {
  size_t bytes = (size_t)new_cap * sizeof(DictEntry);
  DictEntry* entries = (DictEntry*)arena_try_alloc(bytes);
  if (!entries) return false;
  memset((void*)entries, 0, bytes);
  DictEntry* old = d->entries;
  int32_t old_cap = d->capacity;
  if (d->scope) rt().scopes.epoch++;
  d->entries = entries;
  d->capacity = new_cap;
  d->count = 0;
  d->removed = 0;
  for (int32_t i = 0; i < old_cap; i++)
    if (old[i].used == 1) insert_new(d, old[i].key, old[i].hash, old[i].value);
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

// The rest of a store whose probe reached slot i, unused or removed, at
// step n of the probe: the key may still be further on, past removed
// slots; else it goes into the first slot of the two kinds.
__attribute__((noinline)) static void store_past(Dict* d, uint32_t i, int32_t n, const char* key, uint32_t hash,
                                                 const Value& value) {
  uint32_t mask = (uint32_t)d->capacity - 1;
  DictEntry* free_slot = &d->entries[i];
  if (free_slot->used == 2) {
    uint64_t want = used_slot_word(hash);
    for (i = (i + 1) & mask, n--; n > 0; i = (i + 1) & mask, n--) {
      DictEntry* e = &d->entries[i];
      uint64_t w = slot_word(e);
      if (w == want && str_equal(e->key, key)) {
        e->value = value;
        return;
      }
      if ((uint32_t)w == 0) break;
    }
  }
  if (d->scope) rt().scopes.epoch++;
  if (free_slot->used == 2) d->removed--;
  free_slot->key = key;
  free_slot->value = value;
  free_slot->used = 1;
  free_slot->hash = hash;
  d->count++;
}

void dict_store(Dict* d, const char* key, uint32_t hash, const Value& value) {
  // count + removed >= count: one test covers both reasons to rebuild.
  if (__builtin_expect(2 * (d->count + d->removed) >= d->capacity, 0) && !make_room(d)) return;
  uint32_t mask = (uint32_t)d->capacity - 1;
  uint32_t i = hash & mask;
  uint64_t want = used_slot_word(hash);
  for (int32_t n = d->capacity; n > 0; n--) {
    DictEntry* e = &d->entries[i];
    uint64_t w = slot_word(e);
    if (w == want && str_equal(e->key, key)) {
      e->value = value;
      return;
    }
    if ((uint32_t)w != 1) return store_past(d, i, n, key, hash, value);
    i = (i + 1) & mask;
  }
}

void dict_set(Dict* d, const char* key, Value value) { dict_set_h(d, key, str_hash(key), value); }

DictEntry* dict_get(Dict* d, const char* key) { return dict_get_h(d, key, str_hash(key)); }

void dict_delete(Dict* d, const char* key) {
  DictEntry* e = dict_get(d, key);
  if (!e) return;
  if (d->scope) rt().scopes.epoch++;
  // The slot becomes a marker that probes pass over, so keys placed after
  // it in the same run stay findable without moving.
  e->used = 2;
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

DictTemplate* dict_template_new(int32_t pairs) {
  int32_t cap = max_capacity(pairs);
  size_t bytes = sizeof(DictTemplate) + (size_t)cap * sizeof(DictEntry) + (size_t)pairs * (sizeof(char*) + sizeof(int32_t));
  char* block = (char*)arena_alloc(bytes);
  memset(block, 0, bytes);
  DictTemplate* t = (DictTemplate*)(void*)block;
  t->pairs = pairs;
  t->state = DICT_TEMPLATE_EMPTY;
  t->entries = (DictEntry*)(void*)(block + sizeof(DictTemplate));
  t->keys = (const char**)(void*)(t->entries + cap);
  t->slots = (int32_t*)(void*)(t->keys + pairs);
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
    t->slots[i] = (int32_t)(dict_get(const_cast<Dict*>(d), key) - d->entries);
  }
  memcpy((void*)t->entries, (const void*)d->entries, (size_t)d->capacity * sizeof(DictEntry));
  for (int32_t i = 0; i < d->capacity; i++) t->entries[i].value = vnull();
  t->capacity = d->capacity;
  t->count = d->count;
  t->state = DICT_TEMPLATE_READY;
}

Dict* dict_from_template(const DictTemplate* t, const Value* items) {
  for (int32_t i = 0; i < t->pairs; i++)
    if (items[2 * i].as.str != t->keys[i] || items[2 * i].tag != T_STRING) return nullptr;
  size_t bytes = (size_t)t->capacity * sizeof(DictEntry);
  DictEntry* entries = (DictEntry*)arena_alloc(bytes);
  memcpy((void*)entries, (const void*)t->entries, bytes);
  // Stored from the last pair to the first, like the stores that made the
  // template, so a repeated key keeps its first value.
  for (int32_t i = t->pairs - 1; i >= 0; i--) entries[t->slots[i]].value = items[2 * i + 1];
  return dict_with(entries, t->capacity, t->count);
}
