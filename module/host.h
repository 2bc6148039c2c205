// What the parts of the Python module share: the exception types, the
// entry into the engine that every run and every call from Python goes
// through, and the conversion of values between Python and the engine.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/arena.h"
#include "runtime/error.h"
#include "runtime/object.h"
#include "runtime/output.h"
#include "runtime/value.h"
#include "vm/engine.h"

// The exception types of the module; created at module init.
struct HostErrors {
  PyObject* error;              // VeskError(RuntimeError): an uncaught throw
  PyObject* fatal;              // VeskFatalError(RuntimeError)
  PyObject* exit;               // VeskExit(SystemExit)
  PyObject* limit;              // VeskLimitError(RuntimeError)
  PyObject* timeout;            // VeskTimeout(VeskLimitError)
  PyObject* instruction_limit;  // VeskInstructionLimit(VeskLimitError)
  PyObject* memory_limit;       // VeskMemoryLimit(VeskLimitError, MemoryError)
  PyObject* interrupted;        // VeskInterrupted(VeskError): interrupt() from the host
};
extern HostErrors g_errors;
bool host_errors_init(PyObject* module);

struct HandleObject;
struct ProgramSpace;
struct HostState;

// After the engine took the interpreter lock back (or first kept it): a
// tick one switch interval on lets it go again.
void arm_release_tick_now(HostState& host);
// The same at the start of an outermost entry, sooner: threads that wait
// for the lock to start their own engines wait less than a switch interval.
void arm_entry_tick(HostState& host);

// How a run ended beyond the engine's own throw, kept for the entry to
// raise: the first Python exception that ended it, and a fatal condition
// met below a host function, thrown again once control is back in the
// engine.
struct RunEnding {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  bool has_fatal = false;
  VeskFatal fatal = {};
};

// Output routed to the host's callables (null: the C stream).
struct HostSink : OutputSink {
  PyObject* out = nullptr;
  PyObject* err = nullptr;
};

struct HostOutput {
  HostSink sink;
  OutputSink* saved = nullptr;  // the sink the outermost entry found, put back when it ends
  // Set after a host function ran while the program's output goes to the
  // C streams: Python's streams are flushed before the program writes again.
  bool python_wrote = false;
};

// The host's import callback (install_import_callback) and what it raised.
struct ImportHook {
  // The callable behind the engine's import hook; the caller's argument
  // keeps it alive.
  PyObject* callable = nullptr;
  // The exception it raised on its latest call: the cause of the "Cannot
  // find module" throw if that leaves the run.
  PyObject* error = nullptr;
  // A KeyboardInterrupt or SystemExit from it, raised again by run.
  PyObject* stop = nullptr;
};

// The host's side of one engine (Engine::embedder): a Session's, or that
// of one _zorv.run. Everything here is touched with the interpreter lock
// held, or by the engine's own thread, but for what says otherwise.
struct HostState {
  explicit HostState(PyObject* owner);
  ~HostState();
  HostState(const HostState&) = delete;
  HostState& operator=(const HostState&) = delete;

  // Puts back the thread's engine once the engine below is gone: the
  // destructor makes it current for its own end and for the engine's.
  struct RestoreCurrent {
    RuntimeState* previous = nullptr;
    ~RestoreCurrent() { t_runtime = previous; }
  } restore_current;
  Engine engine;
  // The owner (borrowed: it owns this), or null for _zorv.run. A session's
  // engine raises fatal conditions and a program's exit as VeskFatalError
  // and VeskExit instead of ending the process, and runs without the
  // interpreter lock; _zorv.run's ends the process and keeps the lock.
  PyObject* session;

  // Entries nest (a host function may run code of this engine again); only
  // the outermost one sets up and restores the engine's host state.
  int depth = 0;
  int host_calls = 0;    // host functions being called
  uintptr_t thread = 0;  // of the outermost entry (this_thread)
  // The interpreter lock while code runs (see PythonLock). An entry that
  // may run without it keeps it at first for a tenth of a switch interval,
  // and after each call into Python for one: a tick then lets it go at the
  // next safepoint, or a builtin that is about to wait lets it go at once.
  // So calls across the boundary cost no lock traffic, and other threads
  // wait no longer than Python's own switch interval.
  PyThreadState* released = nullptr;  // the entry's thread state while the lock is let go
  bool may_release = false;           // the outermost entry runs without the lock
  int in_python = 0;                  // PythonLock scopes open
  std::atomic<bool> tick_armed{false};
  std::atomic<bool> release_due{false};

