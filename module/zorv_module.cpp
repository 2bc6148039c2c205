// The Python face of the engine: run, run_trace, the import bridge, and the
// host API's types (module/session.cpp, module/convert.cpp).
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "builtins/builtins.h"
#include "bytecode/instr.h"
#include "module/document.h"
#include "module/driver.h"
#include "module/host.h"
#include "module/tokens.h"
#include "runtime/display.h"
#include "runtime/error.h"
#include "runtime/state.h"
#include "vm/builtin_table.h"
#include "vm/engine.h"
#include "vm/fused_forms.h"
#include "vm/vm.h"

namespace {

// Per process, read and written under the interpreter lock only: the
// module, the arguments set_args gave, which every run starts with, and
// the engines of finished _zorv.run calls, kept for the next ones (a fresh
// engine maps and faults in its heap: 40 us a run).
struct ModuleState {
  PyObject* module = nullptr;
  std::vector<std::string> args;
  std::vector<HostState*> idle_run_engines;
};
ModuleState g_module;
constexpr size_t IDLE_RUN_ENGINES = 4;

HostState* take_run_engine() {
  if (g_module.idle_run_engines.empty()) return new (std::nothrow) HostState(nullptr);
  HostState* host = g_module.idle_run_engines.back();
  g_module.idle_run_engines.pop_back();
  return host;
}

void give_back_run_engine(HostState* host) {
  if (g_module.idle_run_engines.size() < IDLE_RUN_ENGINES) {
    try {
      g_module.idle_run_engines.push_back(host);
      return;
    } catch (const std::bad_alloc&) {}
  }
  delete host;
}

char* copy_text(const char* data, Py_ssize_t len) {
  char* copy = (char*)malloc((size_t)len + 1);
  if (!copy) return nullptr;
  memcpy(copy, data, (size_t)len);
  copy[len] = '\0';
  return copy;
}

void keep_callback_error() {
  bool stop = PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) || PyErr_ExceptionMatches(PyExc_SystemExit);
  PyObject *type, *exc, *tb;
  PyErr_Fetch(&type, &exc, &tb);
  PyErr_NormalizeException(&type, &exc, &tb);
  if (tb) PyException_SetTraceback(exc, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  if (stop) {
    Py_XSETREF(host_state().import_hook.stop, exc);
    rt().exc.stop_run = true;
  } else {
    Py_XSETREF(host_state().import_hook.error, exc);
  }
}

// A PermissionError from the callback refuses the import: its text becomes
// the program's catchable error, in place of "Cannot find module".
bool refused_by_callback() {
  if (!PyErr_ExceptionMatches(PyExc_PermissionError)) return false;
  PyObject *type, *exc, *tb;
  PyErr_Fetch(&type, &exc, &tb);
  PyErr_NormalizeException(&type, &exc, &tb);
  PyObject* text = exc ? PyObject_Str(exc) : nullptr;
  const char* message = text ? PyUnicode_AsUTF8(text) : nullptr;
  if (!message) PyErr_Clear();
  vesk_error("%s", message ? message : "import refused");
  Py_XDECREF(text);
  Py_XDECREF(type);
  Py_XDECREF(exc);
  Py_XDECREF(tb);
  return true;
}

char* py_import_callback(const char* path, const char* base_dir) {
  if (!host_state().import_hook.callable) return nullptr;
  PythonLock python;
  // Output of the program so far, then of the callback, in that order.
  fflush(stdout);
  fflush(stderr);
  PyObject* result = PyObject_CallFunction(host_state().import_hook.callable, "ss", path, base_dir);
  // Taken before flushing, which runs Python code.
  if (!result && !refused_by_callback()) keep_callback_error();
  flush_python_streams();
  if (!result) return nullptr;
  Py_CLEAR(host_state().import_hook.error);
  const char* data = nullptr;
  Py_ssize_t len = 0;
  if (PyUnicode_Check(result)) {
    data = PyUnicode_AsUTF8AndSize(result, &len);
    if (!data) PyErr_Clear();
  } else if (PyBytes_Check(result)) {
    if (PyBytes_AsStringAndSize(result, (char**)&data, &len) < 0) {
      PyErr_Clear();
      data = nullptr;
    }
  }
  char* copy = data ? copy_text(data, len) : nullptr;
  Py_DECREF(result);
  return copy;
}

}  // namespace

void install_import_callback(PyObject* import_cb) {
  if (import_cb == Py_None) {
    host_state().import_hook.callable = nullptr;
    engine().host.import = nullptr;
  } else {
    host_state().import_hook.callable = import_cb;
    engine().host.import = py_import_callback;
  }
}

