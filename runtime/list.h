#pragma once
#include "runtime/value.h"

// Item arrays double from 8, so a list holds at most 2^30 elements.
constexpr int32_t LIST_MAX_COUNT = 1 << 30;

List* list_new();
// Doubles the item array when full, then stores at index count. A list that
// cannot grow (past LIST_MAX_COUNT, or out of memory) stays as it is, with
// a runtime error raised.
void list_append(List* list, Value value);
