// Entering the engine from Python: Ctrl-C and the wall-time limit reach the
// running program through the poll, output goes to the host's sinks, and
// the way a run ended becomes a Python exception.
#include <pthread.h>
#include <stdio_ext.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "module/host.h"
#include "runtime/display.h"
#include "runtime/error.h"
#include "runtime/gc.h"
#include "runtime/output.h"
#include "runtime/poll.h"
#include "runtime/state.h"
#include "vm/engine.h"
#include "vm/vm.h"

// The exception types: made once at module init, never changed after.
HostErrors g_errors = {};

namespace {

// ---- Ctrl-C and wall time ----

// Per process: the SIGINT handler and the one engine it reaches, that of
// the innermost entry on the main thread (Python takes Ctrl-C there only).
// The target stays set once that entry ends (so that a call from Python
// costs no exchange here); an idle engine that is poked only collects at
// its next safepoint, since every entry clears the flags. The handler
// announces itself in `handlers`, so that an engine that stops being the
// target can wait for a handler that may still be reaching it.
struct SignalTarget {
  std::atomic<HostState*> host{nullptr};
  std::atomic<int> handlers{0};
  struct sigaction python_sigint = {};  // the handler ours runs after its own work
  uintptr_t main_thread = 0;            // this_thread of the thread that loaded the module
};
SignalTarget g_signal;

void on_sigint(int sig, siginfo_t* info, void* context) {
  g_signal.handlers.fetch_add(1);
  if (HostState* h = g_signal.host.load()) {
    h->interrupted.store(true);
    poll_request(h->engine);
  }
  g_signal.handlers.fetch_sub(1);
  const struct sigaction& py = g_signal.python_sigint;
  if (py.sa_flags & SA_SIGINFO) py.sa_sigaction(sig, info, context);
  else if (py.sa_handler != SIG_DFL && py.sa_handler != SIG_IGN) py.sa_handler(sig);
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
  g_signal.python_sigint = current;
  struct sigaction mine = current;
  mine.sa_flags = (current.sa_flags | SA_SIGINFO) & ~SA_RESETHAND;
  mine.sa_sigaction = on_sigint;
  sigaction(SIGINT, &mine, nullptr);
}

HostState* set_signal_target(HostState* host) {
  HostState* previous = g_signal.host.load(std::memory_order_relaxed);
  if (previous == host) return previous;
  previous = g_signal.host.exchange(host);
  while (g_signal.handlers.load()) std::this_thread::yield();
  return previous;
}

// An engine that goes stops being the target.
void drop_signal_target(HostState* host) {
  if (g_signal.host.load() != host) return;
  g_signal.host.compare_exchange_strong(host, nullptr);
  while (g_signal.handlers.load()) std::this_thread::yield();
}

// What a watchdog's alarm asks of its engine.
enum AlarmKind { ALARM_DEADLINE, ALARM_RELEASE_TICK };

// One thread per process serves every time limit and every engine's
// release tick: an entry arms it with its deadline and disarms it when it
// ends, so a call from Python with a limit costs a clock read and a lock,
// not a thread. An armed host stays alive until it disarms, and the
// thread pokes it only under the lock.
class Watchdog {
 public:
  void arm(HostState* host, double seconds, AlarmKind kind) {
    std::lock_guard<std::mutex> held(lock_);
    if (!started_) {
      started_ = true;
      std::thread([this] { loop(); }).detach();
    }
    int64_t deadline = now_ns() + (int64_t)(seconds * 1e9);
    armed_.push_back({deadline, host, kind});
    if (deadline < waiting_until_) wake_.notify_one();
  }

  void disarm(HostState* host, AlarmKind kind) {
    std::lock_guard<std::mutex> held(lock_);
    for (size_t i = 0; i < armed_.size(); i++)
      if (armed_[i].host == host && armed_[i].kind == kind) {
        armed_[i] = armed_.back();
        armed_.pop_back();
        return;
      }
  }

  // In the child of a fork there is no thread, and the lock may have been
  // copied held.
  void after_fork_in_child() {
    new (&lock_) std::mutex();
    new (&wake_) std::condition_variable();
    started_ = false;
    armed_.clear();
    waiting_until_ = INT64_MAX;
  }

 private:
  struct Armed {
    int64_t deadline;  // steady-clock nanoseconds
    HostState* host;
    AlarmKind kind;
  };

  static void ring(const Armed& a) {
    if (a.kind == ALARM_DEADLINE) {
      a.host->deadline_passed.store(true);
    } else {
      a.host->tick_armed.store(false);
      a.host->release_due.store(true);
    }
    poll_request(a.host->engine);
  }