bool restore_callback_stop() {
  if (!host_state().import_hook.stop) return false;
  PyObject* stop = host_state().import_hook.stop;
  host_state().import_hook.stop = nullptr;
  PyErr_Restore(Py_NewRef((PyObject*)Py_TYPE(stop)), stop, PyException_GetTraceback(stop));
  return true;
}

static void flush_python_stream(const char* name) {
  PyObject* stream = PySys_GetObject(name);  // borrowed
  if (!stream || stream == Py_None) return;
  PyObject* r = PyObject_CallMethod(stream, "flush", nullptr);
  if (r) Py_DECREF(r);
  else PyErr_Clear();
}

void flush_python_streams() {
  flush_python_stream("stdout");
  flush_python_stream("stderr");
}

// Names and paths are raw bytes; undecodable bytes are replaced rather than
// lost. None for a null text.
static PyObject* decode_text(const char* text) {
  if (!text) return Py_NewRef(Py_None);
  return PyUnicode_DecodeUTF8(text, (Py_ssize_t)strlen(text), "replace");
}

// Attaches where the throw was raised: vesk_line, vesk_module and
// vesk_traceback (outermost activation first).
void attach_location(PyObject* exc) {
  const std::vector<ThrowSite>& sites = vm_throw_sites();
  PyObject* trace = PyList_New(0);
  if (!trace) return;
  for (size_t i = sites.size(); i-- > 0;) {
    const ThrowSite& s = sites[i];
    PyObject* entry = Py_BuildValue("(NNi)", decode_text(s.name ? s.name : "?"), decode_text(s.source), (int)s.line);
    if (!entry || PyList_Append(trace, entry) < 0) {
      Py_XDECREF(entry);
      Py_DECREF(trace);
      PyErr_Clear();
      return;
    }
    Py_DECREF(entry);
  }
  int line = sites.empty() ? 0 : sites.front().line;
  const char* source = sites.empty() ? nullptr : sites.front().source;
  PyObject* line_obj = PyLong_FromLong(line);
  PyObject* source_obj = decode_text(source);
  if (line_obj) PyObject_SetAttrString(exc, "vesk_line", line_obj);
  if (source_obj) PyObject_SetAttrString(exc, "vesk_module", source_obj);
  PyObject_SetAttrString(exc, "vesk_traceback", trace);
  Py_XDECREF(line_obj);
  Py_XDECREF(source_obj);
  Py_DECREF(trace);
  PyErr_Clear();
}

PyObject* uncaught_exception(PyObject* type) {
  char text[512];
  vesk_display(text, sizeof text, rt().exc.value);
  // The text is raw bytes; undecodable bytes are replaced rather than lost.
  PyObject* shown = PyUnicode_DecodeUTF8(text, (Py_ssize_t)strlen(text), "replace");
  if (!shown) return nullptr;
  PyObject* full = PyUnicode_FromFormat("[Uncaught throw] %U", shown);
  Py_DECREF(shown);
  if (!full) return nullptr;
  PyObject* exc = PyObject_CallOneArg(type, full);
  Py_DECREF(full);
  if (exc) attach_location(exc);
  return exc;
}

bool document_text(PyObject* json, const char** data, Py_ssize_t* len) {
  if (PyUnicode_Check(json)) {
    *data = PyUnicode_AsUTF8AndSize(json, len);
    return *data != nullptr;
  }
  if (PyBytes_Check(json)) {
    char* buf;
    if (PyBytes_AsStringAndSize(json, &buf, len) < 0) return false;
    *data = buf;
    return true;
  }
  PyErr_SetString(PyExc_TypeError, "json must be str or bytes");
  return false;
}

