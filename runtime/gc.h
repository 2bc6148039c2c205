// A tracing collector for runtime objects. Objects are allocated through
// arena_alloc and freed once no root reaches them; what is allocated while a
// PermanentScope is open (loaded code, its names and constants) lives in the
// arena as long as its load space and is never traced. Collections happen
// only when the interpreter asks for one at a point where every live value
// is on the operand stack or reachable from a scope, a frame or a root.
#pragma once
#include <cstddef>
#include <cstdint>

#include "runtime/state.h"
#include "runtime/value.h"

struct PermanentScope {
  PermanentScope() { rt().gc.permanent++; }
  ~PermanentScope() { rt().gc.permanent--; }
  PermanentScope(const PermanentScope&) = delete;
  PermanentScope& operator=(const PermanentScope&) = delete;
};

// Never null: when the machine refuses the block, a reserve kept for this
// serves it and "Out of memory" is raised (vesk_out_of_memory) for the run's
// next check; only when the reserve cannot serve it either is that fatal.
void* gc_alloc(size_t size);
// Null when the machine refuses the block; nothing is raised.
void* gc_try_alloc(size_t size);
// Raises the cap's fatal condition (cap_exceeded) when a block of size
// bytes would take the heap, garbage included, past the host's cap. Also
// for what a builtin builds outside the heap before copying it in.
void gc_check_room(size_t size);
// Takes the reserve again if it was given up (done by every collection).
void gc_keep_reserve();
// Returns a block of the given size, allocated by gc_alloc and reachable
// from nothing, to its free list at once instead of at the next collection.
void gc_free(void* p, size_t size);

// The same for a block of any size that may also be one of the load
// arena's (left as it is) or a large block (freed at once). Its bytes stay
// counted as allocated, so collections come when they would have had the
// block waited for one: only its memory is reused sooner.
void gc_release(void* p, size_t size);
// A collected block of new_size bytes holding the first bytes of p's block
// (of old_size bytes), which it replaces: a large block is resized where
// the system can (a large mapping moves without being copied), any other is
// copied and released. Null when the machine refuses, p's block unchanged.
void* gc_resize(void* p, size_t old_size, size_t new_size);

// True when p may point into a block the collector owns, which it could
// free and hand out again; false for loaded code and static data.
bool gc_owns(const void* p);

// Root marking, for the callback given to gc_collect.
void gc_mark_value(Value v);
void gc_mark_env(Env* env);
void gc_mark_dict(Dict* dict);

// Marks from the roots the callback marks (plus the thrown value and the
// free scopes), then frees every unmarked object.
void gc_collect(void (*mark_roots)());

// Collect after every `bytes` allocated instead of adapting to the live
// size (0 restores the default, as each run does as it starts, the most
// any collection kept forgotten); for tests of the collector itself.
void gc_set_fixed_threshold(size_t bytes);
size_t gc_live_bytes();
// A collection is due: enough was allocated since the last one, or the
// reserve was given up (and is taken again by one).
bool gc_due();
// Gives back every block and page of the current engine's heap, reachable
// or not; for the end of an engine.
void gc_release_heap();
