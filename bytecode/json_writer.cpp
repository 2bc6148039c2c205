// The JSON writer behind __json_stringify__. Containers are walked with an
// explicit stack, so nesting of any depth writes without native recursion;
// the containers on the current path are remembered to refuse cycles.
#include <cmath>
#include <cstdio>
#include <unordered_set>
#include <vector>

#include "bytecode/json.h"
#include "runtime/dict.h"
#include "runtime/error.h"
#include "runtime/work.h"

namespace {

// Stops a value that repeats shared parts (a list holding the same list
// twice, many levels deep) from growing the text until memory runs out.
constexpr size_t MAX_TEXT = (size_t)1 << 30;

void write_number(TextBuilder& out, double x) {
  char buf[40];
  // As in the text form: the C library would write -nan for a NaN with its
  // sign bit set, which 0/0 gives on common hardware.
  if (std::isnan(x)) snprintf(buf, sizeof buf, "nan");
  else if (std::isfinite(x) && x == std::trunc(x) && x >= -9223372036854775808.0 && x < 9223372036854775808.0)
    snprintf(buf, sizeof buf, "%lld", (long long)x);
  else snprintf(buf, sizeof buf, "%.15g", x);
  out.append(buf);
}

// Short escapes where JSON has them; every other control byte as \u00XX,
// since strict readers reject raw control characters. Bytes from 0x20 up,
// including those above 127, are written unchanged.
void write_string(TextBuilder& out, const char* s) {
  out.append('"');
  const unsigned char* plain = (const unsigned char*)s;
  for (const unsigned char* p = plain;; p++) {
    unsigned char c = *p;
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append((const char*)plain, (size_t)(p - plain));
    if (!c) break;
    plain = p + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      default: {
        char esc[8];
        snprintf(esc, sizeof esc, "\\u%04x", c);
        out.append(esc);
      }
    }
  }
  out.append('"');
}

struct Open {
  Value v;
  int32_t next;  // list index, or dict slot, to visit next
  bool wrote;    // an entry has been written (dicts)
};

const void* identity(Value v) { return v.tag == T_LIST ? (const void*)v.as.list : (const void*)v.as.dict; }

class Writer {
 public:
  explicit Writer(TextBuilder& out) : out_(out) {}

  bool run(Value root) {
    if (!begin(root)) return false;
    while (!stack_.empty()) {
      // A shared value is written again at each place it appears: the
      // limits see every element.
      if (!work_charge(1) || !out_.ok()) return false;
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
  TextBuilder& out_;
  std::vector<Open> stack_;
  std::unordered_set<const void*> path_;

  bool within_size() {
    if (out_.text().size() <= MAX_TEXT) return true;
    vesk_error("json_stringify: text longer than %zu bytes", MAX_TEXT);
    return false;
  }

  // Writes a scalar whole, or opens a container for the loop to fill.
  bool begin(Value v) {
    if (!within_size()) return false;
    switch (v.tag) {
      case T_BOOL: out_.append(vbool_of(v) ? "true" : "false"); return true;
      case T_NUMBER: write_number(out_, v.as.num); return true;
      case T_STRING: write_string(out_, v.as.str); return true;
      case T_LIST:
      case T_DICT:
      case T_MODULE: return open(v);
      default: out_.append("null"); return true;
    }
  }

  bool open(Value v) {
    if (!path_.insert(identity(v)).second) {
      vesk_error("json_stringify: a list or dict contains itself");
      return false;
    }
    out_.append(v.tag == T_LIST ? '[' : '{');
    stack_.push_back({v, 0, false});
    return true;
  }

  void end_container() {
    Value v = stack_.back().v;
    out_.append(v.tag == T_LIST ? ']' : '}');
    path_.erase(identity(v));
    stack_.pop_back();
  }

  // Writes the separator (and for dicts the key) of the next element and
  // hands the element back; false when the container is done.
  bool next_item(Open& top, Value* item) {
    if (top.v.tag == T_LIST) {
      List* l = top.v.as.list;
      if (top.next >= l->count) return false;
      if (top.next > 0) out_.append(", ", 2);
      *item = l->items[top.next++];
      return true;
    }
    Dict* d = top.v.as.dict;
    while (top.next < d->capacity && !dict_slot_entry(d, top.next)) top.next++;
    if (top.next >= d->capacity) return false;
    const DictEntry& e = *dict_slot_entry(d, top.next++);
    if (top.wrote) out_.append(", ", 2);
    top.wrote = true;
    write_string(out_, e.key);
    out_.append(": ", 2);
    *item = e.value;
    return true;
  }
};

}  // namespace

bool json_write(TextBuilder& out, Value value) { return Writer(out).run(value) && out.ok(); }

bool json_write(std::string& out, Value value) {
  TextBuilder text;
  bool ok = json_write(text, value);
  out += text.text();
  return ok;
}
