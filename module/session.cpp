// A session: the host's side of one embedded program. It binds the host's
// functions and values into the program's global scope, runs documents,
// keeps the scopes of the last run for reading bindings and calling the
// program's functions, and applies the limits and capabilities it was
// given to every run and call.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "builtins/builtins.h"
#include "module/driver.h"
#include "module/host.h"
#include "runtime/arena.h"
#include "runtime/dict.h"
#include "runtime/env.h"
#include "runtime/error.h"
#include "runtime/gc.h"
#include "runtime/intern.h"
#include "runtime/native_stack.h"
#include "runtime/state.h"
#include "vm/frame.h"
#include "vm/vm.h"

struct ProgramSpace {
  LoadSpace space;
  // Starts at 1 for the caller of space_new, so session_run stores the new space without space_ref
  // and later gives it up with one space_unref.
  int refs = 1;
};

PyObject* call_value_locked(PyObject* session, const Value& callee, PyObject* const* args, Py_ssize_t nargs);

namespace {

struct SessionObject;

// A Python callable the program calls like a builtin.
struct PyHostFunction : HostFunction {
  PyObject* callable;
  PyObject* name_obj;
  // Borrowed. The session owns its function records and deletes them in session_dealloc; a counted
  // reference back would keep the session alive forever.
  SessionObject* session;
};

// Builtins by the capability a host may withhold.
struct Capability {
  const char* name;
  const char* builtins[6];  // string values: they become keys of the globals
};

const Capability CAPABILITIES[] = {
    {"files",
     {VESK_STR("__file_read__"), VESK_STR("__file_write__"), VESK_STR("__file_exists__"), VESK_STR("__file_remove__"),
      VESK_STR("__file_temp_dir__")}},
    {"process", {VESK_STR("__proc_exit__"), VESK_STR("__proc_pid__")}},
    {"environment",
     {VESK_STR("__os_env__"), VESK_STR("__proc_env__"), VESK_STR("__os_cwd__"), VESK_STR("__os_home__"),
      VESK_STR("__path_abs__")}},
    {"input", {VESK_STR("input")}},
    {"time", {VESK_STR("__time_now__"), VESK_STR("__time_ms__"), VESK_STR("__time_sleep__")}},
};
constexpr int CAPABILITY_COUNT = sizeof CAPABILITIES / sizeof CAPABILITIES[0];

struct SessionObject {
  PyObject_HEAD ProgramSpace* space;  // code of the last run; null before the first
  RunContext* ctx;                    // of the last run; its globals are null before the first
  Env* top;                           // top-level scope of the last run, null after a stopped one
  PyObject* globals;                  // dict: name -> Python value, converted at every run
  std::vector<PyHostFunction*>* functions;
  PyObject* out;  // output callables or null
  PyObject* err;
  uint32_t withheld;           // bit per CAPABILITIES entry
  unsigned long long entries;  // runs and calls begun: values may have moved since a conversion
  double time_limit;
  long long instruction_limit;
  size_t memory_limit;
  PyObject* host_error;         // the last exception a host function raised
  const char* host_error_text;  // the message it was thrown as
  HostState* host;              // the session's own engine
  bool one_run;                 // runs one program (RunSetup::one_run)
  bool ran;                     // a program was run
  EntryOptions call_entry;      // the entry of every call from Python: the limits and sinks above
};

// A name for a key of a scope: interned, in the current load space (the
// run's, for the names of host globals; the shared one, for host functions,
// which live as long as their session).
const char* scope_name(const char* text) {
  PermanentScope permanent;
  return intern(str_dup(text));
}

const char* shared_name(const char* text) {
  LoadSpaceScope shared(&rt().spaces.shared);
  return scope_name(text);
}

// ---- host functions ----

bool is_stop_exception() {
  // Needs a Python exception to be set. A ValueError gives false and so does VeskError, which the
  // program may then catch. KeyboardInterrupt and VeskExit are not Exceptions, so the last test
  // makes them stops.
  return PyErr_ExceptionMatches(g_errors.limit) || PyErr_ExceptionMatches(g_errors.fatal) ||
         !PyErr_ExceptionMatches(PyExc_Exception);
}

// An error of the host function becomes a catchable error of the program;
// anything that is not an error (KeyboardInterrupt, SystemExit) or that
// ended an inner run (a limit) ends the run.
Value host_raised(PyHostFunction* h) {
  if (is_stop_exception()) {
    stash_python_error();
    vesk_stop(STOP_INTERRUPT, "Host function raised");
    return vnull();
  }
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb && value) PyException_SetTraceback(value, tb);
  PyObject* text = value ? PyObject_Str(value) : nullptr;
  const char* message = text ? PyUnicode_AsUTF8(text) : nullptr;
  if (!message) PyErr_Clear();
  vesk_error("host function '%s' raised %s: %s", h->name, ((PyTypeObject*)type)->tp_name, message ? message : "?");
  Py_XDECREF(text);
  SessionObject* s = h->session;
  Py_XSETREF(s->host_error, value);
  s->host_error_text = rt().exc.value.as.str;
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return vnull();
}