  static int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  void loop() {
    std::unique_lock<std::mutex> held(lock_);
    for (;;) {
      if (armed_.empty()) {
        waiting_until_ = INT64_MAX;
        wake_.wait(held);
        continue;
      }
      int64_t now = now_ns(), next = INT64_MAX;
      for (size_t i = 0; i < armed_.size();) {
        if (armed_[i].deadline <= now) {
          ring(armed_[i]);
          armed_[i] = armed_.back();
          armed_.pop_back();
          continue;
        }
        next = std::min(next, armed_[i].deadline);
        i++;
      }
      waiting_until_ = next;
      if (next != INT64_MAX)
        wake_.wait_until(held, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(next)));
    }
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::vector<Armed> armed_;
  int64_t waiting_until_ = INT64_MAX;  // the deadline the thread sleeps to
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

// False (the run ended with the handler's exception) when one raised.
bool run_python_signal_handlers() {
  PythonLock python;
  if (PyErr_CheckSignals() == 0) return true;
  stash_python_error();
  vesk_stop(STOP_INTERRUPT, "Interrupted");
  return false;
}

bool host_poll() {
  HostState& h = host_state();
  if (h.release_due.exchange(false)) {
    // On the main thread the tick also runs Python's signal handlers, which
    // run nowhere else while the program computes (one may interrupt it).
    bool main_thread = h.may_release && h.thread == g_signal.main_thread;
    if (main_thread && !run_python_signal_handlers()) return false;
    release_python_now();
    if (main_thread) arm_release_tick(h);
  }
  if (h.cancelled.exchange(false)) {
    vesk_stop(STOP_CANCELLED, "Interrupted by the host");
    return false;
  }
  if (h.interrupted.exchange(false)) {
    PythonLock python;
    if (PyErr_CheckSignals() < 0) {
      stash_python_error();
      vesk_stop(STOP_INTERRUPT, "Interrupted");
      return false;
    }
  }
  if (h.deadline_passed.load()) {
    char message[96];
    snprintf(message, sizeof message, "Time limit exceeded (%g seconds)", h.time_limit);
    vesk_stop(STOP_TIMEOUT, message);
    return false;
  }
  return true;
}

// ---- output ----

void sink_write(OutputSink* self, int stream, const char* text, size_t len) {
  HostSink* s = (HostSink*)self;
  HostOutput& o = host_state().output;
  PyObject* target = stream == OUT_STDERR ? s->err : s->out;
  if (!target) {
    if (o.python_wrote) {
      o.python_wrote = false;
      PythonLock python;
      flush_python_streams();
    }
    fwrite(text, 1, len, stream == OUT_STDERR ? stderr : stdout);
    return;
  }
  if (rt().exc.stop) return;
  PythonLock python;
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

void note_main_thread() { g_signal.main_thread = this_thread(); }

static bool take_keyboard_interrupt();
static void before_wait() { release_python_now(); }

// The engine is this host's alone: its hooks are set once, here.
HostState::HostState(PyObject* owner) : session(owner) {
  engine.embedder = this;
  engine.host.mark_roots = mark_sessions;
  engine.host.take_interrupt = take_keyboard_interrupt;
  engine.poll.hook = host_poll;
  engine.poll.before_wait = before_wait;
  if (owner) engine.fatal.handler = vesk_fatal_throw;
}

HostState::~HostState() {
  // Under the watchdog's lock, also when a tick is ringing this very host.
  watchdog()->disarm(this, ALARM_RELEASE_TICK);
  drop_signal_target(this);
  restore_current.previous = t_runtime;
  t_runtime = &engine;
  Py_CLEAR(ending.type);
  Py_CLEAR(ending.value);
  Py_CLEAR(ending.tb);
  Py_CLEAR(import_hook.error);
  Py_CLEAR(import_hook.stop);
}

void EngineLock::enter_taken(uintptr_t me) {
  if (host->owner == me) {
    ok = host->host_calls > 0;
    if (!ok)
      PyErr_SetString(PyExc_RuntimeError,
                      "_zorv: this engine is already running on this thread; only host functions may enter it again");
    return;
  }
  host->wait_to_own(me);
  ok = took = true;
}

// Waits without the interpreter lock. wait_lock is taken before the
// interpreter lock is let go, and disown notifies under it, so a
// notification cannot fall between the test and the wait.
void HostState::wait_to_own(uintptr_t me) {
  waiting++;
  while (owner) {
    std::unique_lock<std::mutex> held(wait_lock);
    PyThreadState* state = PyEval_SaveThread();
    woken.wait(held);
    held.unlock();
    PyEval_RestoreThread(state);
  }
  waiting--;
  owner = me;
}

void HostState::wake_waiting() {
  std::lock_guard<std::mutex> held(wait_lock);
  woken.notify_all();
}

void stash_python_error() {
  RunEnding& e = host_state().ending;
  if (e.type) {  // the first one is kept
    PyErr_Clear();
    return;
  }
  PyErr_Fetch(&e.type, &e.value, &e.tb);
}

// Only Ctrl-C, of the things that stop a run, may be taken by an interrupt
// handler (the interactive session's): the KeyboardInterrupt is dropped.
static bool take_keyboard_interrupt() {
  RunEnding& e = host_state().ending;
  if (rt().exc.stop != STOP_INTERRUPT || !e.type) return false;
  PythonLock python;
  if (!PyErr_GivenExceptionMatches(e.type, PyExc_KeyboardInterrupt)) return false;
  Py_CLEAR(e.type);
  Py_CLEAR(e.value);
  Py_CLEAR(e.tb);
  return true;
}

// Out of line, so that an entry without a time limit saves no registers
// for them.
[[gnu::noinline]] static void arm_deadline(HostState& h, double seconds) {
  watchdog()->arm(&h, seconds, ALARM_DEADLINE);
}
[[gnu::noinline]] static void disarm_deadline(HostState& h) { watchdog()->disarm(&h, ALARM_DEADLINE); }

// Left by an entry that ended another way.
[[gnu::noinline]] static void clear_ending(RunEnding& e) {
  Py_CLEAR(e.type);
  Py_CLEAR(e.value);
  Py_CLEAR(e.tb);
}

// The limits and the sinks an entry sets are taken down by the outermost
// entry's end, so an entry without them finds them unset and sets nothing.
EngineEntry::EngineEntry(HostState& h, const EntryOptions& o) : host(h), nested(h.depth > 0) {
  Engine& e = h.engine;
  h.depth++;
  if (nested) return;
  h.thread = this_thread();
  e.exc.thrown = 0;
  e.exc.stop = STOP_NONE;
  h.interrupted.store(false, std::memory_order_relaxed);
  h.deadline_passed.store(false, std::memory_order_relaxed);
  h.cancelled.store(false, std::memory_order_relaxed);
  h.ending.has_fatal = false;
  if (__builtin_expect(h.ending.type || h.ending.value || h.ending.tb, 0)) clear_ending(h.ending);
  if (o.check_signals) ensure_sigint_handler();
  previous_target = h.thread == g_signal.main_thread ? set_signal_target(&h) : nullptr;
  e.gc.cap_exceeded = false;
  if (o.memory_limit) {
    e.host.heap_limit = o.memory_limit;
    // Collections come every eighth of the limit, so a heap of live data
    // under the limit stays under twice it: a block beyond that is refused.
    e.gc.cap = o.memory_limit * 2;
  }
  h.time_limit = o.time_limit;
  if (o.time_limit > 0) arm_deadline(h, o.time_limit);
  h.output.saved = e.output.sink;
  if (o.out || o.err) {
    h.output.sink.write = sink_write;
    h.output.sink.out = o.out;
    h.output.sink.err = o.err;
    e.output.sink = &h.output.sink;
  }
}

EngineEntry::~EngineEntry() {
  HostState& h = host;
  Engine& e = h.engine;
  h.depth--;
  if (nested) return;
  if (h.time_limit > 0) disarm_deadline(h);
  // An inner entry gives Ctrl-C back to the outer engine it interrupted.
  if (previous_target && h.thread == g_signal.main_thread) set_signal_target(previous_target);
  e.output.sink = h.output.saved;
  h.output.sink.out = h.output.sink.err = nullptr;
  e.host.heap_limit = 0;
  e.gc.cap = 0;
  h.output.python_wrote = false;
  if (__fpending(stdout)) fflush(stdout);
}

// The switch interval of the release tick, as CPython's default.
constexpr double RELEASE_TICK_SECONDS = 0.005;

void arm_release_tick_now(HostState& h) {
  if (h.tick_armed.exchange(true)) return;
  watchdog()->arm(&h, RELEASE_TICK_SECONDS, ALARM_RELEASE_TICK);
}

// A tenth of it, so that eight threads starting their engines at once all
// run within a switch interval, while a host's stream of short calls
// arms the watchdog only every half millisecond.
constexpr double ENTRY_TICK_SECONDS = RELEASE_TICK_SECONDS / 10;

void arm_entry_tick(HostState& h) {
  if (h.tick_armed.exchange(true)) return;
  watchdog()->arm(&h, ENTRY_TICK_SECONDS, ALARM_RELEASE_TICK);
}

void release_python() {
  HostState& h = host_state();
  if (!h.session || h.depth != 1) return;
  release_python(h);
}

void release_python_now() {
  HostState& h = host_state();
  if (h.may_release && !h.released && h.in_python == 0) h.released = PyEval_SaveThread();
}

void reacquire_python() {
  HostState& h = host_state();
  if (h.depth != 1 || !h.may_release) return;
  reacquire_python(h);
}

void take_python_back(HostState& h) {
  PyThreadState* state = h.released;
  h.released = nullptr;
  PyEval_RestoreThread(state);
}

void interrupt_engine(HostState* h) {
  h->cancelled.store(true);
  poll_request(h->engine);
}

// ---- host function calls ----

// What the program wrote to the C streams so far comes before what the
// host writes, and what the host wrote to Python's streams before what the
// program writes next.
HostCall::HostCall() {
  HostState& h = host_state();
  h.host_calls++;
  if (h.output.sink.out) return;
  if (__fpending(stdout)) fflush(stdout);
}

HostCall::~HostCall() {
  HostState& h = host_state();
  h.host_calls--;
  if (h.output.sink.out) return;
  h.output.python_wrote = true;
  h.output.sink.write = sink_write;
  rt().output.sink = &h.output.sink;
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
  RunEnding& e = host_state().ending;
  if (e.type) {
    PyErr_Restore(e.type, e.value, e.tb);
    e.type = e.value = e.tb = nullptr;
    return nullptr;
  }
  switch (rt().exc.stop) {
    case STOP_TIMEOUT: return raise_object(make_error(g_errors.timeout, rt().exc.message));
    case STOP_INSTRUCTIONS: return raise_object(make_error(g_errors.instruction_limit, rt().exc.message));
    case STOP_MEMORY: return raise_object(make_error(g_errors.memory_limit, rt().exc.message));
    case STOP_CANCELLED: return raise_object(make_error(g_errors.interrupted, rt().exc.message));
    default: return raise_object(make_error(g_errors.fatal, rt().exc.message));
  }
}

}  // namespace

PyObject* raise_for_throw(PyObject* session, bool plain_runtime_error) {
  if (rt().exc.stop != STOP_NONE || host_state().ending.type) {
    PyObject* r = raise_stop();
    rt().exc.stop = STOP_NONE;
    return r;
  }
  PyObject* exc = uncaught_exception(plain_runtime_error ? PyExc_RuntimeError : g_errors.error);
  if (!exc) return nullptr;
  if (session) {
    PyObject* value = to_python(rt().exc.value, session);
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
  PyObject* type = rt().gc.cap_exceeded ? g_errors.memory_limit : g_errors.fatal;
  PyObject* exc = PyObject_CallOneArg(type, text);
  Py_DECREF(text);
  return raise_object(exc);
}

void keep_pending_fatal(const VeskFatal& fatal) {
  RunEnding& e = host_state().ending;
  if (e.has_fatal) return;
  e.fatal = fatal;
  e.has_fatal = true;
}

void rethrow_pending_fatal() {
  RunEnding& e = host_state().ending;
  if (!e.has_fatal) return;
  e.has_fatal = false;
  PyErr_Clear();
  throw VeskFatal(e.fatal);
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
  g_errors.timeout =
      PyErr_NewExceptionWithDoc("_zorv.VeskTimeout", "The wall-time limit passed.", g_errors.limit, nullptr);
  g_errors.instruction_limit = PyErr_NewExceptionWithDoc("_zorv.VeskInstructionLimit",
                                                         "The instruction budget ran out.", g_errors.limit, nullptr);
  PyObject* bases = PyTuple_Pack(2, g_errors.limit, PyExc_MemoryError);
  if (!bases) return false;
  g_errors.memory_limit =
      PyErr_NewExceptionWithDoc("_zorv.VeskMemoryLimit", "The engine's heap stayed above its limit.", bases, nullptr);
  Py_DECREF(bases);
  g_errors.interrupted = PyErr_NewExceptionWithDoc("_zorv.VeskInterrupted",
                                                   "interrupt() ended the run or call; the script cannot catch it.",
                                                   g_errors.error, nullptr);
  if (!g_errors.timeout || !g_errors.instruction_limit || !g_errors.memory_limit || !g_errors.interrupted) return false;
  PyObject* all[] = {g_errors.error,        g_errors.fatal,      g_errors.exit,
                     g_errors.limit,        g_errors.timeout,    g_errors.instruction_limit,
                     g_errors.memory_limit, g_errors.interrupted};
  for (PyObject* t : all) {
    const char* dot = strrchr(((PyTypeObject*)t)->tp_name, '.');
    const char* name = dot ? dot + 1 : ((PyTypeObject*)t)->tp_name;
    if (PyModule_AddObjectRef(module, name, t) < 0) return false;
  }
  return true;
}
