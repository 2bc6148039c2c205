// Reads a bytecode document into instruction records in the arena.
// Syntax errors are fatal conditions (runtime/error.h).
#pragma once
#include <cstdint>

#include "bytecode/instr.h"

// Called on every function definition once its code is loaded: the
// interpreter gives it its compacted code there (vm/compact.h). Per
// process, set once at static initialisation; null leaves fast_code null.
void jp_set_function_hook(void (*hook)(FunctionProto* fn));

// The arrays are in the arena, or from malloc while rt().load.transient_code
// is set; the caller then compacts them and gives them back with
// jp_free_code.
Instr* jp_load_code(const char** cursor, int32_t* count);
void jp_free_code(Instr* code);
FunctionProto* jp_load_fn(const char** cursor);
char* jp_read_str(const char** cursor);
void jp_skip_value(const char** cursor);
