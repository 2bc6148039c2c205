// One run of a bytecode document.
#pragma once

#include "runtime/error.h"
#include "runtime/value.h"

enum RunResult {
  RUN_OK = 0,
  RUN_THROWN = 1,  // an uncaught throw, left in g_exc_val
  RUN_FATAL = 2,   // a fatal condition the handler threw (runtime/error.h): see vm_last_fatal
};

// Runs the document; returns a RunResult. After RUN_FATAL the engine is
// ready for the next run.
int vm_run_json(const char* text, const char* base_dir, int trace);
// The condition behind the last RUN_FATAL.
const VeskFatal& vm_last_fatal();

// Binds fn to the builtin name in every later run, for a host that must keep
// programs from reaching the machine; false when there is no such builtin.
bool vm_replace_builtin(const char* name, BuiltinFn fn);
