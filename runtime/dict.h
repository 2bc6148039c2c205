// String-keyed hash table with linear probing, at most half full.
#pragma once
#include <cstdint>

#include "runtime/value.h"

// djb2 over the key's bytes, 32-bit wrapping.
inline uint32_t vesk_hash(const char* key) {
  uint32_t h = 5381;
  for (const unsigned char* p = (const unsigned char*)key; *p; p++) h = h * 33 + *p;
  return h;
}

Dict* dict_new();
// Keys are immutable strings, so the table refers to the caller's key bytes
// instead of copying them; the collector keeps a table's keys alive with it.
void dict_set(Dict* d, const char* key, Value value);
void dict_set_h(Dict* d, const char* key, uint32_t hash, const Value& value);
DictEntry* dict_get(Dict* d, const char* key);
DictEntry* dict_get_h(Dict* d, const char* key, uint32_t hash);
// Removes the key if present; no other key moves.
void dict_delete(Dict* d, const char* key);

inline bool key_equal(const char* a, const char* b) {
  if (a == b) return true;
  while (*a && *a == *b) {
    a++;
    b++;
  }
  return *a == *b;
}

inline DictEntry* dict_get_h(Dict* d, const char* key, uint32_t hash) {
  uint32_t mask = (uint32_t)d->capacity - 1;
  uint32_t i = hash & mask;
  for (int32_t n = 0; n < d->capacity; n++) {
    DictEntry* e = &d->entries[i];
    if (e->used == 0) return nullptr;
    if (e->used == 1 && e->hash == hash && key_equal(e->key, key)) return e;
    i = (i + 1) & mask;
  }
  return nullptr;
}