namespace {

PyObject* raise_uncaught() {
  // The engine's own "Out of memory" leaves the run as a MemoryError.
  PyObject* type = vesk_is_out_of_memory(rt().exc.value) ? PyExc_MemoryError : PyExc_RuntimeError;
  PyObject* exc = uncaught_exception(type);
  if (!exc) return nullptr;
  if (host_state().import_hook.error && rt().exc.value.tag == T_STRING &&
      strncmp(rt().exc.value.as.str, "Cannot find module '", 20) == 0) {
    PyException_SetCause(exc, Py_NewRef(host_state().import_hook.error));
    PyException_SetContext(exc, Py_NewRef(host_state().import_hook.error));
  }
  PyErr_SetObject(type, exc);
  Py_DECREF(exc);
  return nullptr;
}

// The file system path of a module's __file__ as bytes, or empty.
std::string module_file(PyObject* module) {
  std::string path;
  PyObject* file = module ? PyObject_GetAttrString(module, "__file__") : nullptr;
  PyObject* bytes = file && PyUnicode_Check(file) ? PyUnicode_EncodeFSDefault(file) : nullptr;
  if (bytes) path = PyBytes_AsString(bytes);
  Py_XDECREF(bytes);
  Py_XDECREF(file);
  PyErr_Clear();
  return path;
}

// path without its last count components, made absolute; empty when that fails.
std::string parent_dir(const std::string& path, int count) {
  std::string dir = path;
  for (int i = 0; i < count; i++) {
    size_t slash = dir.rfind('/');
    if (slash == std::string::npos) return "";
    dir.resize(slash);
  }
  char resolved[PATH_MAX];
  return realpath(dir.empty() ? "/" : dir.c_str(), resolved) ? resolved : "";
}

// The folder holding the vesk_lang package the engine belongs to: that of
// the vesk_lang the host imported, else a vesk_lang beside this module.
std::string package_root_of(PyObject* self) {
  PyObject* package = PyDict_GetItemString(PyImport_GetModuleDict(), "vesk_lang");  // borrowed
  std::string init = module_file(package);
  if (!init.empty()) return parent_dir(init, 2);
  std::string beside = parent_dir(module_file(self), 1);
  struct stat st;
  if (!beside.empty() && stat((beside + "/vesk_lang/__init__.py").c_str(), &st) == 0) return beside;
  return "";
}

}  // namespace

std::string host_package_root() { return package_root_of(g_module.module); }
const std::vector<std::string>& host_args() { return g_module.args; }

namespace {

PyObject* finish_run(int rc) {
  if (restore_callback_stop()) return nullptr;
  if (rc == 0) Py_RETURN_NONE;
  // Ended from outside (Ctrl-C): the exception the host's poll took.
  if (rt().exc.stop != STOP_NONE) return raise_for_throw(nullptr, true);
  return raise_uncaught();
}

PyObject* run(PyObject* self, PyObject* args, PyObject* kwargs, int trace) {
  static const char* kwlist[] = {"json", "base_dir", "import_cb", nullptr};
  PyObject* json;
  const char* base_dir = ".";
  PyObject* import_cb = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, trace ? "O|sO:run_trace" : "O|sO:run", (char**)kwlist, &json,
                                   &base_dir, &import_cb))
    return nullptr;
  const char* data;
  Py_ssize_t len;
  if (!document_text(json, &data, &len)) return nullptr;
  char* copy = copy_text(data, len);
  if (!copy) return PyErr_NoMemory();

  // An engine of its own for each run (one kept from an earlier run, or a
  // new one when runs nest): it keeps the interpreter lock throughout.
  HostState* host = take_run_engine();
  if (!host) {
    free(copy);
    return PyErr_NoMemory();
  }
  PyObject* result;
  {
    EngineLock lock(host);
    int rc;
    {
      EngineEntry entry{EntryOptions{}};
      flush_python_streams();
      install_import_callback(import_cb);
      vm_set_host_package_root(package_root_of(self).c_str());
      proc_set_args(g_module.args);
      rc = vm_run_json(copy, base_dir, trace);
      free(copy);
      install_import_callback(Py_None);
    }
    fflush(stdout);
    fflush(stderr);
    result = finish_run(rc);
    vm_release_run();
    // The engine serves later runs: what its callback raised is this run's.
    Py_CLEAR(host_state().import_hook.error);
  }
  give_back_run_engine(host);
  return result;
}

PyObject* py_vesk_run(PyObject* self, PyObject* args, PyObject* kwargs) { return run(self, args, kwargs, 0); }
PyObject* py_vesk_run_trace(PyObject* self, PyObject* args, PyObject* kwargs) { return run(self, args, kwargs, 1); }

const char* const OPERAND_KIND_NAMES[] = {"none",   "const",  "name", "operator", "count",    "line",
                                          "target", "method", "try",  "import",   "function", "class"};
static_assert(sizeof OPERAND_KIND_NAMES / sizeof OPERAND_KIND_NAMES[0] == OPERAND_CLASS + 1);
const char* const FLOW_NAMES[] = {"next", "jump", "branch", "call", "end"};
static_assert(sizeof FLOW_NAMES / sizeof FLOW_NAMES[0] == FLOW_END + 1);