constexpr int32_t SMALL_ARGS = 8;

Value call_python(HostFunction* self, Value* args, int32_t argc, RunContext*) {
  PyHostFunction* h = (PyHostFunction*)self;
  PythonLock python;
  PyObject* small[SMALL_ARGS];
  std::vector<PyObject*> large;
  PyObject** argv = small;
  if (argc > SMALL_ARGS) {
    large.resize((size_t)argc);
    argv = large.data();
  }
  int32_t made = 0;
  for (; made < argc; made++) {
    argv[made] = to_python(args[made], (PyObject*)h->session);
    if (!argv[made]) break;
  }
  PyObject* result = nullptr;
  if (made == argc) {
    HostCall call;
    result = PyObject_Vectorcall(h->callable, argv, (size_t)argc, nullptr);
  }
  for (int32_t i = 0; i < made; i++) Py_DECREF(argv[i]);
  rethrow_pending_fatal();
  if (!result) return host_raised(h);
  Value out;
  bool ok = to_vesk_scalar(result, &out);
  if (!ok) {
    PyObject* where = PyUnicode_FromFormat("result of %s()", h->name);
    ok = where && to_vesk(result, &out, where);
    Py_XDECREF(where);
  }
  Py_DECREF(result);
  if (!ok) return host_raised(h);
  return out;
}

// Stands in for a withheld builtin. The data field carries the capability's name, and the program
// sees an ordinary error that it can catch.
Value call_withheld(HostFunction* self, Value*, int32_t, RunContext*) {
  vesk_error("%s is not available: the host withheld the '%s' capability", self->name, (const char*)self->data);
  return vnull();
}

// Per process, immutable once made: the stand-ins of withheld builtins,
// shared by every session (made on first use, under the interpreter lock).
HostFunction* withheld_record(int cap, int i) {
  static HostFunction records[CAPABILITY_COUNT][6];
  HostFunction* r = &records[cap][i];
  if (!r->call) *r = HostFunction{call_withheld, CAPABILITIES[cap].builtins[i], (void*)CAPABILITIES[cap].name};
  return r;
}

bool bind_session(Env* globals, void* data) {
  SessionObject* s = (SessionObject*)data;
  PythonLock python;
  Dict* vars = globals->vars;
  for (int c = 0; c < CAPABILITY_COUNT; c++) {
    if (!(s->withheld & (1u << c))) continue;
    for (int i = 0; i < 6 && CAPABILITIES[c].builtins[i]; i++)
      dict_set(vars, CAPABILITIES[c].builtins[i], vhost(withheld_record(c, i)));
  }
  for (PyHostFunction* h : *s->functions) dict_set(vars, h->name, vhost(h));
  if (!s->globals) return true;
  PyObject *key, *item;
  Py_ssize_t pos = 0;
  while (PyDict_Next(s->globals, &pos, &key, &item)) {
    PyObject* where = PyUnicode_FromFormat("globals[%R]", key);
    Value v;
    bool ok = where && to_vesk(item, &v, where);
    Py_XDECREF(where);
    if (!ok) return false;
    dict_set(vars, scope_name(PyUnicode_AsUTF8(key)), v);
  }
  return true;
}

// ---- program spaces ----

// Frees a space's code. Nothing may point into it any more: the method
// cache and the thrown value could, so they are cleared, and the
// collection that clears the cache also drops caches keyed by address.
void free_space(ProgramSpace* space) {
  // The caller clears the thrown value before and collects after; release_spaces does both around
  // its loop.
  arena_release_space(&space->space);
  delete space;
}

// ---- the type ----

EntryOptions entry_options(SessionObject* s, bool check_signals) {
  EntryOptions o;
  o.time_limit = s->time_limit;
  o.instruction_limit = s->instruction_limit;
  o.memory_limit = s->memory_limit;
  o.out = s->out;
  o.err = s->err;
  o.check_signals = check_signals;
  return o;
}

