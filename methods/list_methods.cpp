#include "methods/list_methods.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "runtime/arena.h"
#include "runtime/display.h"
#include "runtime/error.h"
#include "runtime/list.h"
#include "runtime/text.h"
#include "runtime/work.h"

namespace {

// Large enough that a scalar's display is whole; lists and dicts keep the
// caps their display has at this size.
constexpr int32_t JOIN_ELEMENT_SIZE = 4096;

Value list_pop(List* list) {
  if (list->count == 0) {
    vesk_error("pop from empty list");
    return vnull();
  }
  // Only the count drops; the slot is read right after. With three items the count becomes 2 and
  // items[2] is returned.
  list->count--;
  return list->items[list->count];
}

Value list_reverse(List* list) {
  // The indices move towards each other, so a middle item stays put. An empty list starts with j
  // at -1 and swaps nothing.
  for (int32_t i = 0, j = list->count - 1; i < j; i++, j--) {
    Value t = list->items[i];
    list->items[i] = list->items[j];
    list->items[j] = t;
  }
  return vnull();
}

Value list_contains(List* list, Value needle) {
  for (int32_t i = 0; i < list->count; i++)
    if (vesk_equal(list->items[i], needle)) return vbool(true);
  return vbool(false);
}

// Strings are taken whole, whatever their length; display would cut them.
bool append_display(TextBuilder& out, Value v, char* scratch) {
  if (v.tag == T_STRING) return out.append(v.as.str, vesk_strlen(v.as.str));
  return out.append(vesk_display(scratch, JOIN_ELEMENT_SIZE, v));
}

// Out of line, as the builder's own charge is: the common charges are of
// one unit.
__attribute__((noinline)) bool charge_join(size_t elements, size_t bytes) {
  return work_charge((uint32_t)std::min(elements + bytes / WORK_BYTES, (size_t)UINT32_MAX));
}

// The join of a list of strings alone, made in place: its length is known
// before a byte is copied, and nothing runs between the measure and the
// copy (the work is charged after it, as the builder charges it: one unit
// an element, one per WORK_BYTES bytes).
Value join_strings(List* list, const char* sep, size_t total) {
  size_t sep_len = vesk_strlen(sep);
  char* out = str_try_alloc(total);
  if (!out) return vnull();
  char* w = out;
  for (int32_t i = 0; i < list->count; i++) {
    if (i > 0) {
      str_move_bytes(w, sep, sep_len);
      w += sep_len;
    }
    const char* s = list->items[i].as.str;
    size_t len = vesk_strlen(s);
    str_move_bytes(w, s, len);
    w += len;
  }
  if (!charge_join((size_t)list->count, total)) return vnull();
  return vstr(out);
}

// The length of the join when every element is a string, SIZE_MAX when one
// is not; past JOIN_MOST_BYTES, a length no machine can serve, it stops
// counting.
constexpr size_t JOIN_MOST_BYTES = (size_t)1 << 41;

size_t joined_length(const List* list, const char* sep) {
  size_t total = list->count > 0 ? vesk_strlen(sep) * (size_t)(list->count - 1) : 0;
  for (int32_t i = 0; i < list->count; i++) {
    if (list->items[i].tag != T_STRING) return SIZE_MAX;
    total = std::min(total + vesk_strlen(list->items[i].as.str), JOIN_MOST_BYTES);
  }
  return total;
}

Value list_join(List* list, const char* sep) {
  size_t total = joined_length(list, sep);
  if (total != SIZE_MAX) return join_strings(list, sep, total);
  TextBuilder out;
  char scratch[JOIN_ELEMENT_SIZE];
  size_t sep_len = vesk_strlen(sep);
  for (int32_t i = 0; i < list->count; i++) {
    if (i > 0 && !out.append(sep, sep_len)) return vnull();
    if (!append_display(out, list->items[i], scratch) || !work_charge(1)) return vnull();
  }
  return out.finish();
}

// The methods but push, out of line: push, the one most called, then costs
// a test and a store.
__attribute__((noinline)) Value other_method(List* list, MethodId id, const char* name, Value* args, int32_t argc) {
  switch (id) {
    case METHOD_LEN: return vnum((double)list->count);
    case METHOD_POP: return list_pop(list);
    case METHOD_REVERSE: return list_reverse(list);
    case METHOD_CONTAINS:
      if (argc != 1) break;
      return list_contains(list, args[0]);
    case METHOD_JOIN:
      if (argc != 1 || args[0].tag != T_STRING) break;
      return list_join(list, args[0].as.str);
    default: break;
  }
  vesk_error("List has no method '%s'", name);
  return vnull();
}

}  // namespace

// Not inlined: the loop's layout is kept as it was.
__attribute__((noinline)) Value list_method_id(List* list, MethodId id, const char* name, Value* args, int32_t argc) {
  if (id != METHOD_PUSH || argc != 1) return other_method(list, id, name, args, argc);
  list_append(list, args[0]);
  return vnull();
}

Value list_method(List* list, const char* name, Value* args, int32_t argc) {
  return list_method_id(list, method_id(name), name, args, argc);
}
