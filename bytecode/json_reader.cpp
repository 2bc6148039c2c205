// The lenient JSON reader behind __json_parse__. It never fails: malformed
// text yields whatever the lenient rules build. Containers are tracked on an
// explicit stack, so nesting of any depth reads without native recursion.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bytecode/json.h"
#include "runtime/arena.h"
#include "runtime/dict.h"
#include "runtime/list.h"
#include "runtime/text.h"
#include "runtime/work.h"

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void skip_ws(const char*& p) {
  while (is_ws(*p)) p++;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at p as a number, or -1. Stops at the first non-digit,
// so it never reads past the end of the text.
int32_t read_hex4(const char* p) {
  int32_t v = 0;
  for (int i = 0; i < 4; i++) {
    int d = hex_digit(p[i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

char* put_utf8(char* o, uint32_t cp) {
  if (cp < 0x80) {
    *o++ = (char)cp;
  } else if (cp < 0x800) {
    *o++ = (char)(0xC0 | (cp >> 6));
    *o++ = (char)(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *o++ = (char)(0xE0 | (cp >> 12));
    *o++ = (char)(0x80 | ((cp >> 6) & 0x3F));
    *o++ = (char)(0x80 | (cp & 0x3F));
  } else {
    *o++ = (char)(0xF0 | (cp >> 18));
    *o++ = (char)(0x80 | ((cp >> 12) & 0x3F));
    *o++ = (char)(0x80 | ((cp >> 6) & 0x3F));
    *o++ = (char)(0x80 | (cp & 0x3F));
  }
  return o;
}

constexpr uint32_t REPLACEMENT = 0xFFFD;

// Decodes the escape whose four digits start at p (just after "\u"),
// joining a following low surrogate escape to a high one. A lone surrogate,
// and U+0000 (which would end the string), give U+FFFD. Without four digits
// the letter u stands for itself. Returns the position after the escape.
const char* decode_unicode(const char* p, char*& o) {
  int32_t cp = read_hex4(p);
  if (cp < 0) {
    *o++ = 'u';
    return p;
  }
  p += 4;
  if (cp >= 0xD800 && cp <= 0xDBFF && p[0] == '\\' && p[1] == 'u') {
    int32_t low = read_hex4(p + 2);
    if (low >= 0xDC00 && low <= 0xDFFF) {
      o = put_utf8(o, 0x10000 + (((uint32_t)cp - 0xD800) << 10) + ((uint32_t)low - 0xDC00));
      return p + 6;
    }
  }
  if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) cp = REPLACEMENT;
  o = put_utf8(o, (uint32_t)cp);
  return p;
}

// Bytes of the raw string body from p up to its closing quote or the end of
// the text. No escape decodes to more bytes than it spells, so this bounds
// the decoded length.
size_t body_length(const char* p) {
  const char* q = p;
  while (*q && *q != '"') {
    if (*q == '\\' && q[1]) q += 2;
    else q++;
  }
  return (size_t)(q - p);
}

char* decode_body(const char* p, size_t n) {
  char* out = str_alloc(n);
  char* o = out;
  const char* end = p + n;
  while (p < end) {
    char c = *p++;
    if (c != '\\') {
      *o++ = c;
      continue;
    }
    if (p == end) break;  // the text ended right after the backslash
    char e = *p++;
    switch (e) {
      case 'n': *o++ = '\n'; break;
      case 'r': *o++ = '\r'; break;
      case 't': *o++ = '\t'; break;
      case 'b': *o++ = '\b'; break;
      case 'f': *o++ = '\f'; break;
      case 'u': p = decode_unicode(p, o); break;
      default: *o++ = e; break;
    }
  }
  str_shorten(out, (size_t)(o - out));
  return out;
}

// p stands on the opening quote; leaves p after the closing quote, or at
// the end of the text when the string is not closed.
char* read_string(const char*& p) {
  p++;
  size_t n = body_length(p);
  char* s = decode_body(p, n);
  p += n;
  if (*p == '"') p++;
  return s;
}

bool is_word_end(char c) { return c == '\0' || is_ws(c) || c == ':' || c == ',' || c == '}'; }

// A member name that is not a string: the bare word up to whitespace, a
// colon, a comma or a closing brace (possibly empty).
char* read_bare_key(const char*& p) {
  const char* start = p;
  while (!is_word_end(*p)) p++;
  return str_copy(start, (size_t)(p - start));
}

// Skips text that starts no value inside a container: the run of bytes up
// to the next separator or bracket, at least one byte unless at the end.
void skip_junk(const char*& p) {
  if (!*p) return;
  p++;
  while (*p && !is_ws(*p) && *p != ',' && *p != ']' && *p != '}' && *p != ':') p++;
}

// Reads a string, literal or number at p. False (p unchanged) when the text
// there starts no value.
bool read_scalar(const char*& p, Value* v) {
  if (*p == '"') {
    *v = vstr(read_string(p));
    return true;
  }
  if (strncmp(p, "null", 4) == 0) {
    *v = vnull();
    p += 4;
    return true;
  }
  if (strncmp(p, "true", 4) == 0) {
    *v = VESK_TRUE;
    p += 4;
    return true;
  }
  if (strncmp(p, "false", 5) == 0) {
    *v = VESK_FALSE;
    p += 5;
    return true;
  }
  char* end = nullptr;
  double d = strtod(p, &end);
  *v = vnum(d);
  if (end == p) return false;
  p = end;
  return true;
}

struct Open {
  Value container;
  const char* key;  // name of the member whose value is being read
};

enum class Next { VALUE, KEY, DELIVER };

class Reader {
 public:
  explicit Reader(const char* text) : p_(text) {}

  // Null when the run's limits end it first.
  Value run() {
    Next next = Next::VALUE;
    for (;;) {
      if (!work_charge(1)) return vnull();
      switch (next) {
        case Next::VALUE: next = value(); break;
        case Next::KEY: next = key(); break;
        case Next::DELIVER:
          if (stack_.empty()) return v_;
          next = deliver();
          break;
      }
    }
  }

  const char* cursor() const { return p_; }

 private:
  const char* p_;
  Value v_ = vnull();
  std::vector<Open> stack_;

  bool at_end() const { return *p_ == '\0'; }

  Next close() {
    v_ = stack_.back().container;
    stack_.pop_back();
    return Next::DELIVER;
  }

  // Opens a container at its bracket; an empty or unfinished one is
  // complete at once.
  Next open(Value container, char closer, Next first) {
    p_++;
    skip_ws(p_);
    v_ = container;
    if (at_end()) return Next::DELIVER;
    if (*p_ == closer) {
      p_++;
      return Next::DELIVER;
    }
    stack_.push_back({container, nullptr});
    return first;
  }

  Next value() {
    skip_ws(p_);
    if (*p_ == '{') return open(vdict(dict_new()), '}', Next::KEY);
    if (*p_ == '[') return open(vlist(list_new()), ']', Next::VALUE);
    if (read_scalar(p_, &v_) || stack_.empty()) return Next::DELIVER;
    // Text that starts no value reads as 0 and is skipped, except the
    // container's own closing bracket: it ends a list (after a trailing
    // comma), and is left to end a dict after its member.
    bool is_list = stack_.back().container.tag == T_LIST;
    if (is_list && *p_ == ']') {
      p_++;
      return close();
    }
    if (is_list || *p_ != '}') skip_junk(p_);
    v_ = vnum(0);
    return Next::DELIVER;
  }

  Next key() {
    const char* name;
    if (*p_ == '"') {
      name = read_string(p_);
    } else if (*p_ == '}') {  // a trailing comma
      p_++;
      return close();
    } else {
      name = read_bare_key(p_);
    }
    skip_ws(p_);
    if (*p_ == ':') p_++;
    stack_.back().key = name;
    return Next::VALUE;
  }

  // Stores the value just read in the innermost container and steps over
  // the separator; missing commas are accepted.
  Next deliver() {
    Open& top = stack_.back();
    bool is_list = top.container.tag == T_LIST;
    char closer = is_list ? ']' : '}';
    if (is_list) list_append(top.container.as.list, v_);
    else dict_set(top.container.as.dict, top.key, v_);
    skip_ws(p_);
    if (*p_ == closer) {
      p_++;
      return close();
    }
    if (*p_ == ',') {
      p_++;
      skip_ws(p_);
    }
    if (at_end()) return close();
    return is_list ? Next::VALUE : Next::KEY;
  }
};

}  // namespace

void jp_value(Value* out, const char** cursor) {
  Reader r(*cursor);
  *out = r.run();
  *cursor = r.cursor();
}
