#include "methods/str_methods.h"

#include <cstdint>
#include <cstring>

#include "runtime/arena.h"
#include "runtime/error.h"
#include "runtime/list.h"
#include "runtime/state.h"
#include "runtime/text.h"
#include "runtime/work.h"

namespace {

// Compares the first byte before the rest: most calls differ there.

// Candidates a search checks by their first byte before it hands the rest
// of the text to memmem, whose time stays linear whatever the text.
constexpr int FIRST_BYTE_TRIES = 32;

// The first occurrence of the m bytes at pat in [p, end), or null. Most
// patterns programs look for are short, and memchr over their first byte
// finds them without the set-up memmem makes for every call.
const char* find_bytes(const char* p, const char* end, const char* pat, size_t m) {
  if (m == 0) return p;
  if (m == 1) return (const char*)memchr(p, pat[0], (size_t)(end - p));
  for (int tries = 0; (size_t)(end - p) >= m && tries < FIRST_BYTE_TRIES; tries++) {
    const char* hit = (const char*)memchr(p, pat[0], (size_t)(end - p) - m + 1);
    if (!hit) return nullptr;
    if (memcmp(hit + 1, pat + 1, m - 1) == 0) return hit;
    p = hit + 1;
  }
  if ((size_t)(end - p) < m) return nullptr;
  return (const char*)memmem(p, (size_t)(end - p), pat, m);
}

bool is_str(const Value* args, int32_t argc, int32_t i) { return i < argc && args[i].tag == T_STRING; }

bool one_str(const Value* args, int32_t argc) { return argc == 1 && is_str(args, argc, 0); }

bool two_strs(const Value* args, int32_t argc) { return argc == 2 && is_str(args, argc, 0) && is_str(args, argc, 1); }

// Copies the text with the bytes from..to shifted by delta (the ASCII case change).
Value map_case(const char* text, char from, char to, int delta) {
  size_t n = vesk_strlen(text);
  char* out = str_try_alloc(n);
  if (!out) return vnull();
  for (size_t i = 0; i < n; i++) {
    char c = text[i];
    out[i] = (c >= from && c <= to) ? (char)(c + delta) : c;
  }
  return vstr(out);
}

// Only these four bytes count; vertical tab and form feed are kept.
bool is_trim_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

Value str_trim(const char* text) {
  size_t start = 0;
  while (is_trim_space(text[start])) start++;
  size_t end = vesk_strlen(text);
  while (end > start && is_trim_space(text[end - 1])) end--;
  return vstr(str_copy(text + start, end - start));
}

// Equal runs of n bytes: the short ones that prefixes and suffixes mostly
// are, without a call.
bool same_bytes(const char* a, const char* b, size_t n) {
  if (n > 8) return memcmp(a, b, n) == 0;
  for (size_t i = 0; i < n; i++)
    if (a[i] != b[i]) return false;
  return true;
}

Value str_ends_with(const char* text, const char* suffix) {
  size_t n = vesk_strlen(text), m = vesk_strlen(suffix);
  return vbool(m <= n && same_bytes(text + n - m, suffix, m));
}

Value str_index(const char* text, const char* needle) {
  const char* hit = strstr(text, needle);
  // The result is a byte offset, and -1 when nothing is found. An empty needle is found at 0.
  return vnum(hit ? (double)(hit - text) : -1.0);
}

// Non-overlapping occurrences of a non-empty pattern, leftmost first.
size_t count_occurrences(const char* text, size_t n, const char* pat, size_t m) {
  size_t count = 0;
  const char* p = text;
  const char* end = text + n;
  while (const char* hit = find_bytes(p, end, pat, m)) {
    count++;
    p = hit + m;
    if (!work_charge(1)) return 0;
  }
  return count;
}

// Length of the replaced text. A length beyond half the address space could
// never be allocated, and capping there keeps the arena's rounding from wrapping.
// SIZE_MAX stands for a length that cannot be had.
size_t replaced_length(size_t n, size_t m, size_t r, size_t count) {
  if (r <= m) return n - (m - r) * count;  // count * m <= n, so no wrap
  size_t grow = r - m;
  // Dividing instead of multiplying keeps the test itself from wrapping; grow is at least 1 here.
  // Replacing "-" by "::" in "a-b-c" has grow 1 and count 2, so the length is 5 + 2 = 7.
  if (count > (SIZE_MAX / 2 - n) / grow) return SIZE_MAX;
  return n + grow * count;
}

Value str_replace(const char* text, const char* pat, const char* rep) {
  size_t n = vesk_strlen(text), m = vesk_strlen(pat);
  if (m == 0) return vstr(str_copy(text, n));
  size_t r = vesk_strlen(rep);
  size_t count = count_occurrences(text, n, pat, m);
  if (rt().exc.thrown) return vnull();
  size_t len = replaced_length(n, m, r, count);
  char* out = len == SIZE_MAX ? nullptr : str_try_alloc(len);
  if (!out) {
    if (!rt().exc.thrown) vesk_out_of_memory();
    return vnull();
  }
  char* w = out;
  const char* p = text;
  const char* end = text + n;
  while (const char* hit = find_bytes(p, end, pat, m)) {
    memcpy(w, p, (size_t)(hit - p));
    w += hit - p;
    memcpy(w, rep, r);
    w += r;
    p = hit + m;
    if (!work_charge(1 + (uint32_t)(r / WORK_BYTES))) return vnull();
  }
  memcpy(w, p, (size_t)(end - p));
  return vstr(out);
}

// A piece of a split: the one string of its byte, or of none, when that
// is all it holds.
const char* piece(const char* p, size_t len) {
  return len <= 1 ? vesk_one_byte_string(len ? (unsigned char)p[0] : 0) : str_copy(p, len);
}

Value str_split(const char* text, const char* sep) {
  List* list = list_new();
  size_t n = vesk_strlen(text), m = vesk_strlen(sep);
  if (m == 0) {
    for (size_t i = 0; i < n; i++) {
      list_append(list, vstr(vesk_one_byte_string((unsigned char)text[i])));
      if (!work_charge(1)) return vnull();
    }
    return vlist(list);
  }
  const char* p = text;
  const char* end = text + n;
  while (const char* hit = find_bytes(p, end, sep, m)) {
    list_append(list, vstr(piece(p, (size_t)(hit - p))));
    if (!work_charge(1)) return vnull();
    p = hit + m;
  }
  list_append(list, vstr(piece(p, (size_t)(end - p))));
  return vlist(list);
}

}  // namespace

