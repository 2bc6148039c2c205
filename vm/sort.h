// Sorting by a comparison function written in Vesk.
#pragma once
#include "runtime/object.h"
#include "runtime/value.h"

// __list_sort_by__(list, cmp): a new list of the list's elements in the
// order of a stable bottom-up merge sort by cmp(a, b), a number that is
// negative when a goes first.
Value bi_list_sort_by(Value* args, int32_t argc, RunContext* ctx);