// Collections between limits-checked runs come often enough that the heap
// does not grow far past its limit before one looks.
size_t gc_threshold_for(size_t memory_limit) {
  // Zero selects the adaptive default. A limit of 1048576 bytes gives a threshold of 131072; a
  // limit of 262144 would give 32768 and is raised to 65536, so small limits do not collect
  // constantly.
  if (!memory_limit) return 0;
  size_t t = memory_limit / 8;
  return t < 65536 ? 65536 : t;
}

void attach_host_error(SessionObject* s) {
  if (!s->host_error || !PyErr_ExceptionMatches(g_errors.error)) return;
  if (rt().exc.value.tag != T_STRING || rt().exc.value.as.str != s->host_error_text) return;
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (value) {
    PyException_SetCause(value, Py_NewRef(s->host_error));
    PyObject_SetAttrString(value, "host_exception", s->host_error);
  }
  PyErr_Restore(type, value, tb);
}

// The scopes of a run that did not finish are let go.
void forget_run(SessionObject* s) {
  // Clears just the pointers. mark_sessions then no longer reaches the scopes through this
  // session, and session_call refuses until another run has set globals.
  s->top = nullptr;
  s->ctx->globals = nullptr;
}

// A run that was stopped lets its values go; a stopped call keeps the
// program's bindings.
PyObject* finish_with_throw(SessionObject* s, bool run) {
  if (run && rt().exc.stop != STOP_NONE) s->top = nullptr;
  raise_for_throw((PyObject*)s, false);
  attach_host_error(s);
  rt().exc.thrown = 0;
  return nullptr;
}

int parse_capabilities(SessionObject* s, PyObject* caps) {
  s->withheld = 0;
  if (!caps || caps == Py_None) return 0;
  PyObject* allowed = PySet_New(caps);
  if (!allowed) return -1;
  Py_ssize_t known = 0;
  for (int c = 0; c < CAPABILITY_COUNT; c++) {
    PyObject* name = PyUnicode_FromString(CAPABILITIES[c].name);
    int has = name ? PySet_Contains(allowed, name) : -1;
    Py_XDECREF(name);
    if (has < 0) {
      Py_DECREF(allowed);
      return -1;
    }
    if (has) known++;
    else s->withheld |= 1u << c;
  }
  Py_ssize_t size = PySet_GET_SIZE(allowed);
  Py_DECREF(allowed);
  if (known != size) {
    PyErr_SetString(PyExc_ValueError,
                    "unknown capability; the capabilities are files, process, environment, input, time");
    return -1;
  }
  return 0;
}

// Returns a new reference. Null stands both for the default stream and for a failure, so the
// caller has to ask PyErr_Occurred. An object with a write attribute is taken as a file even if it
// is also callable.
PyObject* sink_of(PyObject* obj, const char* what) {
  if (!obj || obj == Py_None) return nullptr;
  if (PyObject_HasAttrString(obj, "write")) return PyObject_GetAttrString(obj, "write");
  if (PyCallable_Check(obj)) return Py_NewRef(obj);
  PyErr_Format(PyExc_TypeError, "%s must be a file-like object or a callable", what);
  return nullptr;
}

int session_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  SessionObject* s = (SessionObject*)self;
  static const char* kwlist[] = {"functions",  "globals",           "stdout",       "stderr",  "capabilities",
                                 "time_limit", "instruction_limit", "memory_limit", "one_run", nullptr};
  PyObject *functions = Py_None, *globals = Py_None, *out = Py_None, *err = Py_None, *caps = Py_None;
  double time_limit = 0;
  long long instruction_limit = -1;
  Py_ssize_t memory_limit = 0;
  int one_run = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$OOOOOdLnp:Session", (char**)kwlist, &functions, &globals, &out,
                                   &err, &caps, &time_limit, &instruction_limit, &memory_limit, &one_run))
    return -1;
  if (functions != Py_None && !PyDict_Check(functions)) {
    PyErr_SetString(PyExc_TypeError, "functions must be a dict of name -> callable");
    return -1;
  }
  if (globals != Py_None && !PyDict_Check(globals)) {
    PyErr_SetString(PyExc_TypeError, "globals must be a dict of name -> value");
    return -1;
  }
  if (parse_capabilities(s, caps) < 0) return -1;
  s->out = sink_of(out, "stdout");
  if (PyErr_Occurred()) return -1;
  s->err = sink_of(err, "stderr");
  if (PyErr_Occurred()) return -1;
  s->time_limit = time_limit > 0 ? time_limit : 0;
  s->instruction_limit = instruction_limit;
  s->memory_limit = memory_limit > 0 ? (size_t)memory_limit : 0;
  s->one_run = one_run != 0;
  s->call_entry = entry_options(s, false);
  if (globals != Py_None) {
    PyObject *key, *item;
    Py_ssize_t pos = 0;
    while (PyDict_Next(globals, &pos, &key, &item))
      if (!PyUnicode_Check(key)) {
        PyErr_SetString(PyExc_TypeError, "globals: names must be str");
        return -1;
      }
    s->globals = PyDict_Copy(globals);
    if (!s->globals) return -1;
  }
  if (functions != Py_None) {
    PyObject *key, *item;
    Py_ssize_t pos = 0;
    while (PyDict_Next(functions, &pos, &key, &item)) {
      if (!PyUnicode_Check(key) || !PyCallable_Check(item)) {
        PyErr_Format(PyExc_TypeError, "functions[%R] must be a callable under a str name", key);
        return -1;
      }
      PyHostFunction* h = new PyHostFunction();
      h->call = call_python;
      EngineScope current(&s->host->engine);
      h->name = shared_name(PyUnicode_AsUTF8(key));
      h->data = nullptr;
      h->callable = Py_NewRef(item);
      h->name_obj = Py_NewRef(key);
      h->session = s;
      s->functions->push_back(h);
    }
  }
  return 0;
}

