// String values: the header before their bytes, the makers of headed
// strings, and the reads of their length and hash.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

// Every string value and dict key points at NUL-terminated bytes right after
// a StrHead, so whoever reads the bytes keeps working while the length and
// the hash are a read away. Strings never change, nor does a head once its
// hash is written. A string holds no NUL before its end: len is what strlen
// would measure.
struct StrHead {
#ifndef NDEBUG
  // Debug builds mark every head, so that a string made without one is
  // caught where it is read instead of being read wildly.
  uint32_t magic;
  uint32_t spare;
#endif
  uint32_t len;   // STR_LONG: this many bytes or more, measured when asked
  uint32_t hash;  // djb2 of the bytes; 0 until first asked (see str_hash)
};

constexpr uint32_t STR_MAGIC = 0x5354524bu;
constexpr uint32_t STR_LONG = UINT32_MAX;

// djb2 over the bytes, 32-bit wrapping: the hash of dict keys, whose slot
// order programs observe.
constexpr uint32_t vesk_hash_bytes(const char* key, size_t len) {
  uint32_t h = 5381;
  for (size_t i = 0; i < len; i++) h = h * 33 + (unsigned char)key[i];
  return h;
}

// The same over a C string's bytes up to its NUL.
inline uint32_t vesk_hash(const char* key) { return vesk_hash_bytes(key, strlen(key)); }

constexpr StrHead str_head_for(const char* text, size_t len) {
  StrHead h{};
#ifndef NDEBUG
  h.magic = STR_MAGIC;
#endif
  h.len = len < STR_LONG ? (uint32_t)len : STR_LONG;
  h.hash = vesk_hash_bytes(text, len);
  return h;
}

// A string value in static storage: its head made at compile time, hash
// included, so that it is never written (engines on several threads share
// it). Made through VESK_STR.
template <size_t N>
struct StrLiteral {
  StrHead head;
  char text[N];
  constexpr StrLiteral(const char (&s)[N]) : head(str_head_for(s, N - 1)), text{} {
    for (size_t i = 0; i < N; i++) text[i] = s[i];
  }
};

// The bytes of a static string value equal to the literal s.
#define VESK_STR(s)                                      \
  ([]() -> const char* {                                 \
    static constexpr StrLiteral<sizeof(s)> vesk_lit_(s); \
    return vesk_lit_.text;                               \
  }())

inline StrHead* str_head(const char* s) { return (StrHead*)(void*)(const_cast<char*>(s) - sizeof(StrHead)); }

#ifndef NDEBUG
// Stops the process unless s carries a head that agrees with its bytes.
void str_check(const char* s);
#else
inline void str_check(const char*) {}
#endif

// The block a string's bytes were allocated with: what the collector marks.
inline const void* str_block(const char* s) { return s - sizeof(StrHead); }

inline size_t vesk_strlen(const char* s) {
  str_check(s);
  uint32_t len = str_head(s)->len;
  if (__builtin_expect(len != STR_LONG, 1)) return len;
  return (size_t)STR_LONG + strlen(s + STR_LONG);
}

uint32_t str_hash_slow(const char* s);

// The hash is written on first use into the string's own head, which only
// its engine can reach: strings shared between engines are the static ones,
// hashed at compile time. A string whose hash is 0 is hashed at every use.
inline uint32_t str_hash(const char* s) {
  str_check(s);
  uint32_t h = str_head(s)->hash;
  return __builtin_expect(h != 0, 1) ? h : str_hash_slow(s);
}

// Equal strings: the same pointer, or the same first byte (most strings
// that differ differ there), length, hash where both are known, and bytes.
inline bool str_equal(const char* a, const char* b) {
  if (a == b) return true;
  str_check(a);
  str_check(b);
  if (a[0] != b[0]) return false;
  const StrHead* ha = str_head(a);
  const StrHead* hb = str_head(b);
  if (ha->len != hb->len) return false;
  if (ha->hash && hb->hash && ha->hash != hb->hash) return false;
  return ha->len != STR_LONG ? memcmp(a, b, ha->len) == 0 : strcmp(a, b) == 0;
}

// Copies n bytes, sizeof(Word) <= n <= 2 * sizeof(Word), as a first and a
// last word that may overlap.
template <typename Word>
inline void str_move_ends(char* to, const char* from, size_t n) {
  Word head, tail;
  memcpy(&head, from, sizeof(Word));
  memcpy(&tail, from + n - sizeof(Word), sizeof(Word));
  memcpy(to, &head, sizeof(Word));
  memcpy(to + n - sizeof(Word), &tail, sizeof(Word));
}

// Copies n bytes between blocks that do not overlap. Most strings a program
// makes are short, and their bytes move in a few loads and stores instead
// of a call.
inline void str_move_bytes(char* to, const char* from, size_t n) {
  if (n > 16) {
    memcpy(to, from, n);
  } else if (n >= 8) {
    str_move_ends<uint64_t>(to, from, n);
  } else if (n >= 4) {
    str_move_ends<uint32_t>(to, from, n);
  } else if (n > 0) {
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
}

// Makers. The string is collected, or permanent inside a PermanentScope
// (runtime/arena.h). The try forms return null, with "Out of memory"
// raised, when the machine cannot serve the block.
//
// Room for a string of len bytes, its head and NUL written: the caller
// fills exactly len bytes, none of them NUL.
char* str_alloc(size_t len);
char* str_try_alloc(size_t len);
// A copy of len bytes holding no NUL.
char* str_copy(const char* bytes, size_t len);
char* str_try_copy(const char* bytes, size_t len);
// A copy of text up to its NUL.
char* str_dup(const char* text);
// A copy of bytes that may hold a NUL, which then ends the string (as it
// would for any reader of the bytes).
char* str_copy_bytes(const char* bytes, size_t len);
char* str_try_copy_bytes(const char* bytes, size_t len);
// Ends a string just made, before anything else saw it, after its first
// len bytes (at most the length it was made with).
void str_shorten(char* s, size_t len);

// A headed copy of a C string for looking up a key, which lives as long as
// the StrTemp and is no value.
class StrTemp {
 public:
  explicit StrTemp(const char* text) {
    size_t n = strlen(text);
    StrHead h = str_head_for(text, n);
    buf_.assign((const char*)&h, sizeof h);
    buf_.append(text, n + 1);
  }
  const char* str() const { return buf_.data() + sizeof(StrHead); }
  uint32_t hash() const { return str_head(str())->hash; }

 private:
  std::string buf_;
};

// The one string of each single byte: strings are immutable, so every
// one-byte string of the same byte can be the same one. Byte 0 gives "".
const char* vesk_one_byte_string(unsigned char c);
