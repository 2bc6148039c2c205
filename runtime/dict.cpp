#include "runtime/dict.h"

#include <cstring>

#include "runtime/arena.h"
#include "runtime/env.h"
#include "runtime/error.h"
#include "runtime/state.h"

static DictEntry* new_entries(int32_t capacity) {
  size_t bytes = (size_t)capacity * sizeof(DictEntry);
  DictEntry* e = (DictEntry*)arena_alloc(bytes);
  memset((void*)e, 0, bytes);
  return e;
}

Dict* dict_new() {
  Dict* d = (Dict*)arena_alloc(sizeof(Dict));
  d->entries = new_entries(8);
  d->capacity = 8;
  d->count = 0;
  d->removed = 0;
  d->scope = 0;
  return d;
}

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

void dict_set_h(Dict* d, const char* key, uint32_t hash, const Value& value) {
  // count + removed >= count: one test covers both reasons to rebuild.
  if (__builtin_expect(2 * (d->count + d->removed) >= d->capacity, 0) && !make_room(d)) return;
  uint32_t mask = (uint32_t)d->capacity - 1;
  uint32_t i = hash & mask;
  uint64_t want = used_slot_word(hash);
  DictEntry* free_slot = nullptr;
  for (int32_t n = d->capacity; n > 0; n--) {
    DictEntry* e = &d->entries[i];
    uint64_t w = slot_word(e);
    if (w == want) {
      if (str_equal(e->key, key)) {
        e->value = value;
        return;
      }
    } else if ((uint32_t)w == 0) {
      if (!free_slot) free_slot = e;
      break;
    } else if ((uint32_t)w == 2 && !free_slot) {
      free_slot = e;
    }
    i = (i + 1) & mask;
  }
  if (!free_slot) return;
  if (d->scope) rt().scopes.epoch++;
  if (free_slot->used == 2) d->removed--;
  free_slot->key = key;
  free_slot->value = value;
  free_slot->used = 1;
  free_slot->hash = hash;
  d->count++;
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
