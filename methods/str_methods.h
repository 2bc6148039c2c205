// The ten methods of strings.
#pragma once
#include <cstdint>

#include "methods/method_id.h"
#include "runtime/value.h"

// Raises "String has no method '%s'" when no method applies to the arguments.
Value str_method(const char* text, const char* name, Value* args, int32_t argc);
// The same with the name's id known (method_id(name)).
Value str_method_id(const char* text, MethodId id, const char* name, Value* args, int32_t argc);
