// __json_read__ (json.parse) and __json_parse_strict__: JSON text to a
// value, raising on anything that is not exactly one JSON value. Containers are tracked on an explicit stack,
// so nesting of any depth reads without native recursion.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "builtins/builtins.h"
#include "runtime/arena.h"
#include "runtime/dict.h"
#include "runtime/error.h"
#include "runtime/list.h"
#include "runtime/work.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void put_utf8(std::string& o, uint32_t cp) {
  if (cp < 0x80) {
    o += (char)cp;
  } else if (cp < 0x800) {
    o += (char)(0xC0 | (cp >> 6));
    o += (char)(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    o += (char)(0xE0 | (cp >> 12));
    o += (char)(0x80 | ((cp >> 6) & 0x3F));
    o += (char)(0x80 | (cp & 0x3F));
  } else {
    o += (char)(0xF0 | (cp >> 18));
    o += (char)(0x80 | ((cp >> 12) & 0x3F));
    o += (char)(0x80 | ((cp >> 6) & 0x3F));
    o += (char)(0x80 | (cp & 0x3F));
  }
}

struct Open {
  Value container;
  const char* key;  // member name waiting for its value (dicts)
};

class StrictReader {
 public:
  // name starts each error message; with lines, messages also give the
  // line and column of the problem.
  StrictReader(const char* text, const char* name, bool lines) : start_(text), p_(text), name_(name), lines_(lines) {}

  // The value of the whole text; on failure raises and returns false.
  bool run(Value* out) {
    for (;;) {
      if (!work_charge(1)) return false;
      skip_ws();
      Value v;
      if (!value(&v)) return false;
      // A container just opened takes its elements first.
      while (!opened_) {
        if (stack_.empty()) {
          skip_ws();
          if (*p_) return fail("extra text after the value");
          *out = v;
          return true;
        }
        if (!deliver(v)) return false;
        if (!closed_) break;
        v = closed_value_;
      }
      opened_ = false;
    }
  }

 private:
  const char* start_;
  const char* p_;
  const char* name_;
  bool lines_;
  std::vector<Open> stack_;
  bool opened_ = false;  // value() opened a container that expects its first element
  bool closed_ = false;  // deliver() closed the innermost container
  Value closed_value_{};

  bool fail(const char* what) {
    long offset = (long)(p_ - start_);
    if (!lines_) {
      vesk_error("%s: %s at offset %ld", name_, what, offset);
      return false;
    }
    // Columns count bytes from 1, as the compiler's do.
    long line = 1, column = 1;
    for (const char* q = start_; q < p_; q++) {
      column++;
      if (*q == '\n') {
        line++;
        column = 1;
      }
    }
    vesk_error("%s: %s at line %ld, column %ld (offset %ld)", name_, what, line, column, offset);
    return false;
  }

  void skip_ws() {
    while (is_ws(*p_)) p_++;
  }

  bool word(const char* w, Value v, Value* out) {
    size_t n = strlen(w);
    if (strncmp(p_, w, n) != 0) return fail("unexpected character");
    p_ += n;
    *out = v;
    return true;
  }

  // A scalar into *out, or an opened container (opened_ set, or an empty
  // one returned whole).
  bool value(Value* out) {
    switch (*p_) {
      case '{':
      case '[': return open(out);
      case '"': return string(out);
      case 't': return word("true", vbool(true), out);
      case 'f': return word("false", vbool(false), out);
      case 'n': return word("null", vnull(), out);
      case '\0': return fail("unexpected end of text");
      default: return number(out);
    }
  }

  bool open(Value* out) {
    bool is_list = *p_++ == '[';
    Value c = is_list ? vlist(list_new()) : vdict(dict_new());
    skip_ws();
    if (*p_ == (is_list ? ']' : '}')) {
      p_++;
      *out = c;
      return true;
    }
    stack_.push_back({c, nullptr});
    if (!is_list && !key()) return false;
    opened_ = true;
    return true;
  }

