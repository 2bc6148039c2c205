#include "runtime/display.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "runtime/dict.h"
#include "runtime/object.h"
#include "runtime/state.h"

namespace {

constexpr int32_t NESTED_SIZE = 256;
// Up to this depth the containers being shown are found by a scan of the
// levels; deeper, a set of them is kept as well.
constexpr size_t PATH_SCAN_DEPTH = 64;

// Writes len bytes at virtual position pos, keeping only what fits before
// the last byte of the buffer (which is reserved for the terminator).
void put(char* buf, int32_t size, int32_t pos, const char* text, int32_t len) {
  if (pos < 0) return;
  for (int32_t i = 0; i < len && pos + i < size - 1; i++) buf[pos + i] = text[i];
}

void finish(char* buf, int32_t size, int32_t pos) { buf[pos < size - 1 ? pos : size - 1] = '\0'; }

bool is_container(Value v) { return v.tag == T_LIST || v.tag == T_DICT || v.tag == T_MODULE; }

const void* container_id(Value v) { return v.tag == T_LIST ? (const void*)v.as.list : (const void*)v.as.dict; }

void render_scalar(char* buf, int32_t size, Value v) {
  switch (v.tag) {
    case T_NULL: snprintf(buf, (size_t)size, "null"); break;
    case T_BOOL: snprintf(buf, (size_t)size, "%s", vbool_of(v) ? "true" : "false"); break;
    case T_NUMBER: vesk_format_number(buf, size, v.as.num); break;
    case T_STRING: snprintf(buf, (size_t)size, "%s", v.as.str); break;
    case T_FUNCTION: snprintf(buf, (size_t)size, "<fn %s>", v.as.fn->name ? v.as.fn->name : ""); break;
    case T_CLASS: snprintf(buf, (size_t)size, "<class %s>", v.as.cls->name ? v.as.cls->name : ""); break;
    case T_INSTANCE: {
      const char* n = v.as.inst->cls->name;
      snprintf(buf, (size_t)size, "<instance of %s>", n ? n : "");
      break;
    }
    case T_BUILTIN:
    case T_HOST: snprintf(buf, (size_t)size, "<builtin>"); break;
    default: snprintf(buf, (size_t)size, "<?>"); break;
  }
}

// One list or dict being shown. Its text goes into the caller's buffer (the
// outermost level) or into the el buffer of the level above; each of its
// elements is rendered into its own el buffer first.
struct Level {
  Value v;
  const void* id;
  int32_t size;
  int32_t p;
  int32_t i;  // next element index (list) or slot (dict)
  int32_t q;  // dict: where the value of the current entry goes
  bool written;
  bool closed;
  // The text may differ under other levels: a repeat was shown below, or
  // too many containers lie below to keep track of them.
  bool open_ended;
  uint64_t start;     // elements rendered before this level
  size_t seen_start;  // where the containers below this level begin in the render's below
  char el[NESTED_SIZE];
};

// The texts of containers already shown during this render. A container's
// text depends on the levels above it only through the repeats shown below
// it; when none was shown, the text holds under any levels that contain
// none of the containers below it. A value that holds the same container
// many times is then walked once per container instead of once per
// occurrence (without this, work doubles with each level of x = [x, x]).
// Only texts that took many elements to make are kept, within a budget.
constexpr uint64_t MEMO_STEPS = 64;
constexpr size_t MEMO_BYTES = (size_t)16 << 20;
constexpr size_t MAX_BELOW = 256;        // containers below a kept text
constexpr size_t BELOW_LIMIT = 1 << 20;  // entries of the render's below

struct Shown {
  std::string text;
  std::vector<const void*> below;
};

}  // namespace

// The render in progress; render clears all of it but steps, which only
// counts up.
// One per engine (RuntimeState::render).
struct Render {
  // Levels are kept on the heap, so nesting of any depth uses no native stack.
  std::vector<Level> levels;
  // The containers of the open levels, kept as a set (path_in_set) from
  // when the levels first grow past PATH_SCAN_DEPTH; until then on_path
  // scans the levels.
  std::unordered_set<const void*> path;
  bool path_in_set = false;
  uint64_t steps = 0;  // elements rendered
  std::unordered_map<const void*, Shown> shown;
  size_t shown_bytes = 0;  // what shown takes, against MEMO_BYTES
  // For each open level, from its seen_start on, the containers its text
  // depends on so far (with repeats until the level ends).
  std::vector<const void*> below;
};

void display_release(Render* r) { delete r; }

