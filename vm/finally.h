// Handlers the compiler and the interactive session mark by their
// variable's name. A finally block's handler: the throws it takes and
// throws again when the block ends keep their traceback from where they
// were first raised. An interrupt handler: it may also take a stop of the
// run (Ctrl-C), so that a session abandons only the entry it was running.
#pragma once
#include <cstdint>
#include <vector>

#include "runtime/value.h"
#include "vm/vm.h"

struct Engine;
struct Frame;

// A throw a finally block took and has not thrown again yet.
struct PendingThrow {
  int32_t depth;                 // frame count of the frame whose handler took it
  int32_t level;                 // the handler's try level in that frame
  Value value;                   // compared by its bits only, never read through
  int32_t line;                  // that frame's line where the throw came from
  std::vector<ThrowSite> sites;  // where it passed before
};

struct FinallyState {
  // Innermost last. An entry lives until its rethrow, or until a handler at
  // or outside its level (or the end of its frame) shows that its finally
  // block was left another way. A finally block left by break, continue or
  // return throws its value once into a handler of its own first, so that
  // no entry outlives its block.
  std::vector<PendingThrow> pending;
  // The line a throw thrown again was first raised at, for its frame's site
  // (0: the line of the instruction that threw).
  int32_t resumed_line = 0;
};

// The compiler names a finally block's handler variable with this prefix
// ('$' first: no name a program writes starts so).
bool vm_finally_named(const char* err_var);
inline bool vm_is_finally_handler(const char* err_var) {
  return err_var && err_var[0] == '$' && vm_finally_named(err_var);
}

// The handler at try level `level` of the innermost frame, whose variable
// is err_var, took the throw in flight, raised at that frame's line: what
// deeper levels and frames kept is dropped, and when it is a finally
// block's handler, where the throw passed so far (E.sites, emptied) and
// line are kept for its rethrow.
void vm_finally_caught(Engine& E, const char* err_var, int32_t level, int32_t line);

// A THROW of value in the frame at depth: when it throws again what that
// frame's innermost pending finally block took, E.sites gets back what was
// kept and the kept line is returned; otherwise 0.
int32_t vm_finally_resume(Engine& E, int32_t depth, Value value);

// A handler at try level `level` of the frame at depth takes a throw: the
// finally blocks of deeper frames and of deeper levels of this frame have
// been left, and what they kept is dropped. `level` INT32_MAX keeps every
// level of the frame (frames deeper than depth have ended).
void vm_finally_forget(Engine& E, int32_t depth, int32_t level);

// Drops everything kept (a new run).
void vm_finally_reset(Engine& E);

// The run is being stopped and the frame f has handlers: true when one of
// them is an interrupt handler and the host lets it take this stop. The
// handlers inside it are then dropped (it is the innermost) and the stop
// is cleared, so that it takes the throw as any handler does.
bool vm_take_stop(Engine& E, Frame* f);
