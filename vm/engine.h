// One engine: the runtime's state (runtime/state.h) and the interpreter's.
// Each Vesk object of the host owns one; code, values and caches of one
// engine never reach another. The engine a thread runs is set by
// EngineScope on every entry from the host.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/arena.h"
#include "runtime/error.h"
#include "runtime/object.h"
#include "runtime/state.h"
#include "vm/finally.h"
#include "vm/vm.h"

struct Class;
struct Frame;
struct TryHandler;

constexpr uint32_t METHOD_CACHE_SIZE = 256;

struct MethodCacheEntry {
  Class* cls;        // the class the lookup started from, which defines or inherits the method
  const char* name;  // the name string of the lookup, compared by identity
  Value* method;     // inside cls->methods, which never changes after MAKE_CLASS
};

struct VmState {
  Value* stack;
  int32_t stack_cap;
  int32_t stack_top;  // operand height published before native code runs
  Frame* frames;
  int32_t frame_count;
  int32_t frame_cap;
  TryHandler* tries;
  int32_t try_top;
  int32_t try_cap;
  int32_t import_depth;
  int32_t native_depth;  // nested vm_run_frame activations
};

// What the latest vm_run_json loaded and made (module/driver.cpp), and the
// fatal condition the latest run ended with.
struct LatestRun {
  LoadSpace space;
  RunContext ctx = {};
  Env* top = nullptr;
  VeskFatal fatal = {};
};

struct Engine : RuntimeState {
  Engine();
  ~Engine();

  VmState vm = {};
  VmHost host = {nullptr, 0, nullptr, nullptr};
  std::vector<ThrowSite> sites;  // of the throw in flight
  FinallyState finally;          // throws finally blocks took (vm/finally.h)
  MethodCacheEntry method_cache[METHOD_CACHE_SIZE] = {};
  uint64_t class_ids = 0;
  LatestRun latest;
  std::string package_root;  // see vm_set_host_package_root
  // The host's own record of this engine (module/), or null.
  void* embedder = nullptr;
};

// The current engine: every thread that runs code has one (EngineScope).
inline Engine& engine() { return static_cast<Engine&>(rt()); }

// Makes engine current on this thread for the scope's length.
struct EngineScope {
  explicit EngineScope(Engine* e) : previous(t_runtime) { t_runtime = e; }
  ~EngineScope() { t_runtime = previous; }
  EngineScope(const EngineScope&) = delete;
  EngineScope& operator=(const EngineScope&) = delete;
  RuntimeState* previous;
};
