// Lengths of string values.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "runtime/state.h"

// The one string of each single byte: strings are immutable, so every
// one-byte string of the same byte can be the same two bytes.
const char* vesk_one_byte_string(unsigned char c);

// Strings never change, and the cache is emptied whenever strings are freed
// (by each collection, which also ends a run's release), so a remembered
// address always denotes the same bytes: the length of a long string, once
// measured, can be remembered by address. Loops that index a string stay
// linear.
inline void vesk_strlen_remember(const char* s, size_t len) {
  if (len >= 64) rt().strlen_cache[((uintptr_t)s >> 3) & 255] = {s, len};
}

inline size_t vesk_strlen(const char* s) {
  StrlenCacheEntry* e = &rt().strlen_cache[((uintptr_t)s >> 3) & 255];
  if (e->text == s) return e->len;
  size_t len = strlen(s);
  if (len >= 64) *e = {s, len};
  return len;
}
