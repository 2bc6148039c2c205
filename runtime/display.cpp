#include "runtime/display.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "runtime/object.h"

namespace {

constexpr int32_t NESTED_SIZE = 256;
// Containers nested deeper than this show as a repeat, which also bounds
// the native stack used by a display.
constexpr int MAX_DISPLAY_DEPTH = 400;

const void* g_path[MAX_DISPLAY_DEPTH];
int g_depth = 0;

bool on_path(const void* p) {
  for (int i = 0; i < g_depth; i++)
    if (g_path[i] == p) return true;
  return false;
}

// Writes len bytes at virtual position pos, keeping only what fits before
// the last byte of the buffer (which is reserved for the terminator).
void put(char* buf, int32_t size, int32_t pos, const char* text, int32_t len) {
  if (pos < 0) return;
  for (int32_t i = 0; i < len && pos + i < size - 1; i++) buf[pos + i] = text[i];
}

void finish(char* buf, int32_t size, int32_t pos) { buf[pos < size - 1 ? pos : size - 1] = '\0'; }

void render(char* buf, int32_t size, Value v);

// Renders a nested element into its own 256-byte buffer.
int32_t render_nested(char* out, Value v) {
  render(out, NESTED_SIZE, v);
  return (int32_t)strlen(out);
}

void render_list(char* buf, int32_t size, List* l) {
  int32_t L = size - 4;
  char el[NESTED_SIZE];
  put(buf, size, 0, "[", 1);
  int32_t p = 1;
  for (int32_t i = 0; i < l->count; i++) {
    int32_t n = render_nested(el, l->items[i]);
    if (i == 0) {
      if (1 + n >= L) { put(buf, size, p, "...", 3); p = 4; break; }
      put(buf, size, p, el, n);
      p = 1 + n;
    } else {
      put(buf, size, p, ", ", 2);
      if (p + 2 + n >= L) { put(buf, size, p + 2, "...", 3); p += 5; break; }
      put(buf, size, p + 2, el, n);
      p += 2 + n;
    }
  }
  put(buf, size, p, "]", 1);
  finish(buf, size, p + 1);
}

void render_dict(char* buf, int32_t size, Dict* d) {
  int32_t L4 = size - 4, L8 = size - 8;
  char el[NESTED_SIZE];
  put(buf, size, 0, "{", 1);
  int32_t p = 1;
  bool written = false;
  for (int32_t s = 0; s < d->capacity; s++) {
    DictEntry* e = &d->entries[s];
    if (e->used == 1) {
      if (written) { put(buf, size, p, ", ", 2); p += 2; }
      written = true;
      put(buf, size, p, "\"", 1);
      p += 1;
      int32_t k = (int32_t)strlen(e->key);
      int32_t q = p;
      if (p + k < L8) { put(buf, size, p, e->key, k); q = p + k; }
      put(buf, size, q, "\": ", 3);
      int32_t n = render_nested(el, e->value);
      if (q + 3 + n >= L4) { put(buf, size, q + 3, "...", 3); p = q + 6; break; }
      put(buf, size, q + 3, el, n);
      p = q + 3 + n;
    }
    if (p >= L8) break;
  }
  put(buf, size, p, "}", 1);
  finish(buf, size, p + 1);
}

void render_container(char* buf, int32_t size, Value v) {
  const void* id = v.tag == T_LIST ? (const void*)v.as.list : (const void*)v.as.dict;
  if (g_depth >= MAX_DISPLAY_DEPTH || on_path(id)) {
    snprintf(buf, (size_t)size, "%s", v.tag == T_LIST ? "[...]" : "{...}");
    return;
  }
  g_path[g_depth++] = id;
  if (v.tag == T_LIST) render_list(buf, size, v.as.list);
  else render_dict(buf, size, v.as.dict);
  g_depth--;
}

void render(char* buf, int32_t size, Value v) {
  switch (v.tag) {
    case T_NULL: snprintf(buf, (size_t)size, "null"); break;
    case T_BOOL: snprintf(buf, (size_t)size, "%s", vbool_of(v) ? "true" : "false"); break;
    case T_NUMBER: vesk_format_number(buf, size, v.as.num); break;
    case T_STRING: snprintf(buf, (size_t)size, "%s", v.as.str); break;
    case T_LIST:
    case T_DICT:
    case T_MODULE: render_container(buf, size, v); break;
    case T_FUNCTION: snprintf(buf, (size_t)size, "<fn %s>", v.as.fn->name ? v.as.fn->name : ""); break;
    case T_CLASS: snprintf(buf, (size_t)size, "<class %s>", v.as.cls->name ? v.as.cls->name : ""); break;
    case T_INSTANCE: {
      const char* n = v.as.inst->cls->name;
      snprintf(buf, (size_t)size, "<instance of %s>", n ? n : "");
      break;
    }
    case T_BUILTIN: snprintf(buf, (size_t)size, "<builtin>"); break;
    default: snprintf(buf, (size_t)size, "<?>"); break;
  }
}

}  // namespace

int vesk_format_number(char* buf, int32_t size, double x) {
  if (std::fabs(x) < 1e15 && x == (double)(long long)x) return snprintf(buf, (size_t)size, "%lld", (long long)x);
  // A NaN shows as nan whatever its sign bit (the C library writes -nan for
  // the default NaN that inf - inf produces).
  if (std::isnan(x)) return snprintf(buf, (size_t)size, "nan");
  return snprintf(buf, (size_t)size, "%.15g", x);
}

char* vesk_display(char* buf, int32_t size, Value value) {
  if (size <= 0) return buf;
  render(buf, size, value);
  return buf;
}