  // One run or call at a time: others wait (EngineLock). Taken and given
  // back only under the interpreter lock, which orders them; a thread that
  // finds it taken waits on woken without the interpreter lock.
  uintptr_t owner = 0;  // the thread that holds it (this_thread), or 0
  int waiting = 0;
  std::mutex wait_lock;
  std::condition_variable woken;
  bool try_own(uintptr_t me) {
    if (owner) return false;
    owner = me;
    return true;
  }
  void wait_to_own(uintptr_t me);
  void disown() {
    owner = 0;
    if (waiting) wake_waiting();
  }
  void wake_waiting();

  // Requests from other threads: Ctrl-C (only for an entry on the main
  // thread), a passed deadline, interrupt(). Cleared by the outermost entry.
  std::atomic<bool> interrupted{false};
  std::atomic<bool> deadline_passed{false};
  std::atomic<bool> cancelled{false};
  double time_limit = 0;  // the open entry's, in seconds; 0: none

  RunEnding ending;
  HostOutput output;
  ImportHook import_hook;

  // Handles and the code their values point into: a handle may be dropped
  // by any thread holding the interpreter lock while the engine runs
  // elsewhere, so these are guarded by their own lock.
  std::mutex handles_lock;
  HandleObject* handles = nullptr;
  std::vector<ProgramSpace*> unreferenced;    // spaces whose last reference went
  std::atomic<bool> has_unreferenced{false};  // unreferenced is not empty
};

inline HostState& host_state() { return *(HostState*)engine().embedder; }

inline void arm_release_tick(HostState& host) {
  if (host.may_release && !host.tick_armed.load(std::memory_order_relaxed)) arm_release_tick_now(host);
}

// This thread, as a number no other live thread has: the address of its
// own current-engine pointer (cheaper than asking the thread library).
inline uintptr_t this_thread() { return (uintptr_t)&t_runtime; }

// Holds the interpreter lock for its length while code of the current
// engine runs; takes it back where the engine had let it go, and keeps it
// afterwards until the next tick (arm_release_tick).
struct PythonLock {
  PythonLock() : host(host_state()) {
    host.in_python++;
    if (PyThreadState* state = host.released) {
      host.released = nullptr;
      PyEval_RestoreThread(state);
      arm_release_tick(host);
    }
  }
  ~PythonLock() { host.in_python--; }
  PythonLock(const PythonLock&) = delete;
  PythonLock& operator=(const PythonLock&) = delete;
  HostState& host;
};

// Makes the host's engine current and takes its lock for one run or call
// from Python: a second thread waits (without the interpreter lock); the
// thread that holds it may enter again only from a host function. False
// (with RuntimeError set) for a nested entry that is not allowed.
struct EngineLock {
  // Inline: taking a free lock is the common case of every call from Python.
  explicit EngineLock(HostState* h) : host(h), scope(&h->engine) {
    uintptr_t me = this_thread();
    if (__builtin_expect(h->try_own(me), 1)) ok = took = true;
    else enter_taken(me);
  }
  ~EngineLock() {
    if (took) host->disown();
  }
  EngineLock(const EngineLock&) = delete;
  EngineLock& operator=(const EngineLock&) = delete;
  bool held() const { return ok; }
  HostState* host;
  EngineScope scope;
  bool ok = false;
  bool took = false;  // false for a nested entry of the same thread

 private:
  void enter_taken(uintptr_t me);  // held by this thread (nested) or another (wait)
};

// Limits and output of one entry into the engine.
struct EntryOptions {
  double time_limit = 0;           // seconds; 0 for none
  int64_t instruction_limit = -1;  // -1 for none
  size_t memory_limit = 0;         // bytes of live heap; 0 for none
  PyObject* out = nullptr;         // callables receiving output text, or null for the C streams
  PyObject* err = nullptr;
  bool check_signals = true;  // make sure Ctrl-C reaches the engine (a system call)
};

// Entering the current engine from Python (under its EngineLock): a run, or
// a call of a program's function. Host functions called by the program may
// enter again (nested); that shares the outer entry's limits and output.
struct EngineEntry {
  EngineEntry(HostState& host, const EntryOptions& options);
  explicit EngineEntry(const EntryOptions& options) : EngineEntry(host_state(), options) {}
  ~EngineEntry();
  EngineEntry(const EngineEntry&) = delete;
  EngineEntry& operator=(const EngineEntry&) = delete;
  HostState& host;
  bool nested;
  HostState* previous_target = nullptr;  // of Ctrl-C, put back when it ends
};

// Records the thread that loaded the module, where Python takes Ctrl-C.
void note_main_thread();
// Ends the run or call in progress on the host's engine, if any, with
// VeskInterrupted; from any thread.
void interrupt_engine(HostState* host);

// Around the call of a host function by the program.
struct HostCall {
  HostCall();
  ~HostCall();
  HostCall(const HostCall&) = delete;
  HostCall& operator=(const HostCall&) = delete;
};

