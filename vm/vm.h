// The interpreter: runs loaded code over environments.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "bytecode/instr.h"
#include "runtime/object.h"
#include "runtime/value.h"

// Runs code in a new activation over env until it ends; returns its value,
// or null with rt().exc.thrown set when a throw leaves it.
Value vm_run_frame(RunContext* ctx, Instr* code, int32_t count, Env* env, const char* name);
// Calls any callable value with argc arguments at args.
Value vm_call(RunContext* ctx, Value* args, int32_t argc, Value callee);
// Resets the frame and operand stacks for a new run.
void vm_reset();

// Where an uncaught throw passed: one entry per activation it left, the
// raising one first.
struct ThrowSite {
  const char* name;
  const char* source;
  int32_t line;
};
const std::vector<ThrowSite>& vm_throw_sites();

// Import callback: returns a malloc'd document for the module file path, or null.
typedef char* (*ImportCallback)(const char* path, const char* base_dir);
// The folder holding the host package (the vesk_lang folder) whose compiler
// the import fallback runs; empty when unknown, and then the child finds
// only an installed one.
void vm_set_host_package_root(const char* dir);

// A safepoint's slow path: the host's poll when one was requested, then a
// collection. False when the run must end.
bool vm_safepoint();

// What the host gives the interpreter; each stays as the host set it.
struct VmHost {
  ImportCallback import;  // null: the import fallback compiles the module in a child
  // The live heap may not stay above this after a collection (0: no limit).
  size_t heap_limit;
  // Marks the values a host keeps between runs, at every collection.
  void (*mark_roots)();
  // Whether a stop of the run may be taken by an interrupt handler (see
  // vm_take_stop); the host gives up what it kept to end the run with.
  // Null: no stop is ever taken.
  bool (*take_interrupt)();
};
