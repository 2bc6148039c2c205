#include <cstdlib>

#include <cstring>

#include "runtime/error.h"
#include "runtime/gc.h"
#include "vm/frame.h"
#include "vm/vm.h"

VmState g_vm = {};
VmHost g_vm_host = {nullptr, 0, nullptr};

// Doubles a heap array of the machine (frames, try handlers), up to limit.
template <class T>
static void grow_array(T*& items, int32_t& cap, int32_t limit = INT32_MAX / 2) {
  int32_t grown = cap ? cap * 2 : 256;
  if (grown > limit) grown = limit;
  T* p = (T*)realloc((void*)items, (size_t)grown * sizeof(T));
  if (!p) vesk_fatal("Out of memory\n");
  items = p;
  cap = grown;
}

bool vm_frame_room() {
  if (g_vm.frame_count >= MAX_CALL_DEPTH) {
    vesk_error("Maximum call depth exceeded (limit %d)", MAX_CALL_DEPTH);
    return false;
  }
  grow_array(g_vm.frames, g_vm.frame_cap, MAX_CALL_DEPTH);
  return true;
}

bool vm_grow_stack(int32_t needed) {
  if (needed > MAX_STACK_VALUES) return false;
  int64_t cap = g_vm.stack_cap ? (int64_t)g_vm.stack_cap * 2 : 4096;
  while (cap < needed) cap *= 2;
  if (cap > MAX_STACK_VALUES) cap = MAX_STACK_VALUES;
  Value* stack = (Value*)realloc((void*)g_vm.stack, (size_t)cap * sizeof(Value));
  if (!stack) vesk_fatal("Out of memory\n");
  g_vm.stack = stack;
  g_vm.stack_cap = (int32_t)cap;
  return true;
}

void vm_grow_tries() { grow_array(g_vm.tries, g_vm.try_cap); }

extern MethodCacheEntry g_method_cache[64];

// Every live value is on the operand stack below stack_top or reachable
// from a frame's scope, so these are the roots.
static void mark_vm_roots() {
  if (g_vm_host.mark_roots) g_vm_host.mark_roots();
  for (int32_t i = 0; i < g_vm.stack_top; i++) gc_mark_value(g_vm.stack[i]);
  for (int32_t i = 0; i < g_vm.frame_count; i++) {
    gc_mark_env(g_vm.frames[i].env);
    if (g_vm.frames[i].kind == FRAME_INIT || g_vm.frames[i].kind == FRAME_INIT_DROP)
      gc_mark_value(g_vm.frames[i].instance);
  }
}

void vm_collect() {
  if (g_vm.native_depth > 1) return;
  // Entries name classes and method tables that the collection may free.
  memset(g_method_cache, 0, sizeof g_method_cache);
  gc_collect(mark_vm_roots);
}
