// The builtin table: the name every run binds each builtin function to, in
// its global scope. It lives in vm/ because it names builtins of every layer
// under the driver: those of builtins/, the JSON ones of bytecode/ and
// list.sort_by's, which calls back into the loop (vm/sort.h).
#pragma once
#include <cstdint>

#include "runtime/value.h"

// count entries of a name and a function, in table order.
int32_t builtin_count();
const char* builtin_name(int32_t i);
BuiltinFn builtin_fn(int32_t i);
// Binds fn to the builtin name in every later run, for a host that must keep
// programs from reaching the machine; false when there is no such builtin.
bool builtin_replace(const char* name, BuiltinFn fn);