PyObject* session_new(PyTypeObject* type, PyObject*, PyObject*) {
  SessionObject* s = (SessionObject*)type->tp_alloc(type, 0);
  if (!s) return nullptr;
  s->ctx = (RunContext*)calloc(1, sizeof(RunContext));
  s->functions = new std::vector<PyHostFunction*>();
  s->instruction_limit = -1;
  s->call_entry = entry_options(s, false);
  if (!s->ctx) {
    Py_DECREF(s);
    return PyErr_NoMemory();
  }
  try {
    s->host = new HostState((PyObject*)s);
  } catch (const std::bad_alloc&) {
    Py_DECREF(s);
    return PyErr_NoMemory();
  }
  return (PyObject*)s;
}

void session_dealloc(PyObject* self) {
  SessionObject* s = (SessionObject*)self;
  if (s->host) {
    // Nothing runs on the engine: every entry holds a reference to the
    // session, and so does every handle.
    EngineScope current(&s->host->engine);
    s->host->session = nullptr;  // its scopes are not roots any more
    space_unref(s->space);
    s->space = nullptr;
    release_spaces();
  }
  if (s->functions) {
    for (PyHostFunction* h : *s->functions) {
      Py_DECREF(h->callable);
      Py_DECREF(h->name_obj);
      delete h;
    }
    delete s->functions;
  }
  free(s->ctx);
  delete s->host;
  Py_XDECREF(s->globals);
  Py_XDECREF(s->out);
  Py_XDECREF(s->err);
  Py_XDECREF(s->host_error);
  Py_TYPE(self)->tp_free(self);
}

bool withholds(SessionObject* s, const char* capability) {
  for (int c = 0; c < CAPABILITY_COUNT; c++)
    if (strcmp(CAPABILITIES[c].name, capability) == 0) return s->withheld & (1u << c);
  return false;
}

PyObject* refuse_imports(PyObject*, PyObject*) {
  PyErr_SetString(PyExc_PermissionError,
                  "import refused: the host withheld the 'process' or 'files' capability and vesk_lang, which "
                  "would serve imports in-process, cannot be imported");
  return nullptr;
}

// Without an import callback the engine compiles a module in a child
// process, which searches freely. A session that withholds 'process' (no
// child may start) or 'files' (the search must be confined) serves imports
// in this process instead, with vesk_lang's importer, confined without
// 'files'. Null when the engine's own way may be used.
PyObject* own_importer(SessionObject* s) {
  bool confined = withholds(s, "files");
  if (!confined && !withholds(s, "process")) return nullptr;
  PyObject* importer = nullptr;
  if (PyObject* package = PyImport_ImportModule("vesk_lang")) {
    PyObject* type = PyObject_GetAttrString(package, "Importer");
    PyObject* kwargs = type ? Py_BuildValue("{sO}", "confined", confined ? Py_True : Py_False) : nullptr;
    PyObject* noargs = kwargs ? PyTuple_New(0) : nullptr;
    if (noargs) importer = PyObject_Call(type, noargs, kwargs);
    Py_XDECREF(noargs);
    Py_XDECREF(kwargs);
    Py_XDECREF(type);
    Py_DECREF(package);
  }
  if (importer) return importer;
  PyErr_Clear();
  static PyMethodDef refuse = {"refuse_imports", refuse_imports, METH_VARARGS, nullptr};
  return PyCFunction_New(&refuse, nullptr);
}