// opcodes(): a dict per document opcode, in opcode order, of its facts
// (bytecode/instr.h): name, operand, flow, pops, pushes, per_operand,
// jump_pops.
PyObject* py_vesk_opcodes(PyObject*, PyObject*) {
  PyObject* out = PyTuple_New(OPCODE_COUNT);
  if (!out) return nullptr;
  for (int32_t op = 0; op < OPCODE_COUNT; op++) {
    const OpcodeFacts& f = opcode_facts(op);
    PyObject* d =
        Py_BuildValue("{s:s,s:s,s:s,s:i,s:i,s:i,s:i}", "name", f.name, "operand", OPERAND_KIND_NAMES[f.operand], "flow",
                      FLOW_NAMES[f.flow], "pops", (int)f.pops, "pushes", (int)f.pushes, "per_operand",
                      (int)f.per_operand, "jump_pops", (int)f.jump_pops);
    if (!d) {
      Py_DECREF(out);
      return nullptr;
    }
    PyTuple_SET_ITEM(out, op, d);
  }
  return out;
}

// One fused form's dict for fused_forms(); row is null for a redirected
// test, which no pattern makes.
PyObject* fused_form_dict(int32_t form, const char* kind, const FusedForm* row, const char* doc) {
  PyObject* pattern = PyList_New(0);
  PyObject* packs = PyList_New(0);
  bool ok = pattern && packs;
  for (int32_t k = 0; ok && row && k < pattern_length(*row); k++) {
    const MatchElem& e = row->pattern[k];
    std::string text = describe_match(e);
    if (e.kind == M_OP_OR) text += std::string(" or ") + fused_form_name(e.alt);
    PyObject* item = PyUnicode_FromString(text.c_str());
    ok = item && PyList_Append(pattern, item) == 0;
    Py_XDECREF(item);
  }
  for (int32_t k = 0; ok && row && k < MAX_PACKS && row->packs[k].kind != P_NONE; k++) {
    PyObject* item = Py_BuildValue("(si)", describe_pack(row->packs[k].kind), (int)row->packs[k].from);
    ok = item && PyList_Append(packs, item) == 0;
    Py_XDECREF(item);
  }
  PyObject* d = nullptr;
  if (ok) {
    int32_t fallback = fallback_of(form);
    PyObject* fb = fallback != form ? PyUnicode_FromString(fused_form_name(fallback)) : (Py_INCREF(Py_None), Py_None);
    if (fb)
      d = Py_BuildValue("{s:s,s:s,s:s,s:N,s:O,s:O,s:i,s:i,s:s}", "name", fused_form_name(form), "kind", kind, "origin",
                        opcode_name(form), "fallback", fb, "pattern", pattern, "packs", packs, "target_from",
                        row ? (int)row->target_from : 0, "identity_from", row ? (int)row->identity_from : 0, "doc",
                        doc);
  }
  Py_XDECREF(pattern);
  Py_XDECREF(packs);
  return d;
}

// Appends d to out and lets it go; false (with the error set) when d is
// null or appending fails.
bool append_new(PyObject* out, PyObject* d) {
  bool ok = d && PyList_Append(out, d) == 0;
  Py_XDECREF(d);
  return ok;
}

// fused_forms(): a dict per fused form, in the order the compaction tries
// them: folds, then superinstructions, then the redirected tests of && and ||.
PyObject* py_vesk_fused_forms(PyObject*, PyObject*) {
  PyObject* out = PyList_New(0);
  if (!out) return nullptr;
  bool ok = true;
  int32_t n;
  const FusedForm* folds = fold_rows(&n);
  for (int32_t i = 0; ok && i < n; i++)
    ok = append_new(out, fused_form_dict(folds[i].form, "fold", &folds[i], folds[i].doc));
  const FusedForm* supers = superinstruction_rows(&n);
  for (int32_t i = 0; ok && i < n; i++)
    ok = append_new(out, fused_form_dict(supers[i].form, "superinstruction", &supers[i], supers[i].doc));
  const RedirectedForm* redirected = redirected_rows(&n);
  for (int32_t i = 0; ok && i < n; i++)
    ok = append_new(out, fused_form_dict(redirected[i].form, "redirected", nullptr, redirected[i].doc));
  if (!ok) Py_CLEAR(out);
  return out;
}

// builtin_names(): the names every run binds to builtins, in table order.
PyObject* py_vesk_builtin_names(PyObject*, PyObject*) {
  const int32_t n = builtin_count();
  PyObject* out = PyTuple_New(n);
  if (!out) return nullptr;
  for (int32_t i = 0; i < n; i++) {
    PyObject* name = PyUnicode_FromString(builtin_name(i));
    if (!name) {
      Py_DECREF(out);
      return nullptr;
    }
    PyTuple_SET_ITEM(out, i, name);
  }
  return out;
}

