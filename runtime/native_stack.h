// Room left on the native stack of the calling thread. The interpreter
// keeps its own frames on the heap, but a host that calls back into a
// program from a host function nests native activations for each level:
// such entries check the room first and refuse to go deeper than it allows.
#pragma once
#include <cstddef>

// Bytes between the caller's stack position and the end of its thread's
// stack; SIZE_MAX when the stack's bounds cannot be found.
size_t native_stack_room();

// True while more than a reserve for one more level of host and program
// code (a quarter of the stack, at most 1 MB) is left.
bool native_stack_has_room();
