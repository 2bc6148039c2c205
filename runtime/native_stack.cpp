/*
 * Measures the distance from the current stack position down to the low end of the thread's stack.
 * The bounds are asked of pthreads once per thread and then kept in a thread-local record.
 */
#include "runtime/native_stack.h"

#include <pthread.h>

#include <cstdint>

namespace {

struct StackBounds {
  bool known = false;
  bool tried = false;
  uintptr_t low = 0;  // the end the stack grows toward
  size_t size = 0;
};
thread_local StackBounds t_bounds;

const StackBounds& bounds() {
  if (!t_bounds.tried) {
    // Set before the query, so that a failed one is not repeated at each call.
    t_bounds.tried = true;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* addr = nullptr;
      size_t size = 0;
      if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr && size) {
        t_bounds.low = (uintptr_t)addr;
        t_bounds.size = size;
        t_bounds.known = true;
      }
      pthread_attr_destroy(&attr);
    }
  }
  return t_bounds;
}

}  // namespace

size_t native_stack_room() {
  const StackBounds& b = bounds();
  if (!b.known) return SIZE_MAX;
  char here;
  uintptr_t sp = (uintptr_t)&here;
  return sp > b.low ? (size_t)(sp - b.low) : 0;
}

bool native_stack_has_room() {
  const StackBounds& b = bounds();
  if (!b.known) return true;
  // An 8 MiB stack reserves 1 MiB, a 1 MiB stack 256 KiB.
  size_t reserve = b.size / 4 < ((size_t)1 << 20) ? b.size / 4 : ((size_t)1 << 20);
  return native_stack_room() > reserve;
}
