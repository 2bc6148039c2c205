// The ten methods of strings.
#pragma once
#include <cstdint>

#include "runtime/value.h"

// Raises "String has no method '%s'" when no method applies to the arguments.
Value str_method(const char* text, const char* name, Value* args, int32_t argc);
