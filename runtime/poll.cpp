#include "runtime/poll.h"

#include "runtime/gc.h"
#include "runtime/state.h"

void poll_request(RuntimeState& engine) {
  engine.poll.requested.store(true, std::memory_order_relaxed);
  // The interpreter tests one flag at its safepoints, where it collects only
  // if a collection is due (gc_due).
  gc_set_pending(engine, true);
}

void poll_request() { poll_request(rt()); }

void poll_before_wait() {
  if (rt().poll.before_wait) rt().poll.before_wait();
}

bool poll_now() {
  PollState& p = rt().poll;
  if (!p.requested.load(std::memory_order_relaxed)) return true;
  p.requested.store(false, std::memory_order_relaxed);
  return !p.hook || p.hook();
}