namespace {

Render& render_state() {
  Render*& r = rt().render;
  if (!r) r = new Render();
  return *r;
}

bool on_path(const void* id);

// Adds a shown element's container and the containers below it to level l.
void note_below(Level& l, const void* id, const std::vector<const void*>& below) {
  if (l.open_ended) return;
  if (render_state().below.size() + below.size() + 1 > BELOW_LIMIT) {
    l.open_ended = true;
    render_state().below.resize(l.seen_start);
    return;
  }
  render_state().below.insert(render_state().below.end(), below.begin(), below.end());
  render_state().below.push_back(id);
}

// The kept text of container id if it holds under the current levels.
const Shown* reusable(const void* id) {
  if (render_state().shown.empty()) return nullptr;
  auto it = render_state().shown.find(id);
  if (it == render_state().shown.end()) return nullptr;
  for (const void* b : it->second.below)
    if (on_path(b)) return nullptr;
  return &it->second;
}

// Level c (the last one) is done and its text is in parent's el: hands what
// its text depends on to the parent, keeping the text when it was costly.
void end_level(Level& c, Level* parent) {
  std::vector<const void*> below;
  if (!c.open_ended) {
    below.assign(render_state().below.begin() + (long)c.seen_start, render_state().below.end());
    std::sort(below.begin(), below.end());
    below.erase(std::unique(below.begin(), below.end()), below.end());
    if (below.size() > MAX_BELOW) c.open_ended = true;
  }
  render_state().below.resize(c.seen_start);
  if (!parent) return;
  if (c.open_ended) {
    parent->open_ended = true;
    render_state().below.resize(parent->seen_start);
    return;
  }
  if (render_state().steps - c.start >= MEMO_STEPS && render_state().shown_bytes < MEMO_BYTES) {
    Shown& kept = render_state().shown[c.id];
    kept.text = parent->el;
    kept.below = below;
    render_state().shown_bytes += kept.text.size() + below.size() * sizeof(void*) + 64;
  }
  note_below(*parent, c.id, below);
}

bool on_path(const void* id) {
  if (render_state().path_in_set) return render_state().path.count(id) != 0;
  for (const Level& l : render_state().levels)
    if (l.id == id) return true;
  return false;
}

void push_level(Value v, int32_t size, char* out) {
  Level l;
  l.v = v;
  l.id = container_id(v);
  l.size = size;
  l.p = 1;
  l.i = 0;
  l.q = 0;
  l.written = false;
  l.closed = false;
  l.open_ended = false;
  l.start = render_state().steps;
  l.seen_start = render_state().below.size();
  put(out, size, 0, v.tag == T_LIST ? "[" : "{", 1);
  render_state().levels.push_back(l);
  if (render_state().path_in_set) {
    render_state().path.insert(l.id);
  } else if (render_state().levels.size() > PATH_SCAN_DEPTH) {
    for (const Level& x : render_state().levels) render_state().path.insert(x.id);
    render_state().path_in_set = true;
  }
}

void close_level(Level& l, char* out) {
  put(out, l.size, l.p, l.v.tag == T_LIST ? "]" : "}", 1);
  finish(out, l.size, l.p + 1);
  l.closed = true;
}

// Writes what precedes the next element and returns it, or closes the level
// when there is none.
bool begin_element(Level& l, char* out, Value* e) {
  if (l.v.tag == T_LIST) {
    List* list = l.v.as.list;
    if (l.i >= list->count) {
      close_level(l, out);
      return false;
    }
    if (l.i > 0) put(out, l.size, l.p, ", ", 2);
    *e = list->items[l.i];
    return true;
  }
  Dict* d = l.v.as.dict;
  int32_t L8 = l.size - 8;
  for (; l.i < d->capacity; l.i++) {
    DictEntry* en = dict_slot_entry(d, l.i);
    if (!en) continue;
    if (l.written) {
      put(out, l.size, l.p, ", ", 2);
      l.p += 2;
    }
    l.written = true;
    put(out, l.size, l.p, "\"", 1);
    l.p += 1;
    int32_t k = (int32_t)vesk_strlen(en->key);
    l.q = l.p;
    if (l.p + k < L8) {
      put(out, l.size, l.p, en->key, k);
      l.q = l.p + k;
    }
    put(out, l.size, l.q, "\": ", 3);
    *e = en->value;
    return true;
  }
  close_level(l, out);
  return false;
}

// Places the element rendered into el; may close the level.
void place_element(Level& l, char* out) {
  int32_t n = (int32_t)strlen(l.el);
  int32_t L4 = l.size - 4;
  if (l.v.tag == T_LIST) {
    if (l.i == 0) {
      if (1 + n >= L4) {
        put(out, l.size, l.p, "...", 3);
        l.p = 4;
        close_level(l, out);
        return;
      }
      put(out, l.size, l.p, l.el, n);
      l.p = 1 + n;
    } else {
      if (l.p + 2 + n >= L4) {
        put(out, l.size, l.p + 2, "...", 3);
        l.p += 5;
        close_level(l, out);
        return;
      }
      put(out, l.size, l.p + 2, l.el, n);
      l.p += 2 + n;
    }
    l.i++;
    return;
  }
  if (l.q + 3 + n >= L4) {
    put(out, l.size, l.q + 3, "...", 3);
    l.p = l.q + 6;
    close_level(l, out);
    return;
  }
  put(out, l.size, l.q + 3, l.el, n);
  l.p = l.q + 3 + n;
  l.i++;
  if (l.i >= l.v.as.dict->capacity || l.p >= l.size - 8) close_level(l, out);
}

char* level_out(char* buf, size_t k) { return k == 0 ? buf : render_state().levels[k - 1].el; }

void render(char* buf, int32_t size, Value v) {
  if (!is_container(v)) {
    render_scalar(buf, size, v);
    return;
  }
  render_state().levels.clear();
  render_state().path.clear();
  render_state().path_in_set = false;
  render_state().shown.clear();
  render_state().shown_bytes = 0;
  render_state().below.clear();
  push_level(v, size, buf);
  while (!render_state().levels.empty()) {
    size_t k = render_state().levels.size() - 1;
    Level& l = render_state().levels[k];
    char* out = level_out(buf, k);
    Value e;
    if (!l.closed && begin_element(l, out, &e)) {
      render_state().steps++;
      const Shown* shown = nullptr;
      if (!is_container(e)) {
        render_scalar(l.el, NESTED_SIZE, e);
        place_element(l, out);
      } else if (on_path(container_id(e))) {
        // A container inside itself shows its repeat as dots.
        l.open_ended = true;
        snprintf(l.el, NESTED_SIZE, "%s", e.tag == T_LIST ? "[...]" : "{...}");
        place_element(l, out);
      } else if ((shown = reusable(container_id(e)))) {
        snprintf(l.el, NESTED_SIZE, "%s", shown->text.c_str());
        note_below(l, container_id(e), shown->below);
        place_element(l, out);
      } else {
        push_level(e, NESTED_SIZE, l.el);
      }
      continue;
    }
    if (render_state().path_in_set) render_state().path.erase(l.id);
    end_level(l, k > 0 ? &render_state().levels[k - 1] : nullptr);
    render_state().levels.pop_back();
    if (k > 0) place_element(render_state().levels[k - 1], level_out(buf, k - 1));
  }
  // A very deep display does not keep its levels.
  if (render_state().levels.capacity() > 4096) std::vector<Level>().swap(render_state().levels);
  if (render_state().path.bucket_count() > 4096) std::unordered_set<const void*>().swap(render_state().path);
  if (render_state().shown.bucket_count() > 4096) decltype(render_state().shown)().swap(render_state().shown);
  if (render_state().below.capacity() > 4096) std::vector<const void*>().swap(render_state().below);
}

// An integer's digits, written as snprintf writes "%lld" (at most size - 1
// bytes and the NUL; the full length returned) without its formatter:
// integers are most of the numbers programs show.
int format_integer(char* buf, int32_t size, long long n) {
  char digits[24];
  int len = 0;
  unsigned long long u = n < 0 ? 0ull - (unsigned long long)n : (unsigned long long)n;
  do {
    digits[len++] = (char)('0' + u % 10);
    u /= 10;
  } while (u);
  if (n < 0) digits[len++] = '-';
  if (size <= 0) return len;
  int written = len < size ? len : size - 1;
  for (int i = 0; i < written; i++) buf[i] = digits[len - 1 - i];
  buf[written] = '\0';
  return len;
}

}  // namespace