PyObject* session_run(PyObject* self, PyObject* args, PyObject* kwargs) {
  SessionObject* s = (SessionObject*)self;
  static const char* kwlist[] = {"json", "base_dir", "import_cb", "trace", nullptr};
  PyObject* json;
  const char* base_dir = ".";
  PyObject* import_cb = Py_None;
  int trace = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|sOp:run", (char**)kwlist, &json, &base_dir, &import_cb, &trace))
    return nullptr;
  const char* data;
  Py_ssize_t len;
  if (!document_text(json, &data, &len)) return nullptr;
  // Made before the engine is taken: importing vesk_lang runs Python code.
  PyObject* own = import_cb == Py_None ? own_importer(s) : nullptr;
  if (PyErr_Occurred()) return nullptr;
  if (own) import_cb = own;
  EngineLock lock(s->host);
  if (!lock.held()) {
    Py_XDECREF(own);
    return nullptr;
  }
  if (engine_busy()) {
    Py_XDECREF(own);
    PyErr_SetString(PyExc_RuntimeError, "_zorv: a host function cannot run a new program on its own session");
    return nullptr;
  }
  if (s->one_run && s->ran) {
    Py_XDECREF(own);
    PyErr_SetString(PyExc_RuntimeError, "_zorv: a one_run session runs one program");
    return nullptr;
  }
  s->ran = true;
  char* copy = (char*)malloc((size_t)len + 1);
  if (!copy) {
    Py_XDECREF(own);
    return PyErr_NoMemory();
  }
  memcpy(copy, data, (size_t)len);
  copy[len] = '\0';

  // The last run's scopes and code go (handles keep the code they need).
  forget_run(s);
  space_unref(s->space);
  s->space = space_new();
  release_spaces();
  Py_CLEAR(s->host_error);
  s->host_error_text = nullptr;
  int rc;
  {
    LoadSpaceScope load_space(space_load_space(s->space));
    EngineEntry entry(entry_options(s, true));
    s->entries++;
    flush_python_streams();
    install_import_callback(import_cb);
    vm_set_host_package_root(host_package_root().c_str());
    proc_set_args(host_args());
    RunSetup setup;
    setup.base_dir = base_dir;
    setup.trace = trace;
    setup.budget = s->instruction_limit;
    setup.gc_threshold = gc_threshold_for(s->memory_limit);
    setup.bind = bind_session;
    setup.one_run = s->one_run;
    setup.data = s;
    release_python();
    rc = vm_run_json_in(copy, s->ctx, setup, &s->top);
    reacquire_python();
    install_import_callback(Py_None);
    gc_set_fixed_threshold(0);
  }
  free(copy);
  Py_XDECREF(own);
  if (restore_callback_stop()) {
    forget_run(s);
    return nullptr;
  }
  switch (rc) {
    case RUN_OK: Py_RETURN_NONE;
    case RUN_THROWN: return finish_with_throw(s, true);
    case RUN_FATAL: forget_run(s); return raise_fatal(vm_last_fatal());
    default:  // a global that does not convert; the TypeError is set
      forget_run(s);
      return nullptr;
  }
}

// Every binding of env converted into a dict, values shared between them
// kept shared.
PyObject* scope_dict(SessionObject* s, Env* env) {
  PyObject* out = PyDict_New();
  if (!out || !env) return out;
  PyObject* memo = PyDict_New();
  if (!memo) {
    Py_DECREF(out);
    return nullptr;
  }
  ConversionLimits limits{s->memory_limit * 2, s->time_limit, 0};
  Dict* d = env->vars;
  for (int32_t i = 0; i < d->capacity; i++) {
    DictEntry* e = dict_slot_entry(d, i);
    if (!e) continue;
    PyObject* key = PyUnicode_DecodeUTF8(e->key, (Py_ssize_t)vesk_strlen(e->key), "replace");
    PyObject* v = key ? to_python_shared(e->value, (PyObject*)s, memo, &limits) : nullptr;
    bool ok = v && PyDict_SetItem(out, key, v) == 0;
    Py_XDECREF(key);
    Py_XDECREF(v);
    if (!ok) {
      Py_DECREF(memo);
      Py_DECREF(out);
      return nullptr;
    }
  }
  Py_DECREF(memo);
  return out;
}

PyObject* session_bindings(PyObject* self, PyObject*) {
  SessionObject* s = (SessionObject*)self;
  EngineLock lock(s->host);
  if (!lock.held()) return nullptr;
  return scope_dict(s, s->top);
}

