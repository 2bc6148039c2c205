#include "runtime/list.h"

#include <cstring>

#include "runtime/arena.h"
#include "runtime/error.h"
#include "runtime/work.h"

List* list_new() {
  List* l = (List*)arena_alloc(sizeof(List));
  l->items = (Value*)arena_alloc(8 * sizeof(Value));
  l->count = 0;
  l->capacity = 8;
  return l;
}

// A large list's items move in pieces, so the limits are polled while a
// growth step copies (and first touches) hundreds of megabytes. False,
// with the list left as it was, when the run must end.
static bool move_items(Value* to, const Value* from, int32_t count) {
  constexpr int32_t PIECE = 1 << 16;
  for (int32_t done = 0; done < count; done += PIECE) {
    int32_t n = count - done < PIECE ? count - done : PIECE;
    memcpy((void*)(to + done), (const void*)(from + done), (size_t)n * sizeof(Value));
    if (!work_charge((uint32_t)n)) return false;
  }
  return true;
}

// The growth step, out of line: appending to a list with room is the
// common case, and stays a test and a store.
__attribute__((noinline)) static bool grow(List* list) {
  if (list->capacity >= LIST_MAX_COUNT) {
    vesk_error("List too long (limit %d elements)", LIST_MAX_COUNT);
    return false;
  }
  int32_t cap = list->capacity * 2;
  Value* items = (Value*)arena_try_alloc((size_t)cap * sizeof(Value));
  if (!items || !move_items(items, list->items, list->count)) return false;
  list->items = items;
  list->capacity = cap;
  return true;
}

void list_append(List* list, Value value) {
  if (__builtin_expect(list->count == list->capacity, 0) && !grow(list)) return;
  list->items[list->count++] = value;
}
