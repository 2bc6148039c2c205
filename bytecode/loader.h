// Reads a bytecode document into instruction records in the arena.
// Syntax errors are fatal conditions (runtime/error.h).
#pragma once
#include <cstdint>

#include "bytecode/instr.h"

Instr* jp_load_code(const char** cursor, int32_t* count);
FunctionProto* jp_load_fn(const char** cursor);
char* jp_read_str(const char** cursor);
void jp_skip_value(const char** cursor);
