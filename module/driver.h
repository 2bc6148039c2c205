// One run of a bytecode document.
#pragma once
#include <cstddef>
#include <cstdint>

#include "runtime/error.h"
#include "runtime/value.h"

enum RunResult {
  RUN_OK = 0,
  RUN_THROWN = 1,   // an uncaught throw, left in rt().exc.value
  RUN_FATAL = 2,    // a fatal condition the handler threw (runtime/error.h): see vm_last_fatal
  RUN_REFUSED = 3,  // the host's bind refused (vm_run_json_in): nothing ran
};

// Runs the document; returns a RunResult. After RUN_FATAL the engine is
// ready for the next run.
int vm_run_json(const char* text, const char* base_dir, int trace);
// Returns what the latest vm_run_json loaded and made (its code, names,
// scopes and objects) once its outcome has been taken: the thrown value and
// the throw sites are gone afterwards. The next
// vm_run_json does it first if the caller did not.
void vm_release_run();
// The condition behind the last RUN_FATAL.
const VeskFatal& vm_last_fatal();

struct Env;
struct RunContext;

// What a host sets up around a run besides the document.
struct RunSetup {
  const char* base_dir = ".";
  int trace = 0;
  int64_t budget = -1;      // instructions the run may execute; -1 for no limit
  size_t gc_threshold = 0;  // bytes between collections; 0 for the adaptive default
  // No later run can follow this one (a session that runs one program), so
  // no traced or unfused run can ask for the document's own code: only the
  // form this run executes is kept.
  bool one_run = false;
  // Called once the builtins are bound in the global scope; may bind more
  // names or replace builtins. False stops the run before it starts.
  bool (*bind)(Env* globals, void* data) = nullptr;
  void* data = nullptr;
};

// Runs with a context the caller keeps (for later calls into the program's
// functions); the top-level scope goes to *top_out when that is not null.
// Returns a RunResult.
int vm_run_json_in(const char* text, RunContext* ctx, const RunSetup& setup, Env** top_out);
// vm_run_json with everything else that setup holds (limits, collection
// threshold, bindings).
int vm_run_json_with(const char* text, const RunSetup& setup);
// For a host that calls into a program outside a run and caught a
// VeskFatal there: keeps it as the last condition and resets the machine.
void vm_note_fatal(const VeskFatal& fatal);
