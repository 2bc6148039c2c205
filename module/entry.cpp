// Entering the engine from Python: Ctrl-C and the wall-time limit reach the
// running program through the poll, output goes to the host's sinks, and
// the way a run ended becomes a Python exception.
#include <cerrno>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <pthread.h>
#include <stdio_ext.h>
#include <thread>

#include "module/host.h"
#include "runtime/display.h"
#include "runtime/error.h"
#include "runtime/gc.h"
#include "runtime/output.h"
#include "runtime/poll.h"
#include "vm/vm.h"

HostErrors g_errors = {};

namespace {

// Entries nest (a host function may run Vesk code again); only the
// outermost one sets up and restores the engine's host state.
struct OpenEntries {
  int depth = 0;           // open entries
  int host_calls = 0;      // host functions being called
  unsigned long thread = 0;  // the thread of the outermost entry
  FatalHandler saved_handler = nullptr;  // to put back when it ends; null if it installed none
};
OpenEntries g_entry;

// How a run ended beyond the engine's own throw, kept for the entry to
// raise: the first Python exception that ended it, and a fatal condition
// met below a host function, thrown again once control is back in the
// engine.
struct RunEnding {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  bool has_fatal = false;
  VeskFatal fatal;
};
RunEnding g_ending;

// ---- Ctrl-C and wall time ----

// The flags are set by the SIGINT handler and by the watchdog's thread,
// and taken by host_poll; the outermost entry clears them.
struct Interrupts {
  volatile sig_atomic_t interrupted = 0;
  volatile sig_atomic_t deadline_passed = 0;
  double time_limit = 0;  // the open entry's, in seconds; 0: none
  struct sigaction python_sigint = {};  // the handler ours runs after its own work
};
Interrupts g_interrupts;

void on_sigint(int sig, siginfo_t* info, void* context) {
  g_interrupts.interrupted = 1;
  poll_request();
  if (g_interrupts.python_sigint.sa_flags & SA_SIGINFO) g_interrupts.python_sigint.sa_sigaction(sig, info, context);
  else if (g_interrupts.python_sigint.sa_handler != SIG_DFL && g_interrupts.python_sigint.sa_handler != SIG_IGN)
    g_interrupts.python_sigint.sa_handler(sig);
}

// Python's own handler only notes the signal for its eval loop, which does
// not run during a program; ours also asks the engine to poll, and then
// runs Python's. Left in place between runs; it is put back if Python has
// replaced it, and not put in when SIGINT is ignored or has no handler.
void ensure_sigint_handler() {
  struct sigaction current;
  if (sigaction(SIGINT, nullptr, &current) != 0) return;
  bool ours = (current.sa_flags & SA_SIGINFO) && current.sa_sigaction == on_sigint;
  if (ours) return;
  if (!(current.sa_flags & SA_SIGINFO) && (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN)) return;
  g_interrupts.python_sigint = current;
  struct sigaction mine = current;
  mine.sa_flags = (current.sa_flags | SA_SIGINFO) & ~SA_RESETHAND;
  mine.sa_sigaction = on_sigint;
  sigaction(SIGINT, &mine, nullptr);
}

// One thread serves every time limit of the process: an entry arms it with
// its deadline and disarms it when it ends, so a call from Python with a
// limit costs a clock read, not a thread.
class Watchdog {
 public:
  void arm(double seconds) {
    if (!started_) {
      started_ = true;
      std::thread([this] { loop(); }).detach();
    }
    int64_t d = now_ns() + (int64_t)(seconds * 1e9);
    deadline_.store(d);
    if (d < waiting_until_.load()) {
      std::lock_guard<std::mutex> held(lock_);
      wake_.notify_one();
    }
  }

  // The thread wakes at the deadline it waited for, finds none, and waits on.
  void disarm() { deadline_.store(0); }

  // In the child of a fork there is no thread, and the lock may have been
  // copied held.
  void after_fork_in_child() {
    new (&lock_) std::mutex();
    new (&wake_) std::condition_variable();
    started_ = false;
    waiting_until_.store(INT64_MAX);
  }