PyObject* session_call(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  SessionObject* s = (SessionObject*)self;
  if (nargs < 1) {
    PyErr_SetString(PyExc_TypeError, "call(function, *args): a name or a handle is needed");
    return nullptr;
  }
  if (!s->ctx->globals) {
    PyErr_SetString(PyExc_RuntimeError, "the session has no program: run one first");
    return nullptr;
  }
  EngineLock lock(s->host);
  if (!lock.held()) return nullptr;
  Value callee;
  if (handle_check(args[0])) {
    if (!handle_of(args[0], self, "call(): the function")) return nullptr;
    callee = handle_value(args[0]);
  } else if (PyUnicode_Check(args[0])) {
    const char* name = PyUnicode_AsUTF8(args[0]);
    if (!name) return nullptr;
    StrTemp key(name);
    Value* found = s->top ? env_find(s->top, key.str(), key.hash()) : nullptr;
    if (!found) {
      PyErr_Format(PyExc_KeyError, "the program defines no '%s'", name);
      return nullptr;
    }
    callee = *found;
  } else {
    PyErr_SetString(PyExc_TypeError, "call(function, *args): the function is a name or a handle");
    return nullptr;
  }
  return call_value_locked(self, callee, args + 1, nargs - 1);
}

// The binding of the last run named name (its UTF-8 text, or for a name
// that is not UTF-8, the text it decodes to with replacement); null when
// there is none.
Value* find_binding(SessionObject* s, PyObject* name) {
  if (!s->top) return nullptr;
  const char* text = PyUnicode_AsUTF8(name);
  if (!text) {
    PyErr_Clear();
    return nullptr;
  }
  StrTemp key(text);
  if (Value* found = env_find(s->top, key.str(), key.hash())) return found;
  Dict* d = s->top->vars;
  for (int32_t i = 0; d && i < d->capacity; i++) {
    DictEntry* e = dict_slot_entry(d, i);
    if (!e) continue;
    PyObject* key = PyUnicode_DecodeUTF8(e->key, (Py_ssize_t)vesk_strlen(e->key), "replace");
    int same = key ? PyUnicode_Compare(key, name) == 0 : 0;
    Py_XDECREF(key);
    PyErr_Clear();
    if (same) return &e->value;
  }
  return nullptr;
}

// binding_names(): the names of the last run's top-level bindings.
PyObject* session_binding_names(PyObject* self, PyObject*) {
  SessionObject* s = (SessionObject*)self;
  EngineLock lock(s->host);
  if (!lock.held()) return nullptr;
  PyObject* out = PyList_New(0);
  Dict* d = s->top ? s->top->vars : nullptr;
  for (int32_t i = 0; out && d && i < d->capacity; i++) {
    DictEntry* e = dict_slot_entry(d, i);
    if (!e) continue;
    PyObject* key = PyUnicode_DecodeUTF8(e->key, (Py_ssize_t)vesk_strlen(e->key), "replace");
    if (!key || PyList_Append(out, key) < 0) Py_CLEAR(out);
    Py_XDECREF(key);
  }
  return out;
}

// binding(name, memo): one binding of the last run, converted with the
// shared converter. memo is the dict the caller keeps for its conversions;
// memo[None] counts the bytes they made, against the memory cap.
PyObject* session_binding(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  SessionObject* s = (SessionObject*)self;
  if (nargs != 2 || !PyUnicode_Check(args[0]) || !PyDict_Check(args[1])) {
    PyErr_SetString(PyExc_TypeError, "binding(name, memo)");
    return nullptr;
  }
  EngineLock lock(s->host);
  if (!lock.held()) return nullptr;
  Value* v = find_binding(s, args[0]);
  if (!v) {
    PyErr_SetObject(PyExc_KeyError, args[0]);
    return nullptr;
  }
  PyObject* used = PyDict_GetItemWithError(args[1], Py_None);  // borrowed
  if (!used && PyErr_Occurred()) return nullptr;
  ConversionLimits limits{s->memory_limit * 2, s->time_limit, used ? PyLong_AsSize_t(used) : 0};
  if (PyErr_Occurred()) return nullptr;
  PyObject* out = to_python_shared(*v, self, args[1], &limits);
  PyObject* count = PyLong_FromSize_t(out ? limits.used : 0);
  if (!count || PyDict_SetItem(args[1], Py_None, count) < 0) Py_CLEAR(out);
  Py_XDECREF(count);
  return out;
}

PyObject* session_get_entries(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(((SessionObject*)self)->entries);
}

