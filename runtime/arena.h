// Allocation of every runtime object. Inside a PermanentScope (loaded code)
// blocks come from a bump arena and are never released; otherwise they are
// collected blocks (runtime/gc.h).
#pragma once
#include <cstddef>

struct ArenaChunk {
  char* base;
  char* cur;
  char* end;
  ArenaChunk* next;
};

constexpr size_t ARENA_CHUNK_SPACE = 1u << 20;

extern ArenaChunk* g_arena;

void* arena_alloc(size_t size);
char* arena_strdup(const char* text);
char* arena_strndup(const char* text, size_t len);
// Makes a fresh chunk current even when the current one has room.
void arena_push_chunk();
