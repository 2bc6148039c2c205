#include <cstdlib>
#include <cstring>

#include "runtime/error.h"
#include "runtime/gc.h"
#include "vm/engine.h"
#include "vm/frame.h"
#include "vm/vm.h"

// Doubles a heap array of the machine (frames, try handlers), up to limit.
template <class T>
static void grow_array(T*& items, int32_t& cap, int32_t limit = INT32_MAX / 2) {
  int32_t grown = cap ? cap * 2 : 256;
  if (grown > limit) grown = limit;
  gc_check_room((size_t)grown * sizeof(T));
  T* p = (T*)realloc((void*)items, (size_t)grown * sizeof(T));
  if (!p) vesk_fatal("Out of memory\n");
  items = p;
  cap = grown;
}

bool vm_frame_room() {
  if (engine().vm.frame_count >= MAX_CALL_DEPTH) {
    vesk_error("Maximum call depth exceeded (limit %d)", MAX_CALL_DEPTH);
    return false;
  }
  grow_array(engine().vm.frames, engine().vm.frame_cap, MAX_CALL_DEPTH);
  return true;
}

bool vm_grow_stack(int32_t needed) {
  if (needed > MAX_STACK_VALUES) return false;
  int64_t cap = engine().vm.stack_cap ? (int64_t)engine().vm.stack_cap * 2 : 4096;
  while (cap < needed) cap *= 2;
  if (cap > MAX_STACK_VALUES) cap = MAX_STACK_VALUES;
  // The stack counts against the host's memory cap like a heap block.
  gc_check_room((size_t)cap * sizeof(Value));
  Value* stack = (Value*)realloc((void*)engine().vm.stack, (size_t)cap * sizeof(Value));
  if (!stack) vesk_fatal("Out of memory\n");
  engine().vm.stack = stack;
  engine().vm.stack_cap = (int32_t)cap;
  return true;
}

void vm_grow_tries() { grow_array(engine().vm.tries, engine().vm.try_cap); }

size_t vm_machine_bytes() {
  const VmState& vm = engine().vm;
  return (size_t)vm.stack_top * sizeof(Value) + (size_t)vm.frame_count * sizeof(Frame) +
         (size_t)vm.try_top * sizeof(TryHandler);
}

// Every live value is on the operand stack below stack_top or reachable
// from a frame's scope, so these are the roots.
static void mark_vm_roots() {
  if (engine().host.mark_roots) engine().host.mark_roots();
  for (int32_t i = 0; i < engine().vm.stack_top; i++) gc_mark_value(engine().vm.stack[i]);
  for (int32_t i = 0; i < engine().vm.frame_count; i++) {
    gc_mark_env(engine().vm.frames[i].env);
    if (engine().vm.frames[i].kind == FRAME_INIT || engine().vm.frames[i].kind == FRAME_INIT_DROP)
      gc_mark_value(engine().vm.frames[i].instance);
  }
}

void vm_collect() {
  if (engine().vm.native_depth > 1) return;
  // Entries name classes and method tables that the collection may free.
  memset(engine().method_cache, 0, sizeof engine().method_cache);
  gc_collect(mark_vm_roots);
}