// The exception stays readable, even if the program caught the error, until the next run or
// top-level call clears it.
PyObject* session_get_host_error(PyObject* self, void*) {
  SessionObject* s = (SessionObject*)self;
  return Py_NewRef(s->host_error ? s->host_error : Py_None);
}

// Collects the session's heap first, so the figure is what its data holds.
PyObject* session_get_memory_used(PyObject* self, void*) {
  SessionObject* s = (SessionObject*)self;
  EngineLock lock(s->host);
  if (!lock.held()) return nullptr;
  if (!engine_busy()) vm_collect();
  return PyLong_FromSize_t(gc_live_bytes());
}

PyObject* session_interrupt(PyObject* self, PyObject*) {
  interrupt_engine(((SessionObject*)self)->host);
  Py_RETURN_NONE;
}

PyMethodDef session_methods[] = {
    {"run", (PyCFunction)(void (*)(void))session_run, METH_VARARGS | METH_KEYWORDS,
     "run(json, base_dir='.', import_cb=None, trace=False)\n"
     "Runs a bytecode document with the session's functions, globals, limits and capabilities."},
    {"bindings", session_bindings, METH_NOARGS, "The top-level bindings of the last run, converted."},
    {"binding_names", session_binding_names, METH_NOARGS, "The names of the last run's top-level bindings."},
    {"binding", (PyCFunction)(void (*)(void))session_binding, METH_FASTCALL,
     "binding(name, memo): one binding of the last run, converted; values met again through the same memo "
     "dict are the same Python objects."},
    {"call", (PyCFunction)(void (*)(void))session_call, METH_FASTCALL,
     "call(function, *args): calls a function of the program (a name or a handle)."},
    {"interrupt", session_interrupt, METH_NOARGS,
     "Ends the run or call in progress, from any thread, with VeskInterrupted."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef session_getset[] = {
    {"host_error", session_get_host_error, nullptr, "The last exception a host function raised.", nullptr},
    {"memory_used", session_get_memory_used, nullptr, "Bytes the session's heap holds live.", nullptr},
    {"entries", session_get_entries, nullptr, "Runs and calls begun so far (a conversion memo is stale after one).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject SessionType = {
    PyVarObject_HEAD_INIT(nullptr, 0) "_zorv.Session", /* tp_name */
    sizeof(SessionObject),                             /* tp_basicsize */
};
#pragma GCC diagnostic pop

bool session_type_ready() {
  SessionType.tp_dealloc = session_dealloc;
  // Without the base-type flag Python code cannot subclass Session.
  SessionType.tp_flags = Py_TPFLAGS_DEFAULT;
  SessionType.tp_doc =
      "Session(*, functions=None, globals=None, stdout=None, stderr=None, capabilities=None,\n"
      "        time_limit=0, instruction_limit=-1, memory_limit=0)\n"
      "The host's side of an embedded program.";
  SessionType.tp_methods = session_methods;
  SessionType.tp_getset = session_getset;
  SessionType.tp_init = session_init;
  SessionType.tp_new = session_new;
  return PyType_Ready(&SessionType) == 0;
}

RunContext* session_context(PyObject* session) { return ((SessionObject*)session)->ctx; }

void mark_sessions() {
  if (SessionObject* s = (SessionObject*)host_state().session) {
    if (s->ctx && s->ctx->globals) gc_mark_env(s->ctx->globals);
    if (s->top) gc_mark_env(s->top);
  }
  mark_handles();
}

// Stops at the first failure with a Python error set, leaving later slots of argv unset. Errors
// number arguments from 1, so index 0 is reported as "argument 1".
static bool convert_args(PyObject* const* args, Py_ssize_t nargs, Value* argv) {
  for (Py_ssize_t i = 0; i < nargs; i++) {
    if (to_vesk_scalar(args[i], &argv[i])) continue;
    PyObject* where = PyUnicode_FromFormat("argument %zd", i + 1);
    bool ok = where && to_vesk(args[i], &argv[i], where);
    Py_XDECREF(where);
    if (!ok) return false;
  }
  return true;
}

ProgramSpace* space_new() { return new ProgramSpace(); }

void space_ref(ProgramSpace* space) {
  if (!space) return;
  std::lock_guard<std::mutex> held(host_state().handles_lock);
  space->refs++;
}

void space_unref(ProgramSpace* space) {
  if (!space) return;
  HostState& h = host_state();
  {
    std::lock_guard<std::mutex> held(h.handles_lock);
    if (--space->refs > 0) return;
    h.unreferenced.push_back(space);
    h.has_unreferenced.store(true, std::memory_order_relaxed);
  }
  // Freed under the engine's lock only: a thread that drops a handle while
  // the engine runs elsewhere leaves the space to the engine's next entry.
  if (h.owner == this_thread()) {
    release_spaces();
  } else if (h.try_own(this_thread())) {
    release_spaces();
    h.disown();
  }
}

void release_spaces() {
  HostState& h = host_state();
  if (!h.has_unreferenced.load(std::memory_order_relaxed) || h.depth > 0) return;
  std::vector<ProgramSpace*> spaces;
  {
    std::lock_guard<std::mutex> held(h.handles_lock);
    spaces.swap(h.unreferenced);
    h.has_unreferenced.store(false, std::memory_order_relaxed);
  }
  rt().exc.value = vnull();
  for (ProgramSpace* space : spaces) free_space(space);
  vm_collect();
}

LoadSpace* space_load_space(ProgramSpace* space) { return &space->space; }

ProgramSpace* session_space(PyObject* session) { return ((SessionObject*)session)->space; }

PyObject* session_call_value(PyObject* session, const Value& callee, PyObject* const* args, Py_ssize_t nargs) {
  EngineLock lock(((SessionObject*)session)->host);
  if (!lock.held()) return nullptr;
  return call_value_locked(session, callee, args, nargs);
}

namespace {

// A call from a host function into its own engine: the outer run's limits
// and output apply, and its fatal handler, which converting the arguments
// may reach too.
PyObject* call_nested(SessionObject* s, const Value& callee, PyObject* const* args, Py_ssize_t nargs, Value* argv) {
  Engine& e = s->host->engine;
  if (!native_stack_has_room()) {
    // Host function -> program -> host function ...: each level takes
    // native stack, which would otherwise run out and end the process.
    PyErr_SetString(PyExc_RecursionError, "calls between the host and the program nested too deeply");
    return nullptr;
  }
  Value r;
  s->entries++;
  try {
    if (!convert_args(args, nargs, argv)) return nullptr;
    r = vm_call(s->ctx, argv, (int32_t)nargs, callee);
  } catch (const VeskFatal& fatal) {
    keep_pending_fatal(fatal);
    return raise_fatal(fatal);
  }
  if (e.exc.thrown) {
    raise_for_throw((PyObject*)s, false);
    e.exc.thrown = 0;
    return nullptr;
  }
  return to_python(r, (PyObject*)s);
}

}  // namespace

// Under the session's EngineLock.
PyObject* call_value_locked(PyObject* session, const Value& callee, PyObject* const* args, Py_ssize_t nargs) {
  SessionObject* s = (SessionObject*)session;
  HostState& h = *s->host;
  Engine& e = h.engine;
  // Modules its functions import go with the session's program.
  LoadSpaceScope space(s->space ? space_load_space(s->space) : &e.spaces.shared);
  if (!s->ctx->globals) {
    PyErr_SetString(PyExc_RuntimeError, "the session has no program: run one first");
    return nullptr;
  }
  if (nargs > 255) {
    PyErr_SetString(PyExc_TypeError, "too many arguments for a Vesk function");
    return nullptr;
  }
  Value argv[256];
  if (h.depth > 0) return call_nested(s, callee, args, nargs, argv);
  if (!convert_args(args, nargs, argv)) return nullptr;
  if (s->host_error) Py_CLEAR(s->host_error);
  s->host_error_text = nullptr;
  PyObject* result;
  {
    EngineEntry entry(h, s->call_entry);
    s->entries++;
    vm_reset();
    if (s->memory_limit) gc_set_fixed_threshold(gc_threshold_for(s->memory_limit));
    s->ctx->counting = s->instruction_limit >= 0;
    s->ctx->budget = s->instruction_limit;
    try {
      release_python(h);
      Value r = vm_call(s->ctx, argv, (int32_t)nargs, callee);
      reacquire_python(h);
      result = e.exc.thrown ? nullptr : to_python(r, session);
      if (e.exc.thrown) finish_with_throw(s, false);
      // A function without loops or calls passes no safepoint; what its
      // activations left is collected here, where only the roots hold values.
      if (gc_pending(e)) vm_collect_if_due();
    } catch (const VeskFatal& fatal) {
      reacquire_python(h);
      vm_note_fatal(fatal);
      result = raise_fatal(fatal);
    }
    s->ctx->counting = 0;
    if (s->memory_limit) gc_set_fixed_threshold(0);
  }
  release_spaces_if_any(h);
  return result;
}
