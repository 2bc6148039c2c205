// String-keyed hash table with linear probing, at most half full.
#pragma once
#include <cstdint>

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

inline DictEntry* dict_get_h(Dict* d, const char* key, uint32_t hash) {
  uint32_t mask = (uint32_t)d->capacity - 1;
  uint32_t i = hash & mask;
  for (int32_t n = 0; n < d->capacity; n++) {
    DictEntry* e = &d->entries[i];
    if (e->used == 0) return nullptr;
    if (e->used == 1 && e->hash == hash && str_equal(e->key, key)) return e;
    i = (i + 1) & mask;
  }
  return nullptr;
}