 private:
  static int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  void loop() {
    std::unique_lock<std::mutex> held(lock_);
    for (;;) {
      int64_t d = deadline_.load();
      if (d == 0) {
        waiting_until_.store(INT64_MAX);
        wake_.wait(held);
        continue;
      }
      if (now_ns() >= d) {
        // Only for the entry that armed it: one that ended has disarmed it.
        if (deadline_.compare_exchange_strong(d, 0)) {
          g_interrupts.deadline_passed = 1;
          poll_request();
        }
        continue;
      }
      waiting_until_.store(d);
      wake_.wait_until(held, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(d)));
    }
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::atomic<int64_t> deadline_{0};  // steady-clock nanoseconds; 0 when disarmed
  std::atomic<int64_t> waiting_until_{INT64_MAX};
  bool started_ = false;
};

// Never destroyed: its thread runs until the process ends.
Watchdog* watchdog() {
  static Watchdog* dog = [] {
    Watchdog* w = new Watchdog();
    pthread_atfork(nullptr, nullptr, [] { watchdog()->after_fork_in_child(); });
    return w;
  }();
  return dog;
}

bool host_poll() {
  if (g_interrupts.interrupted) {
    g_interrupts.interrupted = 0;
    if (PyErr_CheckSignals() < 0) {
      stash_python_error();
      vesk_stop(STOP_INTERRUPT, "Interrupted");
      return false;
    }
  }
  if (g_interrupts.deadline_passed) {
    char message[96];
    snprintf(message, sizeof message, "Time limit exceeded (%g seconds)", g_interrupts.time_limit);
    vesk_stop(STOP_TIMEOUT, message);
    return false;
  }
  return true;
}

// ---- output ----

struct HostSink : OutputSink {
  PyObject* out = nullptr;  // callables; null: the C stream
  PyObject* err = nullptr;
};

struct HostOutput {
  HostSink sink;
  OutputSink* saved = nullptr;  // the sink the outermost entry found, put back when it ends
  // Set after a host function ran while the program's output goes to the
  // C streams: Python's streams are flushed before the program writes again.
  bool python_wrote = false;
};
HostOutput g_host_output;

void sink_write(OutputSink* self, int stream, const char* text, size_t len) {
  HostSink* s = (HostSink*)self;
  PyObject* target = stream == OUT_STDERR ? s->err : s->out;
  if (!target) {
    if (g_host_output.python_wrote) {
      g_host_output.python_wrote = false;
      flush_python_streams();
    }
    fwrite(text, 1, len, stream == OUT_STDERR ? stderr : stdout);
    return;
  }
  if (g_throw.stop) return;
  PyObject* str = PyUnicode_DecodeUTF8(text, (Py_ssize_t)len, "replace");
  PyObject* r = str ? PyObject_CallOneArg(target, str) : nullptr;
  Py_XDECREF(str);
  if (r) {
    Py_DECREF(r);
    return;
  }
  // The host's own sink failed: that ends the run with its exception.
  stash_python_error();
  vesk_stop(STOP_INTERRUPT, "Output sink raised");
}

}  // namespace

void stash_python_error() {
  if (g_ending.type) {  // the first one is kept
    PyErr_Clear();
    return;
  }
  PyErr_Fetch(&g_ending.type, &g_ending.value, &g_ending.tb);
}

bool engine_busy() { return g_entry.depth > 0; }
// Only from the entry's own thread: another thread may get the interpreter
// lock while a host function waits, but not the engine.
bool engine_in_host_call() { return g_entry.host_calls > 0 && PyThread_get_thread_ident() == g_entry.thread; }

