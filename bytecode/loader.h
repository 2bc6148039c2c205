// Reads a bytecode document into instruction records in the arena.
// Syntax errors are fatal conditions (runtime/error.h).
#pragma once
#include <cstdint>

#include "bytecode/instr.h"

// The document being loaded.
struct LoadState {
  // Module file path stamped into its functions (null for the main
  // document); used for error locations.
  const char* source;
  // Nested definitions and skipped values being read, bounded so that
  // reading never exhausts the native stack.
  int nesting;
};
extern LoadState g_load;

Instr* jp_load_code(const char** cursor, int32_t* count);
FunctionProto* jp_load_fn(const char** cursor);
char* jp_read_str(const char** cursor);
void jp_skip_value(const char** cursor);
