// Values as source text, and numbers read back from text: __str_repr__
// and __str_to_number__ (std/string's repr and to_number).
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "builtins/builtins.h"
#include "runtime/arena.h"
#include "runtime/dict.h"
#include "runtime/display.h"
#include "runtime/error.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

namespace {

// The text stops growing here ("..." marks the cut): a list that holds the
// same list at every level would otherwise double with each level.
constexpr size_t REPR_LIMIT = (size_t)1 << 20;
// Deeper containers show as [...] or {...}, as repeats do.
constexpr size_t REPR_DEPTH = 200;
// How much of a rejected text to_number quotes.
constexpr size_t QUOTE_LIMIT = 64;

// The fewest significant digits that read back as the same double.
void put_number(std::string& out, double x) {
  if (std::isnan(x)) {
    out += "nan";
    return;
  }
  if (std::isinf(x)) {
    out += x < 0 ? "-inf" : "inf";
    return;
  }
  char buf[400];
  int digits = 1;
  for (; digits < 17; digits++) {
    snprintf(buf, sizeof buf, "%.*e", digits - 1, x);
    if (strtod(buf, nullptr) == x) break;
  }
  snprintf(buf, sizeof buf, "%.*e", digits - 1, x);
  int exponent = atoi(strchr(buf, 'e') + 1);
  // Positional as Python writes it for exponents -4 to 15 (1000, 0.0025);
  // the digits after the point are those the shortest form needs.
  if (exponent >= -4 && exponent < 16) {
    int decimals = digits - 1 - exponent;
    snprintf(buf, sizeof buf, "%.*f", decimals > 0 ? decimals : 0, x);
  } else {
    snprintf(buf, sizeof buf, "%.*g", digits, x);
  }
  out += buf;
}

// Quoted with the escapes the lexer reads; other bytes as they are.
void put_string(std::string& out, const char* s) {
  out += '"';
  for (; *s; s++) {
    switch (*s) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += *s;
    }
  }
  out += '"';
}

struct Repr {
  std::string out;
  std::vector<const void*> path;  // the containers being written
  bool cut = false;

  // Past the limit: "..." once, then only the closing brackets.
  bool full() {
    if (cut || out.size() < REPR_LIMIT) return cut;
    out += "...";
    return cut = true;
  }

  void value(Value v) {
    switch (v.tag) {
      case T_NUMBER: put_number(out, v.as.num); return;
      case T_STRING: put_string(out, v.as.str); return;
      case T_LIST: list(v.as.list); return;
      case T_DICT:
      case T_MODULE: dict(v.as.dict); return;
      default: {
        char buf[256];
        out += vesk_display(buf, sizeof buf, v);
      }
    }
  }

  bool enter(const void* id) {
    if (path.size() >= REPR_DEPTH) return false;
    for (const void* p : path)
      if (p == id) return false;
    path.push_back(id);
    return true;
  }

  void list(List* l) {
    if (!enter(l)) {
      out += "[...]";
      return;
    }
    out += '[';
    for (int32_t i = 0; i < l->count && !full(); i++) {
      if (i) out += ", ";
      value(l->items[i]);
    }
    out += ']';
    path.pop_back();
  }

  void dict(Dict* d) {
    if (!enter(d)) {
      out += "{...}";
      return;
    }
    out += '{';
    bool first = true;
    for (int32_t i = 0; i < d->capacity && !full(); i++) {
      DictEntry* e = dict_slot_entry(d, i);
      if (!e) continue;
      if (!first) out += ", ";
      first = false;
      put_string(out, e->key);
      out += ": ";
      value(e->value);
    }
    out += '}';
    path.pop_back();
  }
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The end of a JSON number at p, or null when p starts none.
const char* json_number_end(const char* p) {
  if (*p == '-') p++;
  if (*p == '0') {
    p++;
  } else if (is_digit(*p)) {
    while (is_digit(*p)) p++;
  } else {
    return nullptr;
  }
  if (*p == '.') {
    p++;
    if (!is_digit(*p)) return nullptr;
    while (is_digit(*p)) p++;
  }
  if (*p == 'e' || *p == 'E') {
    p++;
    if (*p == '+' || *p == '-') p++;
    if (!is_digit(*p)) return nullptr;
    while (is_digit(*p)) p++;
  }
  return p;
}

Value refuse(const char* why, const char* text) {
  std::string quoted;
  size_t n = strlen(text);
  std::string shown(text, n < QUOTE_LIMIT ? n : QUOTE_LIMIT);
  put_string(quoted, shown.c_str());
  vesk_error("string.to_number: %s: %s%s", why, quoted.c_str(), n > QUOTE_LIMIT ? "..." : "");
  return vnull();
}

}  // namespace

VESK_BUILTIN(bi_str_repr) {
  if (argc != 1) {
    vesk_error("repr(value)");
    return vnull();
  }
  if (args[0].tag == T_STRING || args[0].tag == T_NUMBER || args[0].tag == T_LIST || args[0].tag == T_DICT ||
      args[0].tag == T_MODULE) {
    Repr r;
    r.value(args[0]);
    return vstr(str_copy_bytes(r.out.data(), r.out.size()));
  }
  char buf[256];
  return vstr(str_dup(vesk_display(buf, sizeof buf, args[0])));
}

VESK_BUILTIN(bi_str_to_number) {
  if (argc != 1 || args[0].tag != T_STRING) {
    vesk_error("to_number(text)");
    return vnull();
  }
  const char* text = args[0].as.str;
  static const struct {
    const char* word;
    double value;
  } WORDS[] = {{"inf", INFINITY}, {"-inf", -INFINITY}, {"nan", NAN}};
  for (const auto& w : WORDS)
    if (strcmp(text, w.word) == 0) return vnum(w.value);
  const char* end = json_number_end(text);
  if (!end || *end) return refuse("not a number", text);
  errno = 0;
  double x = strtod(text, nullptr);
  if (errno == ERANGE && std::isinf(x)) return refuse("out of range", text);
  return vnum(x);
}
