// The six methods of lists; push, pop and reverse change the list in place.
#pragma once
#include <cstdint>

#include "methods/method_id.h"
#include "runtime/value.h"

// Raises "List has no method '%s'" when no method applies to the arguments.
Value list_method(List* list, const char* name, Value* args, int32_t argc);
// The same with the name's id known (method_id(name)).
Value list_method_id(List* list, MethodId id, const char* name, Value* args, int32_t argc);
