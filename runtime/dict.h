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
void dict_set_h(Dict* d, const char* key, uint32_t hash, const Value& value);
DictEntry* dict_get(Dict* d, const char* key);
DictEntry* dict_get_h(Dict* d, const char* key, uint32_t hash);
// Removes the key if present; no other key moves.
void dict_delete(Dict* d, const char* key);

// A slot's used mark and hash read as one word, so that a probe tests a
// slot with one compare: a used slot of the hash reads as used_slot_word.
static_assert(offsetof(DictEntry, hash) == offsetof(DictEntry, used) + 4);
inline uint64_t slot_word(const DictEntry* e) {
  uint64_t w;
  memcpy(&w, (const char*)e + offsetof(DictEntry, used), sizeof w);
  return w;
}
inline uint64_t used_slot_word(uint32_t hash) { return (uint64_t)hash << 32 | 1; }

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