EngineEntry::EngineEntry(const EntryOptions& o) : nested(g_entry.depth > 0) {
  g_entry.depth++;
  if (nested) return;
  g_entry.thread = PyThread_get_thread_ident();
  g_throw.thrown = 0;
  g_throw.stop = STOP_NONE;
  g_interrupts.interrupted = 0;
  g_interrupts.deadline_passed = 0;
  g_ending.has_fatal = false;
  Py_CLEAR(g_ending.type);  // left by an entry that ended another way
  Py_CLEAR(g_ending.value);
  Py_CLEAR(g_ending.tb);
  if (o.check_signals) ensure_sigint_handler();
  g_poll.hook = host_poll;
  g_entry.saved_handler = o.catch_fatal ? vesk_set_fatal_handler(vesk_fatal_throw) : nullptr;
  g_vm_host.heap_limit = o.memory_limit;
  // Collections come every eighth of the limit, so a heap of live data
  // under the limit stays under twice it: a block beyond that is refused.
  g_gc.cap = o.memory_limit * 2;
  g_gc.cap_exceeded = false;
  g_interrupts.time_limit = o.time_limit;
  if (o.time_limit > 0) watchdog()->arm(o.time_limit);
  g_host_output.saved = g_output.sink;
  if (o.out || o.err) {
    g_host_output.sink.write = sink_write;
    g_host_output.sink.out = o.out;
    g_host_output.sink.err = o.err;
    g_output.sink = &g_host_output.sink;
  }
}

EngineEntry::~EngineEntry() {
  g_entry.depth--;
  if (nested) return;
  if (g_interrupts.time_limit > 0) watchdog()->disarm();
  g_output.sink = g_host_output.saved;
  g_host_output.sink.out = g_host_output.sink.err = nullptr;
  if (g_entry.saved_handler) vesk_set_fatal_handler(g_entry.saved_handler);
  g_entry.saved_handler = nullptr;
  g_vm_host.heap_limit = 0;
  g_gc.cap = 0;
  g_poll.hook = nullptr;
  g_host_output.python_wrote = false;
  if (__fpending(stdout)) fflush(stdout);
}

// ---- host function calls ----

// What the program wrote to the C streams so far comes before what the
// host writes, and what the host wrote to Python's streams before what the
// program writes next.
HostCall::HostCall() {
  g_entry.host_calls++;
  if (g_host_output.sink.out) return;
  if (__fpending(stdout)) fflush(stdout);
}

HostCall::~HostCall() {
  g_entry.host_calls--;
  if (g_host_output.sink.out) return;
  g_host_output.python_wrote = true;
  g_host_output.sink.write = sink_write;
  g_output.sink = &g_host_output.sink;
}

// ---- how a run ended ----

namespace {

PyObject* make_error(PyObject* type, const char* message) {
  PyObject* text = PyUnicode_DecodeUTF8(message, (Py_ssize_t)strlen(message), "replace");
  if (!text) return nullptr;
  PyObject* exc = PyObject_CallOneArg(type, text);
  Py_DECREF(text);
  return exc;
}

PyObject* raise_object(PyObject* exc) {
  if (!exc) return nullptr;
  PyErr_SetObject((PyObject*)Py_TYPE(exc), exc);
  Py_DECREF(exc);
  return nullptr;
}

PyObject* raise_stop() {
  if (g_ending.type) {
    PyErr_Restore(g_ending.type, g_ending.value, g_ending.tb);
    g_ending.type = g_ending.value = g_ending.tb = nullptr;
    return nullptr;
  }
  switch (g_throw.stop) {
    case STOP_TIMEOUT: return raise_object(make_error(g_errors.timeout, g_throw.message));
    case STOP_INSTRUCTIONS: return raise_object(make_error(g_errors.instruction_limit, g_throw.message));
    case STOP_MEMORY: return raise_object(make_error(g_errors.memory_limit, g_throw.message));
    default: return raise_object(make_error(g_errors.fatal, g_throw.message));
  }
}

}  // namespace

