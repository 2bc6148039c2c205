#include "runtime/poll.h"

#include <csignal>

#include "runtime/gc.h"

bool (*g_poll_hook)() = nullptr;

namespace {
volatile sig_atomic_t g_poll_requested = 0;
}

void poll_request() {
  g_poll_requested = 1;
  // The interpreter tests one flag at its safepoints; the collection it
  // then asks for finds little to do, and requests are rare.
  *(volatile bool*)&g_gc.pending = true;
}

bool poll_now() {
  if (!g_poll_requested) return true;
  g_poll_requested = 0;
  return !g_poll_hook || g_poll_hook();
}
