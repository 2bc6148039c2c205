#include "vm/engine.h"

#include <cstdlib>

#include "vm/frame.h"

Engine::Engine() = default;

// Runs with this engine current, before the runtime's own end.
Engine::~Engine() {
  arena_release_space(&latest.space);
  free(vm.stack);
  free(vm.frames);
  free(vm.tries);
}