// set_args(sequence of str or bytes): what proc.args() gives in later runs.
PyObject* py_vesk_set_args(PyObject*, PyObject* arg) {
  PyObject* seq = PySequence_Fast(arg, "set_args takes a sequence of strings");
  if (!seq) return nullptr;
  std::vector<std::string> args;
  Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
  for (Py_ssize_t i = 0; i < n; i++) {
    PyObject* item = PySequence_Fast_GET_ITEM(seq, i);
    Py_ssize_t len = 0;
    char* text = nullptr;
    if (PyUnicode_Check(item)) text = (char*)PyUnicode_AsUTF8AndSize(item, &len);
    else if (PyBytes_Check(item) && PyBytes_AsStringAndSize(item, &text, &len) < 0) text = nullptr;
    if (!text || memchr(text, 0, (size_t)len)) {
      if (!PyErr_Occurred())
        PyErr_SetString(PyExc_ValueError, "set_args: each argument must be a str or bytes without NUL");
      Py_DECREF(seq);
      return nullptr;
    }
    args.emplace_back(text, (size_t)len);
  }
  Py_DECREF(seq);
  g_module.args = std::move(args);
  Py_RETURN_NONE;
}

// The engine writes through C stdio, whose buffers Python's own streams do
// not see.
PyObject* py_vesk_flush(PyObject*, PyObject*) {
  errno = 0;
  if (fflush(nullptr) != 0) return PyErr_SetFromErrno(PyExc_OSError);
  Py_RETURN_NONE;
}

PyMethodDef ZorvMethods[] = {
    {"run", (PyCFunction)(void (*)(void))py_vesk_run, METH_VARARGS | METH_KEYWORDS,
     "run(json, base_dir='.', import_cb=None)\n"
     "Execute a Vesk bytecode JSON document.\n"
     "Raises RuntimeError on an uncaught throw."},
    {"run_trace", (PyCFunction)(void (*)(void))py_vesk_run_trace, METH_VARARGS | METH_KEYWORDS,
     "run_trace(json, base_dir='.', import_cb=None)\n"
     "Same as run, but prints each executed instruction to standard error."},
    {"opcodes", py_vesk_opcodes, METH_NOARGS,
     "opcodes()\n"
     "A dict per opcode a document may hold, in opcode order: name, operand (its kind), flow (next, jump,\n"
     "branch, call or end), and the stack effect when it does not jump: pops (plus per_operand for each\n"
     "unit of its count operand, argc for METHOD_CALL) and pushes; jump_pops, what it pops when it jumps."},
    {"fused_forms", py_vesk_fused_forms, METH_NOARGS,
     "fused_forms()\n"
     "A dict per internal instruction the compaction makes, in the order it tries them: name, kind (fold,\n"
     "superinstruction or redirected), origin, fallback (None for none), pattern, packs, target_from,\n"
     "identity_from and doc."},
    {"builtin_names", py_vesk_builtin_names, METH_NOARGS,
     "builtin_names()\n"
     "The names every run binds to builtin functions."},
    {"set_args", py_vesk_set_args, METH_O,
     "set_args(args)\n"
     "The list of strings that proc.args() returns in the runs that follow."},
    {"flush", py_vesk_flush, METH_NOARGS,
     "flush()\n"
     "Writes out what runs left buffered for standard output and standard error; raises OSError when it\n"
     "cannot be written."},
    {"document", py_vesk_document, METH_O,
     "document(code)\n"
     "The bytecode document text vesk_lang's writer makes of a code array, or None when the array holds a\n"
     "value that the writer refuses or writes by itself."},
    {"tokens", py_vesk_tokens, METH_VARARGS,
     "tokens(source, token_type, keywords, op_text)\n"
     "The tokens of source as vesk_lang's lexer makes them (token_type objects), or None when the source\n"
     "holds anything but what the lexer's token pattern takes whole; the lexer then lexes it itself."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef zorv_module = {
    PyModuleDef_HEAD_INIT,
    "_zorv",
    "The Vesk engine as an extension module, which spares the host a separate process per run.",
    -1,
    ZorvMethods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__zorv(void) {
  PyObject* m = PyModule_Create2(&zorv_module, 1013);
  if (!m) return nullptr;
  g_module.module = m;
  note_main_thread();
  if (!host_errors_init(m) || !handle_types_ready() || !session_type_ready() ||
      PyModule_AddObjectRef(m, "Session", (PyObject*)&SessionType) < 0 ||
      PyModule_AddObjectRef(m, "Handle", (PyObject*)&HandleType) < 0) {
    Py_DECREF(m);
    return nullptr;
  }
  return m;
}
