// String builtins: __str_find__, __str_compare__, __str_ord__, __str_chr__,
// __num_fixed__ and __str_format__.
#include "runtime/text.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "builtins/builtins.h"
#include "runtime/arena.h"
#include "runtime/display.h"
#include "runtime/error.h"
#include "runtime/work.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

namespace {

constexpr int32_t DISPLAY_SIZE = 4096;
// num_fixed writes at most this many digits after the point.
constexpr int32_t MAX_DECIMALS = 100;

bool is_str(Value v) { return v.tag == T_STRING; }

// Length of the UTF-8 sequence that starts with byte c, or 0 when c cannot
// start one.
int utf8_length(unsigned char c) {
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF4) return 4;
  return 0;
}

// The code point of the one UTF-8 character that is all of s, or -1.
int32_t single_code_point(const unsigned char* s, size_t n) {
  int len = utf8_length(s[0]);
  if (len == 0 || (size_t)len != n) return -1;
  if (len == 1) return s[0];
  int32_t cp = s[0] & (0x7F >> len);
  for (int i = 1; i < len; i++) {
    if ((s[i] & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (s[i] & 0x3F);
  }
  static const int32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < smallest[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  return cp;
}

int put_utf8(char* o, uint32_t cp) {
  if (cp < 0x80) {
    o[0] = (char)cp;
    return 1;
  }
  if (cp < 0x800) {
    o[0] = (char)(0xC0 | (cp >> 6));
    o[1] = (char)(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    o[0] = (char)(0xE0 | (cp >> 12));
    o[1] = (char)(0x80 | ((cp >> 6) & 0x3F));
    o[2] = (char)(0x80 | (cp & 0x3F));
    return 3;
  }
  o[0] = (char)(0xF0 | (cp >> 18));
  o[1] = (char)(0x80 | ((cp >> 12) & 0x3F));
  o[2] = (char)(0x80 | ((cp >> 6) & 0x3F));
  o[3] = (char)(0x80 | (cp & 0x3F));
  return 4;
}

// What str() gives for a value: a string whole, anything else displayed.
bool append_shown(TextBuilder& out, Value v) {
  if (v.tag == T_STRING) return out.append(v.as.str, vesk_strlen(v.as.str));
  char buf[DISPLAY_SIZE];
  return out.append(vesk_display(buf, DISPLAY_SIZE, v));
}

}  // namespace

// The first index at or after from where needle occurs, or -1. A negative
// from counts from the end (clamped at 0); a from past the end finds nothing,
// and an empty needle is found at from itself.
VESK_BUILTIN(bi_str_find) {
  if (argc != 3 || !is_str(args[0]) || !is_str(args[1]) || args[2].tag != T_NUMBER || std::isnan(args[2].as.num)) {
    vesk_error("str_find(text, needle, from)");
    return vnull();
  }
  const char* text = args[0].as.str;
  const char* needle = args[1].as.str;
  size_t n = vesk_strlen(text), m = vesk_strlen(needle);
  double d = std::trunc(args[2].as.num);
  if (d < 0) d += (double)n;
  if (d < 0) d = 0;
  if (d > (double)n) return vnum(-1.0);
  size_t from = (size_t)d;
  const void* hit = memmem(text + from, n - from, needle, m);
  return vnum(hit ? (double)((const char*)hit - text) : -1.0);
}

// -1, 0 or 1: byte by byte, unsigned, a prefix first.
VESK_BUILTIN(bi_str_compare) {
  if (argc != 2 || !is_str(args[0]) || !is_str(args[1])) {
    vesk_error("str_compare(a, b)");
    return vnull();
  }
  int c = strcmp(args[0].as.str, args[1].as.str);
  return vnum(c < 0 ? -1 : c > 0 ? 1 : 0);
}

// The code point of a string holding one UTF-8 character; a string of one
// byte that is no character on its own gives that byte's value.
VESK_BUILTIN(bi_str_ord) {
  if (argc == 1 && is_str(args[0])) {
    const unsigned char* s = (const unsigned char*)args[0].as.str;
    size_t n = vesk_strlen((const char*)s);
    if (n > 0) {
      int32_t cp = single_code_point(s, n);
      if (cp >= 0) return vnum(cp);
      if (n == 1) return vnum(s[0]);
    }
  }
  vesk_error("ord(char)");
  return vnull();
}

// The UTF-8 string of a code point from 1 to 0x10FFFF, surrogates excluded
// (strings cannot hold NUL).
VESK_BUILTIN(bi_str_chr) {
  if (argc == 1 && args[0].tag == T_NUMBER) {
    double d = args[0].as.num;
    if (d >= 1 && d <= 0x10FFFF && d == std::floor(d) && !(d >= 0xD800 && d <= 0xDFFF)) {
      char buf[4];
      int len = put_utf8(buf, (uint32_t)d);
      return vstr(len == 1 ? vesk_one_byte_string((unsigned char)buf[0]) : str_copy(buf, (size_t)len));
    }
  }
  vesk_error("chr(code)");
  return vnull();
}

// The number with exactly digits decimals (0 to 100), rounded as printf
// rounds; nan, inf and -inf as the display writes them.
VESK_BUILTIN(bi_num_fixed) {
  if (argc != 2 || args[0].tag != T_NUMBER || args[1].tag != T_NUMBER || !(args[1].as.num >= 0) ||
      args[1].as.num > MAX_DECIMALS || args[1].as.num != std::floor(args[1].as.num)) {
    vesk_error("num_fixed(number, digits)");
    return vnull();
  }
  double x = args[0].as.num;
  if (std::isnan(x)) return vstr(VESK_STR("nan"));
  if (std::isinf(x)) return vstr(x > 0 ? VESK_STR("inf") : VESK_STR("-inf"));
  int digits = (int)args[1].as.num;
  int len = snprintf(nullptr, 0, "%.*f", digits, x);
  if (len < 0) {
    vesk_error("num_fixed(number, digits)");
    return vnull();
  }
  char* out = str_alloc((size_t)len);
  snprintf(out, (size_t)len + 1, "%.*f", digits, x);
  return vstr(out);
}

// Each {} takes the next value of the list, shown as str() shows it; {{ and
// }} stand for one brace. A lone brace, a {} without a value left or a value
// left over raises.
VESK_BUILTIN(bi_str_format) {
  if (argc != 2 || !is_str(args[0]) || args[1].tag != T_LIST) {
    vesk_error("str_format(template, values)");
    return vnull();
  }
  const char* p = args[0].as.str;
  const List* values = args[1].as.list;
  int32_t used = 0;
  TextBuilder out;
  while (*p) {
    const char* brace = strpbrk(p, "{}");
    if (!brace) {
      out.append(p);
      break;
    }
    if (!out.append(p, (size_t)(brace - p))) return vnull();
    if (brace[0] == brace[1]) {
      out.append(brace[0]);
      p = brace + 2;
      continue;
    }
    if (brace[0] == '}' || brace[1] != '}') {
      vesk_error("format: a lone '%c' (write %c%c for the brace itself)", brace[0], brace[0], brace[0]);
      return vnull();
    }
    if (used == values->count) {
      vesk_error("format: more {} than values (%d)", (int)values->count);
      return vnull();
    }
    if (!append_shown(out, values->items[used++]) || !work_charge(1)) return vnull();
    p = brace + 2;
  }
  if (!out.ok()) return vnull();
  if (used != values->count) {
    vesk_error("format: %d values for %d {}", (int)values->count, (int)used);
    return vnull();
  }
  return out.finish();
}
