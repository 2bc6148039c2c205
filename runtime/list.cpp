/*
 * Builds lists whose record and item array both come from the arena; an outgrown array is left to
 * the arena, not freed here.
 */
#include "runtime/list.h"

#include <cstring>

#include "runtime/arena.h"
#include "runtime/error.h"

List* list_new() {
  List* l = (List*)arena_alloc(sizeof(List));
  l->items = (Value*)arena_alloc(8 * sizeof(Value));
  l->count = 0;
  l->capacity = 8;
  return l;
}

void list_append(List* list, Value value) {
  if (list->count == list->capacity) {
    if (list->capacity >= LIST_MAX_COUNT) {
      vesk_error("List too long (limit %d elements)", LIST_MAX_COUNT);
      return;
    }
    int32_t cap = list->capacity * 2;
    // The size is computed in size_t: 2^30 items of 16 bytes are 2^34 bytes, beyond int32_t.
    Value* items = (Value*)arena_try_alloc((size_t)cap * sizeof(Value));
    if (!items) return;
    memcpy((void*)items, (const void*)list->items, (size_t)list->count * sizeof(Value));
    list->items = items;
    list->capacity = cap;
  }
  list->items[list->count++] = value;
}