PyObject* raise_for_throw(PyObject* session, bool plain_runtime_error) {
  if (g_throw.stop != STOP_NONE || g_ending.type) {
    PyObject* r = raise_stop();
    g_throw.stop = STOP_NONE;
    return r;
  }
  PyObject* exc = uncaught_exception(plain_runtime_error ? PyExc_RuntimeError : g_errors.error);
  if (!exc) return nullptr;
  if (session) {
    PyObject* value = to_python(g_throw.value, session);
    if (value) {
      PyObject_SetAttrString(exc, "value", value);
      Py_DECREF(value);
    }
    PyErr_Clear();
  }
  return raise_object(exc);
}

PyObject* raise_fatal(const VeskFatal& fatal) {
  if (__fpending(stdout)) fflush(stdout);
  if (fatal.kind == FATAL_EXIT) {
    PyObject* code = PyLong_FromLong(fatal.status);
    if (!code) return nullptr;
    PyObject* exc = PyObject_CallOneArg(g_errors.exit, code);
    Py_DECREF(code);
    return raise_object(exc);
  }
  PyObject* text = PyUnicode_DecodeUTF8(fatal.message, (Py_ssize_t)fatal.length, "replace");
  if (!text) return nullptr;
  PyObject* type = g_gc.cap_exceeded ? g_errors.memory_limit : g_errors.fatal;
  PyObject* exc = PyObject_CallOneArg(type, text);
  Py_DECREF(text);
  return raise_object(exc);
}

void keep_pending_fatal(const VeskFatal& fatal) {
  if (g_ending.has_fatal) return;
  g_ending.fatal = fatal;
  g_ending.has_fatal = true;
}

void rethrow_pending_fatal() {
  if (!g_ending.has_fatal) return;
  g_ending.has_fatal = false;
  PyErr_Clear();
  throw VeskFatal(g_ending.fatal);
}

bool host_errors_init(PyObject* module) {
  struct ErrorType {
    PyObject** slot;
    const char* name;
    PyObject* base;
    const char* doc;
  };
  g_errors.limit = nullptr;
  ErrorType types[] = {
      {&g_errors.error, "_zorv.VeskError", PyExc_RuntimeError,
       "An uncaught throw; .value is the thrown value converted to Python."},
      {&g_errors.fatal, "_zorv.VeskFatalError", PyExc_RuntimeError,
       "A condition the standalone engine ends the process for; the engine stays usable."},
      {&g_errors.exit, "_zorv.VeskExit", PyExc_SystemExit, "The program asked to exit; .code is the status."},
      {&g_errors.limit, "_zorv.VeskLimitError", PyExc_RuntimeError, "A run was ended by one of its limits."},
  };
  for (ErrorType& s : types) {
    *s.slot = PyErr_NewExceptionWithDoc(s.name, s.doc, s.base, nullptr);
    if (!*s.slot) return false;
  }
  g_errors.timeout = PyErr_NewExceptionWithDoc("_zorv.VeskTimeout", "The wall-time limit passed.", g_errors.limit, nullptr);
  g_errors.instruction_limit = PyErr_NewExceptionWithDoc("_zorv.VeskInstructionLimit",
                                                         "The instruction budget ran out.", g_errors.limit, nullptr);
  PyObject* bases = PyTuple_Pack(2, g_errors.limit, PyExc_MemoryError);
  if (!bases) return false;
  g_errors.memory_limit = PyErr_NewExceptionWithDoc("_zorv.VeskMemoryLimit",
                                                    "The engine's heap stayed above its limit.", bases, nullptr);
  Py_DECREF(bases);
  if (!g_errors.timeout || !g_errors.instruction_limit || !g_errors.memory_limit) return false;
  PyObject* all[] = {g_errors.error, g_errors.fatal, g_errors.exit, g_errors.limit,
                     g_errors.timeout, g_errors.instruction_limit, g_errors.memory_limit};
  for (PyObject* t : all) {
    const char* dot = strrchr(((PyTypeObject*)t)->tp_name, '.');
    const char* name = dot ? dot + 1 : ((PyTypeObject*)t)->tp_name;
    if (PyModule_AddObjectRef(module, name, t) < 0) return false;
  }
  return true;
}
