// The state of one engine's runtime: everything its values, collector,
// names, thrown state and output reach. An engine (vm/engine.h) extends it
// with the interpreter's state; each thread has a current engine, set by
// whoever enters one (EngineScope) and read through rt().
//
// Nothing else in the runtime is mutable process-wide state; the few
// per-process records left are commented as such where they live.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/arena.h"
#include "runtime/error.h"
#include "runtime/gc_heap.h"
#include "runtime/output.h"
#include "runtime/poll.h"
#include "runtime/value.h"

// What the rest of the engine sets and reads of the collector.
struct GcControl {
  int permanent = 0;  // > 0 while allocations are permanent (PermanentScope)
  // A collection is due: enough was allocated since the last one, or a
  // request from outside (poll_request) wants the next safepoint. Cleared
  // by gc_collect. Other threads set it (an interrupt, a deadline): read and
  // written only through gc_pending and gc_set_pending.
  bool pending = false;
  // A host's cap on the collected heap, garbage included (0: none). A
  // large block that would take the heap past it is a fatal condition,
  // raised before any memory is asked for, and cap_exceeded tells that it
  // was this one.
  size_t cap = 0;
  bool cap_exceeded = false;
};

constexpr int32_t FREE_LISTS = 16;

struct Scopes {
  // Advances whenever a scope's table gains or loses a key or moves its
  // entries, and when a table scope is made, so that a binding found in
  // table scopes stays where it was found, and stays the nearest, for as
  // long as the epoch has not moved.
  uint64_t epoch = 1;
  // Released activations of fewer than FREE_LISTS slots wait here for
  // reuse, linked through parent, by slot count. A collection empties the
  // lists and frees the records.
  Env* free_activations[FREE_LISTS] = {};
};

struct InternSlot {
  const char* text;
  uint32_t hash;
  uint32_t space;
};

// Open addressing over the texts of every live load space; a lookup finds
// only those of the current one.
struct InternTable {
  InternSlot* slots = nullptr;
  uint32_t capacity = 0;  // power of two, or 0 before the first text
  uint32_t count = 0;
  uint32_t space = 1;  // id of the current load space (the shared one first)
};

// The installed handler and the condition being raised, kept in the
// engine's record: a condition raised for want of memory must not need any.
struct FatalState {
  FatalHandler handler;
  VeskFatal condition;
};

// Where the loader is in the document it reads (bytecode/loader.cpp).
struct LoadState {
  // Module file path stamped into its functions (null for the main
  // document); used for error locations.
  const char* source = nullptr;
  // Nested definitions and skipped values being read, bounded so that
  // reading never exhausts the native stack.
  int nesting = 0;
  // How the code loaded is fused (FuseMode, vm/compact.h): every
  // function gets its compacted code, its superinstructions on their
  // fallbacks under FUSE_FALLBACK.
  int32_t fuse = 0;
  // The document's own code is read only to be compacted, then given back
  // (jp_free_code): set for a run that runs its compacted code and after
  // which nothing can run the document's (RunSetup::one_run).
  bool transient_code = false;
};

// The random builtins' generator: the sequence of the C library's rand()
// for the same seed, kept per engine.
struct RandomState {
  bool seeded = false;
  random_data data = {};
  char table[128] = {};
};

struct Render;
struct RunContext;

// Work of long builtins since their last check (runtime/work.h).
struct WorkState {
  RunContext* ctx = nullptr;  // the running program's; its budget is charged
  uint32_t pending = 0;       // units done since the last check
};

struct RuntimeState {
  RuntimeState();
  ~RuntimeState();
  RuntimeState(const RuntimeState&) = delete;
  RuntimeState& operator=(const RuntimeState&) = delete;

  GcControl gc;
  heap::GcHeap heap;
  ThrowState exc;
  FatalState fatal;
  PollState poll;
  OutputRoute output = {nullptr};
  Scopes scopes;
  LoadSpaces spaces;
  InternTable interned;
  Render* render = nullptr;  // display's work records, made on first use
  LoadState load;
  std::vector<std::string> args;  // what proc.args() gives
  RandomState random;
  WorkState work;
};

// The current engine of this thread. Initial-exec: one load off the thread
// pointer, also inside the extension module; constinit: no initialisation
// check at each use.
extern thread_local constinit RuntimeState* t_runtime __attribute__((tls_model("initial-exec")));

inline RuntimeState& rt() { return *t_runtime; }

inline bool gc_pending(const RuntimeState& r) { return __atomic_load_n(&r.gc.pending, __ATOMIC_RELAXED); }
inline bool gc_pending() { return gc_pending(rt()); }
inline void gc_set_pending(RuntimeState& r, bool on) { __atomic_store_n(&r.gc.pending, on, __ATOMIC_RELAXED); }
