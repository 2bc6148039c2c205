#include "runtime/state.h"

#include <cstring>

#include "runtime/gc.h"

thread_local constinit RuntimeState* t_runtime __attribute__((tls_model("initial-exec"))) = nullptr;

void display_release(Render* render);

RuntimeState::RuntimeState() {
  exc.thrown = 0;
  exc.stop_run = false;
  exc.stop = STOP_NONE;
  exc.value = vnull();
  exc.message[0] = '\0';
  fatal.handler = nullptr;  // the default: end the process
  memset(&fatal.condition, 0, sizeof fatal.condition);
  spaces.arena = nullptr;
  spaces.current = &spaces.shared;
  spaces.ids = 1;
  spaces.shared = {nullptr, 1};
}

// Runs with this engine current (the owner's EngineScope): the collector
// and the arena release what the current engine holds.
RuntimeState::~RuntimeState() {
  gc_release_heap();
  if (spaces.current != &spaces.shared) spaces.current->chunks = spaces.arena;
  else spaces.shared.chunks = spaces.arena;
  for (ArenaChunk* c = spaces.shared.chunks; c;) {
    ArenaChunk* next = c->next;
    free(c);
    c = next;
  }
  free(interned.slots);
  display_release(render);
}
