// Values between Python and the engine, and the handles through which
// Python holds engine values that have no Python counterpart.
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "module/host.h"
#include "runtime/arena.h"
#include "runtime/dict.h"
#include "runtime/gc.h"
#include "runtime/list.h"

namespace {

// Deeper nesting is refused both ways, which also ends cyclic Python data.
constexpr int MAX_DEPTH = 200;

// Where a value sits, for messages: globals['config']['items'][2].
struct Path {
  PyObject* root;  // a str, or null for "value"
  const Path* parent;
  PyObject* key;  // str, or null with index
  Py_ssize_t index;
};

void append_path(PyObject** text, const Path* p) {
  if (!p || !*text) return;
  append_path(text, p->parent);
  if (!*text) return;
  PyObject* part = p->parent == nullptr ? (p->root ? Py_NewRef(p->root) : PyUnicode_FromString("value"))
                   : p->key             ? PyUnicode_FromFormat("[%R]", p->key)
                                        : PyUnicode_FromFormat("[%zd]", p->index);
  if (!part) {
    Py_CLEAR(*text);
    return;
  }
  PyUnicode_AppendAndDel(text, part);
}

const char FOREIGN_HANDLE[] =
    "the handle belongs to the Vesk object that made it (its owner) and cannot be given to another one (this receiver)";

bool reject(const Path* p, PyObject* obj, const char* why) {
  PyObject* where = PyUnicode_FromString("");
  append_path(&where, p);
  if (!where) return false;
  if (why) PyErr_Format(PyExc_TypeError, "%U: %s", where, why);
  else
    PyErr_Format(PyExc_TypeError,
                 "%U: cannot pass a value of type '%s' to Vesk "
                 "(None, bool, int, float, str, list, tuple, dict with str keys, or a Vesk handle)",
                 where, Py_TYPE(obj)->tp_name);
  Py_DECREF(where);
  return false;
}

bool string_value(PyObject* s, Value* out) {
  Py_ssize_t len;
  const char* data = PyUnicode_AsUTF8AndSize(s, &len);
  if (!data) return false;
  *out = vstr(str_copy_bytes(data, (size_t)len));
  return true;
}

bool convert_in(PyObject* obj, Value* out, const Path* path, int depth);

bool sequence_in(PyObject* obj, Value* out, const Path* path, int depth) {
  Py_ssize_t n = PySequence_Fast_GET_SIZE(obj);
  PyObject** items = PySequence_Fast_ITEMS(obj);
  List* l = n > 0 && n <= LIST_MAX_COUNT ? list_with_capacity((int32_t)n) : list_new();
  *out = vlist(l);
  for (Py_ssize_t i = 0; i < n; i++) {
    Path p{nullptr, path, nullptr, i};
    Value v;
    if (!convert_in(items[i], &v, &p, depth + 1)) return false;
    list_append(l, v);
  }
  return true;
}

bool dict_in(PyObject* obj, Value* out, const Path* path, int depth) {
  Dict* d = dict_new();
  *out = vdict(d);
  PyObject *key, *item;
  Py_ssize_t pos = 0;
  while (PyDict_Next(obj, &pos, &key, &item)) {
    // The key is stored before its type is checked, so the message can show a bad key too;
    // append_path prints the repr of any object.
    Path p{nullptr, path, key, 0};
    if (!PyUnicode_Check(key)) return reject(&p, key, "dict keys must be str");
    Value k, v;
    if (!string_value(key, &k) || !convert_in(item, &v, &p, depth + 1)) return false;
    dict_set(d, k.as.str, v);
  }
  return true;
}

bool convert_in(PyObject* obj, Value* out, const Path* path, int depth) {
  if (depth > MAX_DEPTH) return reject(path, obj, "nested too deeply (or contains itself)");
  if (obj == Py_None) {
    *out = vnull();
  } else if (PyBool_Check(obj)) {
    *out = vbool(obj == Py_True);
  } else if (PyFloat_Check(obj)) {
    *out = vnum(PyFloat_AS_DOUBLE(obj));
  } else if (PyLong_Check(obj)) {
    double d = PyLong_AsDouble(obj);
    if (d == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      return reject(path, obj, "int too large for a Vesk number");
    }
    *out = vnum(d);
  } else if (PyUnicode_Check(obj)) {
    return string_value(obj, out);
  } else if (PyList_Check(obj) || PyTuple_Check(obj)) {
    return sequence_in(obj, out, path, depth);
  } else if (PyDict_Check(obj)) {
    return dict_in(obj, out, path, depth);
  } else if (handle_check(obj)) {
    if (!handle_of(obj, host_state().session, nullptr)) return reject(path, obj, FOREIGN_HANDLE);
    *out = handle_value(obj);
  } else {
    return reject(path, obj, nullptr);
  }
  return true;
}

// Integral numbers that a double holds exactly come back as int.
// Within 2**53 the conversion to long long is defined, and exact exactly
// when the number has no fraction (NaN fails the range test).
PyObject* number_out(double d) {
  if (std::fabs(d) <= 9007199254740992.0) {
    long long i = (long long)d;
    if ((double)i == d) return PyLong_FromLongLong(i);
  }
  return PyFloat_FromDouble(d);
}

// Vesk to Python. Lists and dicts met again on the way (shared or cyclic)
// become the same Python object.
struct OutConverter {
  PyObject* session;
  std::unordered_map<const void*, PyObject*> seen;  // borrowed: each is inside the result

