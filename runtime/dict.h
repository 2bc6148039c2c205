// String-keyed hash table with linear probing, at most half full.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "runtime/text.h"
#include "runtime/value.h"

Dict* dict_new();
// Keys are string values (runtime/text.h), immutable, so the table refers
// to the caller's key instead of copying it; the collector keeps a table's
// keys alive with it. A key's hash is its str_hash.
void dict_set(Dict* d, const char* key, Value value);
inline void dict_set_h(Dict* d, const char* key, uint32_t hash, const Value& value);
// dict_set_h's whole work; dict_set_h itself only takes the case of the
// key at its home slot by address (a name or a constant stored again).
void dict_store(Dict* d, const char* key, uint32_t hash, const Value& value);
DictEntry* dict_get(Dict* d, const char* key);
DictEntry* dict_get_h(Dict* d, const char* key, uint32_t hash);
// Removes the key if present; no other key moves.
void dict_delete(Dict* d, const char* key);

// The table a dict literal of string keys makes, kept for the literal's
// next evaluations: while the keys on the stack are the very strings it was
// made from, a copy of its slots with the values filled in is the table the
// stores would make, without hashing or probing a key.
struct DictTemplate {
  int32_t pairs;
  int32_t state;     // DICT_TEMPLATE_*
  int32_t capacity;  // of the table made; room for max_capacity slots
  int32_t count;
  const char** keys;   // [pairs]: the key of each pair
  int32_t* slots;      // [pairs]: the slot of each pair's key
  DictEntry* entries;  // the slots, the values null
};
enum { DICT_TEMPLATE_EMPTY, DICT_TEMPLATE_READY, DICT_TEMPLATE_REFUSED };
// Literals of more pairs make their tables by storing every pair.
constexpr int32_t DICT_TEMPLATE_MAX_PAIRS = 16;

// An empty template for a literal of 1 to DICT_TEMPLATE_MAX_PAIRS pairs,
// allocated where the code holding the literal is (in a PermanentScope).
DictTemplate* dict_template_new(int32_t pairs);
// Fills an empty template from the table d that storing the pairs at items
// (key, value, key, value...) made. Keys that could be freed and their
// addresses reused are refused: a template only holds keys that live as
// long as the code.
void dict_template_fill(DictTemplate* t, const Dict* d, const Value* items);
// The table of a ready template for the pairs at items, or null when their
// keys are not the template's.
Dict* dict_from_template(const DictTemplate* t, const Value* items);

// A slot's used mark and hash read as one word, so that a probe tests a
// slot with one compare: a used slot of the hash reads as used_slot_word.
static_assert(offsetof(DictEntry, hash) == offsetof(DictEntry, used) + 4);
inline uint64_t slot_word(const DictEntry* e) {
  uint64_t w;
  memcpy(&w, (const char*)e + offsetof(DictEntry, used), sizeof w);
  return w;
}
inline uint64_t used_slot_word(uint32_t hash) { return (uint64_t)hash << 32 | 1; }

inline void dict_set_h(Dict* d, const char* key, uint32_t hash, const Value& value) {
  DictEntry* e = &d->entries[hash & ((uint32_t)d->capacity - 1)];
  if (__builtin_expect(2 * (d->count + d->removed) < d->capacity, 1) && e->key == key && slot_word(e) == used_slot_word(hash)) {
    e->value = value;
    return;
  }
  dict_store(d, key, hash, value);
}

inline DictEntry* dict_get_h(Dict* d, const char* key, uint32_t hash) {
  uint32_t mask = (uint32_t)d->capacity - 1;
  uint32_t i = hash & mask;
  uint64_t want = used_slot_word(hash);
  for (int32_t n = d->capacity; n > 0; n--) {
    DictEntry* e = &d->entries[i];
    uint64_t w = slot_word(e);
    if (w == want) {
      if (str_equal(e->key, key)) return e;
    } else if ((uint32_t)w == 0) {
      return nullptr;
    }
    i = (i + 1) & mask;
  }
  return nullptr;
}

// The value under a string key, null when the key is absent.
inline Value* dict_value(Dict* d, const char* key) {
  DictEntry* e = dict_get_h(d, key, str_hash(key));
  return e ? &e->value : nullptr;
}
