// Activations live on a heap frame stack over one shared operand stack, so
// Vesk calls never recurse on the native stack.
#pragma once
#include <cstdint>

#include "bytecode/instr.h"
#include "runtime/env.h"
#include "runtime/value.h"
#include "vm/engine.h"

// The kinds that run in an activation come first.
enum FrameKind : int32_t {
  FRAME_CALL,       // function or method: the result replaces callee and arguments
  FRAME_CALL_DROP,  // the same, for a call whose result is dropped: nothing replaces them
  FRAME_CALL_TEST,  // the same, for a call whose result decides a jump: nothing replaces them
  FRAME_INIT,       // a class's init: the instance replaces callee and arguments
  FRAME_INIT_DROP,  // the same, the instance dropped
  FRAME_IMPORT,     // a module's top level: publishes its bindings, pushes nothing
  FRAME_ENTRY,      // started from native code: vm_execute returns its result
};

struct TryHandler {
  int32_t catch_ip;
  const char* err_var;
  int32_t saved_sp;  // operand height relative to the frame's base
  uint32_t hash;     // of err_var
  int32_t local;     // activation slot of err_var, as Instr::local
};

struct Frame {
  Instr* code;
  Instr* pc;  // where the frame goes on: set when it calls, imports or runs native code
  Env* env;
  int32_t count;
  // First operand slot of this frame in the shared stack; also the slot
  // where the caller receives the result (the callee's or receiver's slot).
  int32_t base;
  int32_t try_base;  // first handler of this frame in the shared try stack
  int32_t try_count;
  int32_t kind;
  const char* name;    // for error locations: function name, "<main>" or "<module>"
  const char* source;  // module file path of the code, null for the main document
  // Set by the pusher for the kinds that have them, and read only for them.
  Value instance;     // FRAME_INIT and FRAME_INIT_DROP
  const char* path;   // FRAME_IMPORT: the module path as written
  const char* alias;  // FRAME_IMPORT: binding name or null
};

constexpr int32_t MAX_CALL_DEPTH = 200000;
constexpr int32_t MAX_IMPORT_DEPTH = 64;
constexpr int32_t MAX_TRIES_PER_FRAME = 64;
constexpr int32_t MAX_STACK_VALUES = 1 << 24;

// Room for one more frame: false (with a runtime error raised) at the
// depth limit, which the frame array's capacity never passes.
bool vm_frame_room();

// Pushes a frame whose operands start at base; null (with a runtime error
// raised) when the depth limit is reached. Always inlined: the loop's
// calls are the hot path, and the loop is too large for the inliner's
// own judgement to be stable.
__attribute__((always_inline)) inline Frame* vm_push_frame(int32_t kind, Instr* code, int32_t count, Env* env,
                                                           int32_t base, const char* name, const char* source,
                                                           VmState& vm = engine().vm) {
  if (__builtin_expect(vm.frame_count >= vm.frame_cap, 0) && !vm_frame_room()) return nullptr;
  Frame* f = &vm.frames[vm.frame_count++];
  f->code = code;
  f->count = count;
  f->pc = code;
  f->env = env;
  f->base = base;
  f->try_base = vm.try_top;
  f->try_count = 0;
  f->kind = kind;
  f->name = name;
  f->source = source;
  return f;
}
// Ends f, the innermost frame, by return or by a throw passing through it: its
// try handlers are dropped, an activation that no closure captured goes back
// for reuse, and a module frame leaves the import depth. The record stays
// readable until the next push.
inline Frame* vm_end_frame(Frame* f, Engine& e) {
  e.vm.frame_count--;
  e.vm.try_top = f->try_base;
  if (f->kind <= FRAME_INIT_DROP) env_release(f->env, e.scopes);
  else if (f->kind == FRAME_IMPORT) e.vm.import_depth--;
  return f;
}
// The same, the innermost frame found by the frame count.
inline Frame* vm_pop_frame(Engine& e = engine()) { return vm_end_frame(&e.vm.frames[e.vm.frame_count - 1], e); }
// Makes room for needed operand slots; false beyond MAX_STACK_VALUES.
bool vm_grow_stack(int32_t needed);
void vm_grow_tries();
// Bytes of the operand stack, frames and try handlers in use, which count
// as live memory against the host's limit. (Growing them is checked
// against the memory cap.)
size_t vm_machine_bytes();
// Collects garbage if no native code between activations holds values.
void vm_collect();
// The same when a collection is due (gc_due); clears the pending flag else.
void vm_collect_if_due();