  PyObject* convert(Value v, int depth) {
    switch (v.tag) {
      case T_NULL: Py_RETURN_NONE;
      case T_BOOL: return PyBool_FromLong(vbool_of(v));
      case T_NUMBER: return number_out(v.as.num);
      case T_STRING: return PyUnicode_DecodeUTF8(v.as.str, (Py_ssize_t)vesk_strlen(v.as.str), "replace");
      case T_LIST: return list(v.as.list, depth);
      case T_DICT:
      case T_MODULE: return dict(v.as.dict, depth);
      default: return handle_new(v, session);
    }
  }

  PyObject* list(List* l, int depth) {
    auto it = seen.find(l);
    // The lookup comes before the depth check, so a cycle ends here with a new reference to the
    // object already begun.
    if (it != seen.end()) return Py_NewRef(it->second);
    if (depth > MAX_DEPTH) return too_deep();
    PyObject* out = PyList_New(l->count);
    if (!out) return nullptr;
    // Registered before its items are converted; otherwise a list that contains itself would not
    // be found and would recurse to the depth limit.
    seen[l] = out;
    for (int32_t i = 0; i < l->count; i++) {
      PyObject* item = convert(l->items[i], depth + 1);
      // A null passes up through every level and ends the whole conversion, so the entry left in
      // seen for the released object is not looked up again.
      if (!item) {
        Py_DECREF(out);
        return nullptr;
      }
      // PyList_SET_ITEM takes over the reference to item, unlike the dict insertion below, after
      // which item has to be released.
      PyList_SET_ITEM(out, i, item);
    }
    return out;
  }

  PyObject* dict(Dict* d, int depth) {
    auto it = seen.find(d);
    if (it != seen.end()) return Py_NewRef(it->second);
    if (depth > MAX_DEPTH) return too_deep();
    PyObject* out = PyDict_New();
    if (!out) return nullptr;
    seen[d] = out;
    for (int32_t i = 0; i < d->capacity; i++) {
      DictEntry* e = dict_slot_entry(d, i);
      if (!e) continue;
      PyObject* item = convert(e->value, depth + 1);
      if (!item || PyDict_SetItemString(out, e->key, item) < 0) {
        Py_XDECREF(item);
        Py_DECREF(out);
        return nullptr;
      }
      Py_DECREF(item);
    }
    return out;
  }

  PyObject* too_deep() {
    PyErr_SetString(PyExc_ValueError, "Vesk value nested too deeply to convert");
    return nullptr;
  }
};

}  // namespace

// ---- handles ----

struct HandleObject {
  PyObject_HEAD vectorcallfunc vectorcall;
  Value value;
  PyObject* session;
  HostState* host;      // the session's engine, whose heap holds the value
  ProgramSpace* space;  // the code the value points into
  HandleObject* prev;   // in the host's list of live handles, for its collector
  HandleObject* next;
};