Value str_method_id(const char* text, MethodId id, const char* name, Value* args, int32_t argc) {
  switch (id) {
    case METHOD_UPPER: return map_case(text, 'a', 'z', 'A' - 'a');
    case METHOD_LOWER: return map_case(text, 'A', 'Z', 'a' - 'A');
    case METHOD_TRIM: return str_trim(text);
    case METHOD_LEN: return vnum((double)vesk_strlen(text));
    case METHOD_CONTAINS:
      if (!one_str(args, argc)) break;
      return vbool(strstr(text, args[0].as.str) != nullptr);
    case METHOD_STARTS_WITH: {
      if (!one_str(args, argc)) break;
      const char* prefix = args[0].as.str;
      size_t m = vesk_strlen(prefix);
      return vbool(m <= vesk_strlen(text) && same_bytes(text, prefix, m));
    }
    case METHOD_ENDS_WITH:
      if (!one_str(args, argc)) break;
      return str_ends_with(text, args[0].as.str);
    case METHOD_REPLACE:
      if (!two_strs(args, argc)) break;
      return str_replace(text, args[0].as.str, args[1].as.str);
    case METHOD_SPLIT:
      if (!one_str(args, argc)) break;
      return str_split(text, args[0].as.str);
    case METHOD_INDEX:
      if (!one_str(args, argc)) break;
      return str_index(text, args[0].as.str);
    default: break;
  }
  vesk_error("String has no method '%s'", name);
  return vnull();
}

Value str_method(const char* text, const char* name, Value* args, int32_t argc) {
  return str_method_id(text, method_id(name), name, args, argc);
}