// True while an entry into the current engine is open.
inline bool engine_busy() { return host_state().depth > 0; }
// Releases the interpreter lock for the outermost entry's run of code, and
// takes it back (between them the engine runs; see PythonLock).
void release_python();
void reacquire_python();
// The same for the outermost entry of a session's engine.
inline void release_python(HostState& h) {
  h.may_release = true;
  if (!h.tick_armed.load(std::memory_order_relaxed)) arm_entry_tick(h);
}
void take_python_back(HostState& h);
inline void reacquire_python(HostState& h) {
  h.may_release = false;
  if (h.released) take_python_back(h);
}
// Lets the interpreter lock go now if the engine keeps it and may run
// without it (before a wait).
void release_python_now();

// After a run or call that ended with rt().exc.thrown: sets the Python exception
// that reports it and returns null. `session` is used to convert a thrown
// value and may be null (then only the message is reported).
PyObject* raise_for_throw(PyObject* session, bool plain_runtime_error);
// Keeps the current Python exception to be raised when the run has ended.
void stash_python_error();
// After RUN_FATAL (or a VeskFatal caught around a call): sets VeskExit or
// VeskFatalError and returns null.
PyObject* raise_fatal(const VeskFatal& fatal);
// A fatal condition inside a program's function called by a host function:
// kept while Python unwinds to the host function's caller in the engine,
// which throws it on (rethrow_pending_fatal) to end the outer run.
void keep_pending_fatal(const VeskFatal& fatal);
void rethrow_pending_fatal();

// Conversions. A failed conversion sets a Python TypeError naming `where`
// (a key path) and returns false / null.
bool to_vesk(PyObject* obj, Value* out, PyObject* where);
// The quick path for None, bool, int, float and str; false (and no error)
// for anything else, which then goes through to_vesk.
bool to_vesk_scalar(PyObject* obj, Value* out);
// Vesk values to Python; functions, classes, instances and other reference
// values become handles bound to the session.
PyObject* to_python(Value v, PyObject* session);

// What a conversion of a run's bindings may make: bytes (an estimate of the
// Python objects' sizes, counted in used across conversions) and seconds
// per conversion; 0 for no limit.
struct ConversionLimits {
  size_t memory;
  double seconds;
  size_t used;
};
// Vesk to Python for values of any depth, iteratively. memo (a dict) maps
// engine addresses to the objects made of them, so what two conversions
// with one memo meet twice is one Python object; it is valid while no
// program code runs. Raises VeskMemoryLimit or VeskTimeout past the limits,
// and clears the memo after a failure.
PyObject* to_python_shared(Value v, PyObject* session, PyObject* memo, ConversionLimits* limits);

// The code a session's run loaded (its documents and modules), kept while
// the session runs that program or a handle made from it is alive: values
// point into their code (names, string constants, function bodies).
struct ProgramSpace;
ProgramSpace* space_new();
void space_ref(ProgramSpace* space);
// The last reference frees the code once no entry is open (at once, or at
// the next release_spaces()).
void space_unref(ProgramSpace* space);
LoadSpace* space_load_space(ProgramSpace* space);
void release_spaces();
// The same, when there is anything to release: the common case inline.
inline void release_spaces_if_any(HostState& host) {
  if (host.has_unreferenced.load(std::memory_order_relaxed)) release_spaces();
}
ProgramSpace* session_space(PyObject* session);

// Handles: Python objects that keep one engine value alive.
extern PyTypeObject HandleType;
bool handle_types_ready();
bool handle_check(PyObject* obj);
Value handle_value(PyObject* obj);
// True when the handle came from session; else false, with a TypeError
// naming where set unless where is null.
bool handle_of(PyObject* obj, PyObject* session, const char* where);
PyObject* handle_new(Value v, PyObject* session);
void mark_handles();

// Sessions.
extern PyTypeObject SessionType;
bool session_type_ready();
RunContext* session_context(PyObject* session);
void mark_sessions();
// Calls a program's function from Python with converted arguments.
PyObject* session_call_value(PyObject* session, const Value& callee, PyObject* const* args, Py_ssize_t nargs);

// The folder of the host package (see vm_set_host_package_root), and the
// arguments _zorv.set_args gave.
std::string host_package_root();
const std::vector<std::string>& host_args();

// The import bridge of zorv_module.cpp, installed for a run.
void install_import_callback(PyObject* import_cb);
// Sets the KeyboardInterrupt or SystemExit the import callback raised during
// the run, if any; true then.
bool restore_callback_stop();
void flush_python_streams();
void attach_location(PyObject* exc);
// A new exception of type for the uncaught throw: "[Uncaught throw] <the
// thrown value>" with its location attached; null with an error set.
PyObject* uncaught_exception(PyObject* type);
// The bytes of a document given as str or bytes; false with TypeError set.
bool document_text(PyObject* json, const char** data, Py_ssize_t* len);