namespace {

// Any thread that holds the interpreter lock may drop a handle, also while
// its engine runs on another thread: only the handle lists and the space
// counts are touched, under their own lock.
void handle_dealloc(PyObject* self) {
  HandleObject* h = (HandleObject*)self;
  if (HostState* host = h->host) {
    EngineScope current(&host->engine);
    {
      std::lock_guard<std::mutex> held(host->handles_lock);
      if (h->prev) h->prev->next = h->next;
      else host->handles = h->next;
      if (h->next) h->next->prev = h->prev;
    }
    space_unref(h->space);
  }
  Py_XDECREF(h->session);
  Py_TYPE(self)->tp_free(self);
}

const char* kind_of(Value v) {
  switch (v.tag) {
    case T_FUNCTION: return "function";
    case T_CLASS: return "class";
    case T_INSTANCE: return "instance";
    case T_BUILTIN:
    case T_HOST: return "builtin";
    default: return vesk_type_name(v.tag);
  }
}

PyObject* handle_repr(PyObject* self) {
  Value v = ((HandleObject*)self)->value;
  const char* name = v.tag == T_FUNCTION   ? v.as.fn->name
                     : v.tag == T_CLASS    ? v.as.cls->name
                     : v.tag == T_INSTANCE ? v.as.inst->cls->name
                     : v.tag == T_HOST     ? v.as.host->name
                                           : nullptr;
  if (v.tag == T_INSTANCE) return PyUnicode_FromFormat("<Vesk instance of %s>", name ? name : "?");
  return PyUnicode_FromFormat("<Vesk %s %s>", kind_of(v), name ? name : "");
}

PyObject* handle_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  HandleObject* h = (HandleObject*)self;
  if (kwnames && PyTuple_GET_SIZE(kwnames) > 0) {
    PyErr_SetString(PyExc_TypeError, "Vesk functions take positional arguments only");
    return nullptr;
  }
  // nargsf may carry a flag bit beside the count, which PyVectorcall_NARGS removes.
  return session_call_value(h->session, h->value, args, PyVectorcall_NARGS(nargsf));
}

Py_hash_t handle_hash(PyObject* self) {
  Value v = ((HandleObject*)self)->value;
  // Built from the same two fields that handle_richcompare tests, so handles that compare equal
  // also hash equal, as Python dicts and sets require.
  return (Py_hash_t)((v.as.bits >> 4) ^ (uint64_t)v.tag);
}

PyObject* handle_richcompare(PyObject* a, PyObject* b, int op) {
  if (!handle_check(b) || (op != Py_EQ && op != Py_NE)) Py_RETURN_NOTIMPLEMENTED;
  Value x = ((HandleObject*)a)->value, y = ((HandleObject*)b)->value;
  // handle_new makes a fresh object each time, so one engine value can have several handles. They
  // are equal when tag and bits agree, whatever their sessions.
  bool same = x.tag == y.tag && x.as.bits == y.as.bits;
  // For != the inner comparison is false, so differing values give false == false, which is True.
  return PyBool_FromLong(same == (op == Py_EQ));
}

PyObject* handle_get_kind(PyObject* self, void*) { return PyUnicode_FromString(kind_of(((HandleObject*)self)->value)); }

