// What the parts of the Python module share: the exception types, the
// entry into the engine that every run and every call from Python goes
// through, and the conversion of values between Python and the engine.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "runtime/arena.h"
#include "runtime/error.h"
#include "runtime/object.h"
#include "runtime/value.h"

// The exception types of the module; created at module init.
struct HostErrors {
  PyObject* error;              // VeskError(RuntimeError): an uncaught throw
  PyObject* fatal;              // VeskFatalError(RuntimeError)
  PyObject* exit;               // VeskExit(SystemExit)
  PyObject* limit;              // VeskLimitError(RuntimeError)
  PyObject* timeout;            // VeskTimeout(VeskLimitError)
  PyObject* instruction_limit;  // VeskInstructionLimit(VeskLimitError)
  PyObject* memory_limit;       // VeskMemoryLimit(VeskLimitError, MemoryError)
};
extern HostErrors g_errors;
bool host_errors_init(PyObject* module);

// Limits and output of one entry into the engine.
struct EntryOptions {
  double time_limit = 0;          // seconds; 0 for none
  int64_t instruction_limit = -1;  // -1 for none
  size_t memory_limit = 0;        // bytes of live heap; 0 for none
  PyObject* out = nullptr;        // callables receiving output text, or null for the C streams
  PyObject* err = nullptr;
  // Fatal conditions and a program's exit raise VeskFatalError and VeskExit
  // instead of ending the process.
  bool catch_fatal = false;
  bool check_signals = true;      // make sure Ctrl-C reaches the engine (a system call)
};

// The engine is entered once at a time from Python: a run, or a call of a
// program's function from Python. Host functions called by the program may
// enter again (nested); that shares the outer entry's limits and output.
struct EngineEntry {
  explicit EngineEntry(const EntryOptions& options);
  ~EngineEntry();
  EngineEntry(const EngineEntry&) = delete;
  EngineEntry& operator=(const EngineEntry&) = delete;
  bool nested;
};

// Around the call of a host function by the program.
struct HostCall {
  HostCall();
  ~HostCall();
  HostCall(const HostCall&) = delete;
  HostCall& operator=(const HostCall&) = delete;
};

// True while an entry is open (a second top-level one is refused).
bool engine_busy();
// True while the engine is calling a host function (a nested entry is allowed).
bool engine_in_host_call();

// After a run or call that ended with g_throw.thrown: sets the Python exception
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
ProgramSpace* session_space(PyObject* session);

// Handles: Python objects that keep one engine value alive.
extern PyTypeObject HandleType;
bool handle_types_ready();
bool handle_check(PyObject* obj);
Value handle_value(PyObject* obj);
PyObject* handle_new(Value v, PyObject* session);
void mark_handles();

// Sessions.
extern PyTypeObject SessionType;
bool session_type_ready();
RunContext* session_context(PyObject* session);
void mark_sessions();
// Calls a program's function from Python with converted arguments.
PyObject* session_call_value(PyObject* session, Value callee, PyObject* const* args, Py_ssize_t nargs);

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
