// The six methods of lists; push, pop and reverse change the list in place.
#pragma once
#include <cstdint>

#include "runtime/value.h"

// Raises "List has no method '%s'" when no method applies to the arguments.
Value list_method(List* list, const char* name, Value* args, int32_t argc);
