#include "runtime/list.h"

#include "runtime/arena.h"
#include "runtime/error.h"
#include "runtime/work.h"

List* list_with_capacity(int32_t capacity) {
  if (capacity < 1) capacity = 1;
  List* l = (List*)arena_alloc(sizeof(List));
  l->items = (Value*)arena_alloc((size_t)capacity * sizeof(Value));
  l->count = 0;
  l->capacity = capacity;
  return l;
}

List* list_new() { return list_with_capacity(LIST_FIRST_CAPACITY); }

// The growth step, out of line: appending to a list with room is the
// common case, and stays a test and a store. The items array is resized
// in place of the old one, which nothing else refers to (a large one is
// grown where it lies when the system can, without a copy). The work is
// charged as the copy it stands for, so the limits are polled after a
// step that may have moved hundreds of megabytes; false when the run must
// end, with the list grown but the value not stored.
__attribute__((noinline)) static bool grow(List* list) {
  if (list->capacity >= LIST_MAX_COUNT) {
    vesk_error("List too long (limit %d elements)", LIST_MAX_COUNT);
    return false;
  }
  int32_t cap = list->capacity < LIST_MAX_COUNT / 2 ? list->capacity * 2 : LIST_MAX_COUNT;
  Value* items =
      (Value*)arena_try_resize(list->items, (size_t)list->capacity * sizeof(Value), (size_t)cap * sizeof(Value));
  if (!items) return false;
  list->items = items;
  list->capacity = cap;
  return work_charge((uint32_t)list->count);
}

void list_append(List* list, Value value) {
  if (__builtin_expect(list->count == list->capacity, 0) && !grow(list)) return;
  list->items[list->count++] = value;
}
