#include "runtime/poll.h"

#include <csignal>

#include "runtime/gc.h"

PollState g_poll = {0, nullptr};

void poll_request() {
  g_poll.requested = 1;
  // The interpreter tests one flag at its safepoints; the collection it
  // then asks for finds little to do, and requests are rare.
  *(volatile bool*)&g_gc.pending = true;
}

bool poll_now() {
  if (!g_poll.requested) return true;
  g_poll.requested = 0;
  return !g_poll.hook || g_poll.hook();
}
