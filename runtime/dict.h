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
  const char** keys;  // [pairs]: the key of each pair
  int32_t* entry;     // [pairs]: the entry of each pair's key
  char* table;        // the slots and entries of the table, the values null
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

// Each slot has a 4-byte tag, so that a probe walks a compact array and
// reads an entry only for a key of its hash: DICT_UNUSED for a slot never
// used (it ends a probe), DICT_REMOVED for one given up by a removal (a
// probe passes over it), dict_tag of the key's hash for one holding a key.
// A tag keeps the hash's low 31 bits, all that a home slot takes (a table
// has at most 2^30 slots).
constexpr uint32_t DICT_UNUSED = 0;
constexpr uint32_t DICT_REMOVED = 2;
inline uint32_t dict_tag(uint32_t hash) { return hash << 1 | 1; }
inline uint32_t tag_home(uint32_t tag) { return tag >> 1; }
inline bool tag_live(uint32_t tag) { return tag & 1; }

// A table's block: the slots' tags, then the index of each slot's entry
// (read only for a slot whose tag matched), then the entries.
inline uint32_t* dict_tags(const Dict* d) { return (uint32_t*)(void*)d->entries - 2 * d->capacity; }
inline uint32_t* dict_index(const Dict* d) { return (uint32_t*)(void*)d->entries - d->capacity; }
constexpr size_t DICT_SLOT_BYTES = 2 * sizeof(uint32_t);
// The bytes of a table's block: capacity slots and capacity / 2 entries.
inline size_t dict_block_bytes(int32_t capacity) {
  return (size_t)capacity * DICT_SLOT_BYTES + (size_t)(capacity / 2) * sizeof(DictEntry);
}
// The entries in use: every one that holds a key, and the holes of removals.
inline int32_t dict_entries_used(const Dict* d) { return d->count + d->removed; }

// The entry of slot i.
inline DictEntry* dict_entry_of(const Dict* d, uint32_t i) { return &d->entries[dict_index(d)[i]]; }

// The entry of slot i, or null when the slot holds no key: slot order is
// the order of iteration and display.
inline DictEntry* dict_slot_entry(const Dict* d, int32_t i) {
  return tag_live(dict_tags(d)[i]) ? dict_entry_of(d, (uint32_t)i) : nullptr;
}

// The home slot's entry index is read without its tag: an entry in use
// that holds the key is the key's, whatever slot led to it (an unused
// slot's index is 0, a removed one's is its emptied entry).
__attribute__((always_inline)) inline void dict_set_h(Dict* d, const char* key, uint32_t hash, const Value& value) {
  uint32_t used = (uint32_t)dict_entries_used(d);
  if (__builtin_expect(2 * used < (uint32_t)d->capacity, 1)) {
    uint32_t e = dict_index(d)[hash & ((uint32_t)d->capacity - 1)];
    if (e < used && d->entries[e].key == key) {
      d->entries[e].value = value;
      return;
    }
  }
  dict_store(d, key, hash, value);
}

// Where a probe from slot i ends, looking at no more than n slots: the
// slot holding the key (found), else the first slot that is unused or, with
// stop_at_removed, removed; -1 when none is within n.
struct ProbeEnd {
  int32_t slot;
  bool found;
};
ProbeEnd dict_probe(const Dict* d, const char* key, uint32_t want, uint32_t i, int32_t n, bool stop_at_removed);

// The key's home slot is tried inline; a probe that goes on, down a run
// of slots, goes out of line.
__attribute__((always_inline)) inline DictEntry* dict_get_h(Dict* d, const char* key, uint32_t hash) {
  uint32_t mask = (uint32_t)d->capacity - 1;
  uint32_t i = hash & mask;
  uint32_t want = dict_tag(hash);
  uint32_t t = dict_tags(d)[i];
  if (t == want && str_equal(dict_entry_of(d, i)->key, key)) return dict_entry_of(d, i);
  if (t == DICT_UNUSED) return nullptr;
  ProbeEnd end = dict_probe(d, key, want, (i + 1) & mask, d->capacity - 1, false);
  return end.found ? dict_entry_of(d, (uint32_t)end.slot) : nullptr;
}

// The value under a string key, null when the key is absent.
__attribute__((always_inline)) inline Value* dict_value(Dict* d, const char* key) {
  DictEntry* e = dict_get_h(d, key, str_hash(key));
  return e ? &e->value : nullptr;
}