int vesk_format_number(char* buf, int32_t size, double x) {
  if (std::fabs(x) < 1e15 && x == (double)(long long)x) return format_integer(buf, size, (long long)x);
  // A NaN shows as nan whatever its sign bit (the C library writes -nan for
  // the default NaN that inf - inf produces).
  if (std::isnan(x)) return snprintf(buf, (size_t)size, "nan");
  return snprintf(buf, (size_t)size, "%.15g", x);
}

// An integer's digits go straight into the string, written from its end.
const char* vesk_number_string(double x) {
  if (!(std::fabs(x) < 1e15 && x == (double)(long long)x)) {
    char buf[32];  // the longest "%.15g" is 22 bytes
    int len = vesk_format_number(buf, sizeof buf, x);
    return str_copy(buf, (size_t)len);
  }
  long long n = (long long)x;
  unsigned long long u = n < 0 ? 0ull - (unsigned long long)n : (unsigned long long)n;
  size_t len = n < 0 ? 2 : 1;
  for (unsigned long long rest = u; rest >= 10; rest /= 10) len++;
  char* s = str_alloc(len);
  char* p = s + len;
  do {
    *--p = (char)('0' + u % 10);
    u /= 10;
  } while (u);
  if (n < 0) *--p = '-';
  return s;
}

char* vesk_display(char* buf, int32_t size, Value value) {
  if (size <= 0) return buf;
  render(buf, size, value);
  return buf;
}
