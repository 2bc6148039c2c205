// Allocation of every runtime object. Inside a PermanentScope (loaded code)
// blocks come from a bump arena and are released only with their load
// space; otherwise they are collected blocks (runtime/gc.h).
#pragma once
#include <cstddef>
#include <cstdint>

struct ArenaChunk {
  char* base;
  char* cur;
  char* end;
  ArenaChunk* next;
};

constexpr size_t ARENA_CHUNK_SPACE = 1u << 20;

// The chunks and interned names of one body of loaded code (a run's
// documents and modules). What is loaded goes into the current space;
// releasing a space frees all of it at once. The shared space, current
// unless another is entered, lives for the process.
struct LoadSpace {
  ArenaChunk* chunks = nullptr;
  uint32_t id = 0;  // of its interned names; given on first entry
};

// The current load space and the shared one. While a space is current
// its chunks are in arena, not in its own record, which arena_enter_space
// brings up to date when it makes another current.
struct LoadSpaces {
  ArenaChunk* arena;
  LoadSpace* current;
  uint32_t ids;  // the last id given
  LoadSpace shared;
};

// Makes space current and returns the one that was.
LoadSpace* arena_enter_space(LoadSpace* space);
// Frees what was loaded into a space that is not current; nothing loaded
// into it may be used afterwards.
void arena_release_space(LoadSpace* space);

struct LoadSpaceScope {
  LoadSpace* previous;
  explicit LoadSpaceScope(LoadSpace* space) : previous(arena_enter_space(space)) {}
  ~LoadSpaceScope() { arena_enter_space(previous); }
  LoadSpaceScope(const LoadSpaceScope&) = delete;
  LoadSpaceScope& operator=(const LoadSpaceScope&) = delete;
};

// Strings are made through runtime/text.h, which puts their head before them.
void* arena_alloc(size_t size);
// For blocks whose size the program decides: null, with "Out of memory"
// raised, when the machine cannot serve it.
void* arena_try_alloc(size_t size);
// Gives back at once a block of size bytes that nothing refers to any more:
// a collected block is reused, a load arena's stays until its space goes.
void arena_free(void* p, size_t size);
// A block of new_size bytes holding the first old_size bytes of the block p
// of old_size bytes, which it replaces (gc_resize; a load arena's block is
// copied and stays). Null, with "Out of memory" raised, when the machine
// cannot serve it; p is then unchanged.
void* arena_try_resize(void* p, size_t old_size, size_t new_size);
// Makes a fresh chunk current even when the current one has room.
void arena_push_chunk();
