#pragma once
#include "runtime/value.h"

// A list holds at most 2^30 elements.
constexpr int32_t LIST_MAX_COUNT = 1 << 30;

// An empty list has room for 4 items: most lists stay short (a pair, a few
// fields' worth), and the items of a short one in a larger array were a
// fifth of some programs' live heap.
constexpr int32_t LIST_FIRST_CAPACITY = 4;

List* list_new();
// An empty list with room for capacity items (at least one), for a list
// whose length is known as it is made.
List* list_with_capacity(int32_t capacity);
// Doubles the item array when full (up to LIST_MAX_COUNT), then stores at index count. A list that
// cannot grow (past LIST_MAX_COUNT, or out of memory) stays as it is, with
// a runtime error raised.
void list_append(List* list, Value value);
