#include "runtime/arena.h"

#include <cstdlib>
#include <cstring>

#include "runtime/error.h"
#include "runtime/gc.h"
#include "runtime/intern.h"
#include "runtime/state.h"

LoadSpace* arena_enter_space(LoadSpace* space) {
  LoadSpaces& s = rt().spaces;
  LoadSpace* previous = s.current;
  if (space == previous) return previous;
  previous->chunks = s.arena;
  if (!space->id) space->id = ++s.ids;
  s.current = space;
  s.arena = space->chunks;
  intern_set_space(space->id);
  return previous;
}

void arena_release_space(LoadSpace* space) {
  if (space == rt().spaces.current) return;
  for (ArenaChunk* c = space->chunks; c;) {
    ArenaChunk* next = c->next;
    free(c);
    c = next;
  }
  space->chunks = nullptr;
  intern_forget_space(space->id);
}

static ArenaChunk* new_chunk(size_t space) {
  ArenaChunk* c = (ArenaChunk*)malloc(sizeof(ArenaChunk) + space);
  if (!c) vesk_fatal("Out of memory\n");
  c->base = (char*)(c + 1);
  c->cur = c->base;
  c->end = c->base + space;
  c->next = nullptr;
  return c;
}

void arena_push_chunk() {
  ArenaChunk* c = new_chunk(ARENA_CHUNK_SPACE);
  c->next = rt().spaces.arena;
  rt().spaces.arena = c;
}

// A block of the load arena, which lasts as long as its load space; out of
// line, so that a collected allocation passes straight on to the collector.
__attribute__((noinline)) static void* permanent_alloc(size_t size) {
  if (size > ARENA_CHUNK_SPACE) {
    // An oversized block gets a chunk of its own, linked behind the current
    // one so that the current chunk keeps serving small requests.
    ArenaChunk* c = new_chunk(size);
    c->cur = c->end;
    if (rt().spaces.arena) {
      c->next = rt().spaces.arena->next;
      rt().spaces.arena->next = c;
    } else {
      rt().spaces.arena = c;
    }
    return c->base;
  }
  if (!rt().spaces.arena || (size_t)(rt().spaces.arena->end - rt().spaces.arena->cur) < size) arena_push_chunk();
  void* p = rt().spaces.arena->cur;
  rt().spaces.arena->cur += size;
  return p;
}

void* arena_alloc(size_t size) {
  if (size > ((size_t)1 << 40)) vesk_fatal("Out of memory\n");
  size = (size + 7) & ~(size_t)7;
  if (rt().gc.permanent == 0) return gc_alloc(size);
  return permanent_alloc(size);
}

void* arena_try_alloc(size_t size) {
  if (rt().gc.permanent != 0) return arena_alloc(size);
  void* p = size > ((size_t)1 << 40) ? nullptr : gc_try_alloc((size + 7) & ~(size_t)7);
  if (!p) vesk_out_of_memory();
  return p;
}

void arena_free(void* p, size_t size) { gc_release(p, (size + 7) & ~(size_t)7); }

void* arena_try_resize(void* p, size_t old_size, size_t new_size) {
  if (rt().gc.permanent != 0) {
    void* q = arena_alloc(new_size);
    memcpy(q, p, old_size < new_size ? old_size : new_size);
    return q;
  }
  void* q = new_size > ((size_t)1 << 40) ? nullptr : gc_resize(p, old_size, (new_size + 7) & ~(size_t)7);
  if (!q) vesk_out_of_memory();
  return q;
}