  bool key() {
    skip_ws();
    if (*p_ != '"') return fail("expected a string key");
    Value k;
    if (!string(&k)) return false;
    skip_ws();
    if (*p_ != ':') return fail("expected ':'");
    p_++;
    stack_.back().key = k.as.str;
    return true;
  }

  // Stores v in the innermost container, then reads the separator: after a
  // ',' the next element is due (closed_ false), after the closer the
  // container itself is the value just read (closed_ true).
  bool deliver(Value v) {
    Open& top = stack_.back();
    bool is_list = top.container.tag == T_LIST;
    if (is_list) list_append(top.container.as.list, v);
    else dict_set(top.container.as.dict, top.key, v);
    skip_ws();
    closed_ = false;
    if (*p_ == ',') {
      p_++;
      return is_list || key();
    }
    if (*p_ != (is_list ? ']' : '}')) return fail(is_list ? "expected ',' or ']'" : "expected ',' or '}'");
    p_++;
    closed_value_ = top.container;
    stack_.pop_back();
    closed_ = true;
    return true;
  }

  bool number(Value* out) {
    const char* s = p_;
    const char* q = p_;
    if (*q == '-') q++;
    if (*q == '0') {
      q++;
    } else if (is_digit(*q)) {
      while (is_digit(*q)) q++;
    } else {
      return fail("unexpected character");
    }
    if (*q == '.') {
      q++;
      if (!is_digit(*q)) return fail("expected a digit after '.'");
      while (is_digit(*q)) q++;
    }
    if (*q == 'e' || *q == 'E') {
      q++;
      if (*q == '+' || *q == '-') q++;
      if (!is_digit(*q)) return fail("expected a digit in the exponent");
      while (is_digit(*q)) q++;
    }
    std::string text(s, (size_t)(q - s));
    p_ = q;
    *out = vnum(strtod(text.c_str(), nullptr));
    return true;
  }

  // Four hex digits after "\u", or -1.
  int32_t hex4() {
    int32_t v = 0;
    for (int i = 0; i < 4; i++) {
      int d = hex_digit(p_[i]);
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    p_ += 4;
    return v;
  }

  bool unicode_escape(std::string& o) {
    int32_t cp = hex4();
    if (cp < 0) return fail("expected four hex digits after \\u");
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone low surrogate");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (p_[0] != '\\' || p_[1] != 'u') return fail("lone high surrogate");
      p_ += 2;
      int32_t lo = hex4();
      if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone high surrogate");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
    }
    if (cp == 0) return fail("strings cannot hold a NUL byte");
    put_utf8(o, (uint32_t)cp);
    return true;
  }

  bool string(Value* out) {
    p_++;
    std::string o;
    for (;;) {
      unsigned char c = (unsigned char)*p_;
      if (c == '"') break;
      if (c == '\0') return fail("unterminated string");
      if (c < 0x20) return fail("control character in string");
      p_++;
      if (c != '\\') {
        o += (char)c;
        continue;
      }
      char e = *p_++;
      static const char FROM[] = "\"\\/bfnrt";
      static const char TO[] = "\"\\/\b\f\n\r\t";
      const char* hit = e ? strchr(FROM, e) : nullptr;
      if (hit) {
        o += TO[hit - FROM];
      } else if (e == 'u') {
        if (!unicode_escape(o)) return false;
      } else {
        p_--;
        return fail("unknown escape");
      }
    }
    p_++;
    *out = vstr(str_copy_bytes(o.data(), o.size()));
    return true;
  }
};

}  // namespace

VESK_BUILTIN(bi_json_parse_strict) {
  if (argc != 1 || args[0].tag != T_STRING) {
    vesk_error("json_parse_strict(str)");
    return vnull();
  }
  Value v;
  StrictReader r(args[0].as.str, "json.parse_strict", false);
  if (!r.run(&v)) return vnull();
  return v;
}

VESK_BUILTIN(bi_json_read) {
  if (argc != 1 || args[0].tag != T_STRING) {
    vesk_error("json.parse(text)");
    return vnull();
  }
  Value v;
  StrictReader r(args[0].as.str, "json.parse", true);
  if (!r.run(&v)) return vnull();
  return v;
}
