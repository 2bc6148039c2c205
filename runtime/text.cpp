/*
 * Makes strings that are a pointer to NUL-terminated bytes with a StrHead, holding length and
 * hash, directly in front. Blocks come from the arena, and fill_head writes the head and the final
 * NUL before the bytes are copied in. The one-byte strings are constants built at compile time,
 * shared by everyone who asks for one.
 */
#include "runtime/text.h"

#include <utility>

#include "runtime/arena.h"
#include "runtime/error.h"
#include "runtime/value.h"

namespace {

struct OneByteString {
  StrHead head;
  char text[2];
};

struct OneByteStrings {
  OneByteString s[256];
  constexpr OneByteStrings() : s() {
    for (int i = 0; i < 256; i++) {
      s[i].text[0] = (char)i;
      s[i].text[1] = '\0';
      // Byte 0 gives the empty string, with length 0, because its text ends at once.
      s[i].head = str_head_for(s[i].text, i ? 1 : 0);
    }
  }
};
constexpr OneByteStrings ONE_BYTE;
// The head must end exactly where the text starts, as in the blocks fill_head lays out; padding
// between them would break that.
static_assert(offsetof(OneByteString, text) == sizeof(StrHead));

char* fill_head(char* block, size_t len) {
  // Lets a failed allocation pass through as null to the callers of the try variants.
  if (!block) return nullptr;
  StrHead* h = (StrHead*)(void*)block;
#ifndef NDEBUG
  h->magic = STR_MAGIC;
  h->spare = 0;
#endif
  // Lengths from STR_LONG up are all stored as STR_LONG, so for them the head gives only a lower
  // bound.
  h->len = len < STR_LONG ? (uint32_t)len : STR_LONG;
  // Zero means not hashed yet.
  h->hash = 0;
  char* s = block + sizeof(StrHead);
  s[len] = '\0';
  return s;
}

// Bytes of a string of len bytes with its head and NUL; past 2^40 no
// machine can serve it, and the size would overflow.
size_t block_size(size_t len) { return len > ((size_t)1 << 40) ? SIZE_MAX : sizeof(StrHead) + len + 1; }

}  // namespace

const char* vesk_one_byte_string(unsigned char c) { return ONE_BYTE.s[c].text; }

namespace {
template <size_t... I>
constexpr OneByteValues one_byte_values(std::index_sequence<I...>) {
  return {{Value(T_STRING, ONE_BYTE.s[I].text)...}};
}
}  // namespace

constinit const OneByteValues VESK_ONE_BYTE_VALUES = one_byte_values(std::make_index_sequence<256>());

#ifndef NDEBUG
void str_check(const char* s) {
  const StrHead* h = str_head(s);
  if (h->magic != STR_MAGIC) vesk_fatal("string without a head: \"%.40s\"\n", s);
  size_t len = h->len;
  // Only short strings are measured in full, so that checked reads of long
  // ones stay cheap; every one ends where its head says.
  bool agrees = h->len == STR_LONG ? strlen(s) >= STR_LONG : s[len] == '\0' && (len > 256 || strlen(s) == len);
  if (!agrees) vesk_fatal("string whose head gives %zu bytes: \"%.40s\"\n", len, s);
  if (h->hash && len <= 256 && h->hash != vesk_hash_bytes(s, len)) vesk_fatal("string whose head has a wrong hash\n");
}
#endif

uint32_t str_hash_slow(const char* s) {
  uint32_t h = vesk_hash_bytes(s, vesk_strlen(s));
  // A hash that comes out as 0 cannot be told from "not hashed", so it is not stored and is
  // computed again when next asked for.
  if (h) str_head(s)->hash = h;
  return h;
}

char* str_alloc(size_t len) { return fill_head((char*)arena_alloc(block_size(len)), len); }

char* str_try_alloc(size_t len) { return fill_head((char*)arena_try_alloc(block_size(len)), len); }

char* str_copy(const char* bytes, size_t len) {
  char* s = str_alloc(len);
  str_move_bytes(s, bytes, len);
  return s;
}

char* str_try_copy(const char* bytes, size_t len) {
  char* s = str_try_alloc(len);
  if (s) str_move_bytes(s, bytes, len);
  return s;
}

char* str_dup(const char* text) { return str_copy(text, strlen(text)); }

// The length up to the first NUL, or len if there is none: the five bytes a, b, NUL, c, d give 2.
static size_t until_nul(const char* bytes, size_t len) {
  const void* nul = memchr(bytes, 0, len);
  return nul ? (size_t)((const char*)nul - bytes) : len;
}

char* str_copy_bytes(const char* bytes, size_t len) { return str_copy(bytes, until_nul(bytes, len)); }

char* str_try_copy_bytes(const char* bytes, size_t len) { return str_try_copy(bytes, until_nul(bytes, len)); }

// Shortens in place: the block keeps its size, and len must not exceed the length it was allocated
// for.
void str_shorten(char* s, size_t len) {
  str_head(s)->len = len < STR_LONG ? (uint32_t)len : STR_LONG;
  s[len] = '\0';
}
