// The slow path of a safepoint: requests from outside, the collection, and
// the heap limit checked after it.
#include "runtime/poll.h"

#include <cstdio>

#include "runtime/error.h"
#include "runtime/gc.h"
#include "runtime/state.h"
#include "vm/engine.h"
#include "vm/frame.h"
#include "vm/vm.h"

// The pending flag also stands for requests from outside (a deadline, the
// release tick every few milliseconds), which must not cost a collection
// each.
void vm_collect_if_due() {
  if (gc_due()) vm_collect();
  else gc_set_pending(rt(), false);
}

bool vm_safepoint() {
  if (!poll_now()) return false;
  vm_collect_if_due();
  // An allocation served from the reserve raised "Out of memory" where its
  // caller does not look; the throw is taken here.
  if (rt().exc.thrown) return false;
  size_t live = gc_live_bytes() + vm_machine_bytes();
  if (engine().host.heap_limit && live > engine().host.heap_limit) {
    char message[128];
    snprintf(message, sizeof message, "Memory limit exceeded (%zu bytes live, limit %zu)", live,
             engine().host.heap_limit);
    vesk_stop(STOP_MEMORY, message);
    return false;
  }
  return true;
}
