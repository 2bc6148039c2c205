// The JSON writer behind __json_stringify__. Containers are walked with an
// explicit stack, so nesting of any depth writes without native recursion;
// the containers on the current path are remembered to refuse cycles.
#include <cmath>
#include <cstdio>
#include <unordered_set>
#include <vector>

#include "bytecode/json.h"
#include "runtime/error.h"

namespace {

// Stops a value that repeats shared parts (a list holding the same list
// twice, many levels deep) from growing the text until memory runs out.
constexpr size_t MAX_TEXT = (size_t)1 << 30;

void write_number(std::string& out, double x) {
  char buf[40];
  // As in the text form: the C library would write -nan for a NaN with its
  // sign bit set, which 0/0 gives on common hardware.
  if (std::isnan(x))
    snprintf(buf, sizeof buf, "nan");
  else if (std::isfinite(x) && x == std::trunc(x) && x >= -9223372036854775808.0 && x < 9223372036854775808.0)
    snprintf(buf, sizeof buf, "%lld", (long long)x);
  else
    snprintf(buf, sizeof buf, "%.15g", x);
  out += buf;
}

// Short escapes where JSON has them; every other control byte as \u00XX,
// since strict readers reject raw control characters. Bytes from 0x20 up,
// including those above 127, are written unchanged.
void write_string(std::string& out, const char* s) {
  out += '"';
  for (const unsigned char* p = (const unsigned char*)s; *p; p++) {
    unsigned char c = *p;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          char esc[8];
          snprintf(esc, sizeof esc, "\\u%04x", c);
          out += esc;
        } else {
          out += (char)c;
        }
    }
  }
  out += '"';
}

struct Open {
  Value v;
  int32_t next;  // list index, or dict slot, to visit next
  bool wrote;    // an entry has been written (dicts)
};

const void* identity(Value v) { return v.tag == T_LIST ? (const void*)v.as.list : (const void*)v.as.dict; }

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  bool run(Value root) {
    if (!begin(root)) return false;
    while (!stack_.empty()) {
      Value item;
      if (!next_item(stack_.back(), &item)) {
        end_container();
        continue;
      }
      if (!begin(item)) return false;
    }
    return within_size();
  }

 private:
  std::string& out_;
  std::vector<Open> stack_;
  std::unordered_set<const void*> path_;

  bool within_size() {
    if (out_.size() <= MAX_TEXT) return true;
    vesk_error("json_stringify: text longer than %zu bytes", MAX_TEXT);
    return false;
  }

  // Writes a scalar whole, or opens a container for the loop to fill.
  bool begin(Value v) {
    if (!within_size()) return false;
    switch (v.tag) {
      case T_BOOL: out_ += vbool_of(v) ? "true" : "false"; return true;
      case T_NUMBER: write_number(out_, v.as.num); return true;
      case T_STRING: write_string(out_, v.as.str); return true;
      case T_LIST:
      case T_DICT:
      case T_MODULE: return open(v);
      default: out_ += "null"; return true;
    }
  }

  bool open(Value v) {
    if (!path_.insert(identity(v)).second) {
      vesk_error("json_stringify: a list or dict contains itself");
      return false;
    }
    out_ += v.tag == T_LIST ? '[' : '{';
    stack_.push_back({v, 0, false});
    return true;
  }

  void end_container() {
    Value v = stack_.back().v;
    out_ += v.tag == T_LIST ? ']' : '}';
    path_.erase(identity(v));
    stack_.pop_back();
  }

  // Writes the separator (and for dicts the key) of the next element and
  // hands the element back; false when the container is done.
  bool next_item(Open& top, Value* item) {
    if (top.v.tag == T_LIST) {
      List* l = top.v.as.list;
      if (top.next >= l->count) return false;
      if (top.next > 0) out_ += ", ";
      *item = l->items[top.next++];
      return true;
    }
    Dict* d = top.v.as.dict;
    while (top.next < d->capacity && d->entries[top.next].used != 1) top.next++;
    if (top.next >= d->capacity) return false;
    const DictEntry& e = d->entries[top.next++];
    if (top.wrote) out_ += ", ";
    top.wrote = true;
    write_string(out_, e.key);
    out_ += ": ";
    *item = e.value;
    return true;
  }
};

}  // namespace

bool json_write(std::string& out, Value value) { return Writer(out).run(value); }