PyGetSetDef handle_getset[] = {
    {"kind", handle_get_kind, nullptr, "function, class, instance or builtin", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject HandleType = {
    PyVarObject_HEAD_INIT(nullptr, 0) "_zorv.Handle", /* tp_name */
    sizeof(HandleObject),                             /* tp_basicsize */
};
#pragma GCC diagnostic pop

bool handle_types_ready() {
  HandleType.tp_dealloc = handle_dealloc;
  HandleType.tp_repr = handle_repr;
  HandleType.tp_call = PyVectorcall_Call;
  HandleType.tp_vectorcall_offset = offsetof(HandleObject, vectorcall);
  HandleType.tp_hash = handle_hash;
  HandleType.tp_richcompare = handle_richcompare;
  HandleType.tp_getset = handle_getset;
  HandleType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL;
  HandleType.tp_doc =
      "An engine value held by Python: a Vesk function, class or instance. "
      "Functions and classes are called like Python callables.";
  return PyType_Ready(&HandleType) == 0;
}

// An exact comparison is enough, because the type's flags do not allow subclasses.
bool handle_check(PyObject* obj) { return Py_TYPE(obj) == &HandleType; }

// Casts without a check, so obj must have passed handle_check.
Value handle_value(PyObject* obj) { return ((HandleObject*)obj)->value; }

bool handle_of(PyObject* obj, PyObject* session, const char* where) {
  if (((HandleObject*)obj)->session == session && session) return true;
  if (where) PyErr_Format(PyExc_TypeError, "%s: %s", where, FOREIGN_HANDLE);
  return false;
}

PyObject* handle_new(Value v, PyObject* session) {
  HandleObject* h = PyObject_New(HandleObject, &HandleType);
  if (!h) return nullptr;
  h->vectorcall = handle_vectorcall;
  h->value = v;
  h->session = Py_XNewRef(session);
  h->host = session ? &host_state() : nullptr;
  h->space = session ? session_space(session) : nullptr;
  space_ref(h->space);
  h->prev = nullptr;
  h->next = nullptr;
  if (HostState* host = h->host) {
    std::lock_guard<std::mutex> held(host->handles_lock);
    h->next = host->handles;
    if (host->handles) host->handles->prev = h;
    host->handles = h;
  }
  return (PyObject*)h;
}

void mark_handles() {
  HostState& host = host_state();
  std::lock_guard<std::mutex> held(host.handles_lock);
  for (HandleObject* h = host.handles; h; h = h->next) gc_mark_value(h->value);
}

// An int of at most one digit, read without a call (most ints a host
// passes); false for the others.
static inline bool small_int(PyObject* obj, long long* out) {
#if PY_VERSION_HEX >= 0x030C0000
  if (!PyUnstable_Long_IsCompact((PyLongObject*)obj)) return false;
  *out = (long long)PyUnstable_Long_CompactValue((PyLongObject*)obj);
  return true;
#else
  Py_ssize_t size = Py_SIZE(obj);
  if (size < -1 || size > 1) return false;
  *out = size * (long long)((PyLongObject*)obj)->ob_digit[0];
  return true;
#endif
}

bool to_vesk_scalar(PyObject* obj, Value* out) {
  if (PyFloat_CheckExact(obj)) {
    *out = vnum(PyFloat_AS_DOUBLE(obj));
  } else if (PyLong_CheckExact(obj)) {
    long long i;
    if (!small_int(obj, &i)) {
      int overflow;
      i = PyLong_AsLongLongAndOverflow(obj, &overflow);
      if (overflow) return false;
    }
    *out = vnum((double)i);
  } else if (obj == Py_None) {
    *out = vnull();
  } else if (PyBool_Check(obj)) {
    *out = vbool(obj == Py_True);
  } else if (PyUnicode_CheckExact(obj)) {
    return string_value(obj, out) || (PyErr_Clear(), false);
  } else {
    return false;
  }
  return true;
}

bool to_vesk(PyObject* obj, Value* out, PyObject* where) {
  // A null where makes messages begin with "value".
  Path root{where, nullptr, nullptr, 0};
  return convert_in(obj, out, &root, 0);
}

PyObject* to_python(Value v, PyObject* session) {
  switch (v.tag) {  // the common scalars without a converter
    case T_NULL: Py_RETURN_NONE;
    case T_BOOL: return PyBool_FromLong(vbool_of(v));
    case T_NUMBER: return number_out(v.as.num);
    default: break;
  }
  // The map of seen objects lasts for this one call, so a list shared within v stays shared in the
  // result, while a second call builds new Python objects.
  OutConverter c{session, {}};
  return c.convert(v, 0);
}

// ---- shared conversion (the bindings of a run) ----

namespace {

// Vesk to Python without recursion, for values of any depth. memo maps an
// engine address (an int) to the Python object made of it: what the memo
// holds is shared with every conversion that uses the same memo, strings
// included. What a conversion makes is charged against limits: an
// estimate of the Python objects' sizes, and the wall time of the call.
struct SharedConverter {
  PyObject* session;
  PyObject* memo;
  ConversionLimits* limits;
  std::chrono::steady_clock::time_point deadline;
  uint32_t steps = 0;

  // One open container: the Python object being filled, the engine one
  // read, and the next element (list index or dict slot).
  struct Open {
    PyObject* out;
    Value from;
    int32_t next;
  };
  std::vector<Open> stack;

  bool charge(size_t bytes) {
    limits->used += bytes;
    if (limits->memory && limits->used > limits->memory) {
      PyErr_SetString(g_errors.memory_limit, "Memory limit exceeded while converting a value to Python");
      return false;
    }
    if (limits->seconds > 0 && ++steps % 4096 == 0 && std::chrono::steady_clock::now() > deadline) {
      PyErr_SetString(g_errors.timeout, "Time limit exceeded while converting a value to Python");
      return false;
    }
    return true;
  }

  // A new reference to what v converts to; containers come back empty and
  // are pushed to be filled. Null with an exception set.
  PyObject* start(Value v) {
    switch (v.tag) {
      case T_NULL: Py_RETURN_NONE;
      case T_BOOL: return PyBool_FromLong(vbool_of(v));
      case T_NUMBER: return charge(32) ? number_out(v.as.num) : nullptr;
      case T_STRING:
      case T_LIST:
      case T_DICT:
      case T_MODULE: break;
      default: return handle_new(v, session);
    }
    PyObject* key = PyLong_FromVoidPtr((void*)v.as.str);
    if (!key) return nullptr;
    PyObject* known = PyDict_GetItemWithError(memo, key);  // borrowed
    if (known || PyErr_Occurred()) {
      Py_DECREF(key);
      return known ? Py_NewRef(known) : nullptr;
    }
    PyObject* out = fresh(v);
    if (out && PyDict_SetItem(memo, key, out) < 0) Py_CLEAR(out);
    Py_DECREF(key);
    if (out && v.tag != T_STRING) stack.push_back({out, v, 0});
    return out;
  }

  PyObject* fresh(Value v) {
    if (v.tag == T_STRING) {
      size_t n = vesk_strlen(v.as.str);
      return charge(n + 64) ? PyUnicode_DecodeUTF8(v.as.str, (Py_ssize_t)n, "replace") : nullptr;
    }
    if (v.tag == T_LIST) return charge(64 + 8 * (size_t)v.as.list->count) ? PyList_New(v.as.list->count) : nullptr;
    return charge(64 + 48 * (size_t)v.as.dict->count) ? PyDict_New() : nullptr;
  }

  // Fills the innermost open container by one element; false on failure.
  bool step() {
    Open& top = stack.back();
    if (top.from.tag == T_LIST) {
      List* l = top.from.as.list;
      // A list the program changed while the host converts it is not
      // possible (no program runs), but its count is checked all the same.
      if (top.next >= l->count || top.next >= PyList_GET_SIZE(top.out)) {
        stack.pop_back();
        return true;
      }
      int32_t i = top.next++;
      PyObject* out = top.out;
      PyObject* item = start(l->items[i]);
      if (!item) return false;
      PyList_SET_ITEM(out, i, item);
      return true;
    }
    Dict* d = top.from.as.dict;
    while (top.next < d->capacity && !dict_slot_entry(d, top.next)) top.next++;
    if (top.next >= d->capacity) {
      stack.pop_back();
      return true;
    }
    DictEntry* e = dict_slot_entry(d, top.next++);
    PyObject* out = top.out;
    // Keys that are not UTF-8 are decoded as values are.
    PyObject* key = PyUnicode_DecodeUTF8(e->key, (Py_ssize_t)vesk_strlen(e->key), "replace");
    PyObject* item = key ? start(e->value) : nullptr;
    bool ok = item && PyDict_SetItem(out, key, item) == 0;
    Py_XDECREF(key);
    Py_XDECREF(item);
    return ok;
  }

  PyObject* convert(Value v) {
    if (limits->seconds > 0)
      deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                        std::chrono::duration<double>(limits->seconds));
    PyObject* root = start(v);
    while (root && !stack.empty()) {
      if (!step()) Py_CLEAR(root);
    }
    // A list left unfilled by a failure holds null items; the memo keeps it
    // for nothing else, so it goes with the failed conversion.
    if (!root) PyDict_Clear(memo);
    return root;
  }
};

}  // namespace

PyObject* to_python_shared(Value v, PyObject* session, PyObject* memo, ConversionLimits* limits) {
  SharedConverter c{session, memo, limits, {}, 0, {}};
  return c.convert(v);
}
