// The text of a bytecode document, written from the compiler's code array
// as vesk_lang/bytecode.py's value-by-value writer writes it: one
// instruction per line at the top level, strings with only the five escapes
// the loader decodes, integral floats below 1e16 as integers (-0 keeping its
// sign), other floats as repr writes them. A value that writer would refuse
// or write by another rule (a type other than None, bool, int, float, str,
// dict, list and tuple, a subclass of one, a float that is not finite, a
// key that is not a string) or nesting deeper than MAX_DEPTH gives None,
// and bytecode.py writes the document itself.
#include "module/document.h"

#include <cmath>
#include <cstdio>
#include <string>

namespace {

// Deeper than any document the compiler writes (its syntax nests 500 deep),
// and a few hundred kilobytes of native stack at most.
constexpr int MAX_DEPTH = 2000;

// Writes characters of type Ch: one byte while every character of the text
// is below 256 (the common case, and a tenth of the memory), four bytes
// when one is not.
template <typename Ch>
struct Writer {
  std::basic_string<Ch> out;
  bool refused = false;  // a value left to bytecode.py
  bool wide = false;     // a character that Ch cannot hold

  void ascii(const char* s) {
    while (*s) out.push_back((Ch)(unsigned char)*s++);
  }
  bool put(Py_UCS4 c) {
    if (sizeof(Ch) == 1 && c > 0xFF) {
      wide = true;
      return false;
    }
    out.push_back((Ch)c);
    return true;
  }
};

// False with a Python error set when memory runs out, and when a value is
// refused or a character too wide (with those flags set).
template <typename Ch>
bool value(Writer<Ch>& w, PyObject* v, int depth);

template <typename Ch>
bool string(Writer<Ch>& w, PyObject* s) {
  if (PyUnicode_READY(s) < 0) return false;
  int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  w.out.push_back('"');
  for (Py_ssize_t i = 0; i < n; i++) {
    Py_UCS4 c = PyUnicode_READ(kind, data, i);
    switch (c) {
      case '"': w.ascii("\\\""); break;
      case '\\': w.ascii("\\\\"); break;
      case '\n': w.ascii("\\n"); break;
      case '\r': w.ascii("\\r"); break;
      case '\t': w.ascii("\\t"); break;
      default:
        if (!w.put(c)) return false;
    }
  }
  w.out.push_back('"');
  return true;
}

// Appends the text of a str() or repr() of a number (ASCII).
template <typename Ch>
bool text_of(Writer<Ch>& w, PyObject* made) {
  if (!made) return false;
  Py_ssize_t n = PyUnicode_GET_LENGTH(made);
  for (Py_ssize_t i = 0; i < n; i++) w.out.push_back((Ch)PyUnicode_READ_CHAR(made, i));
  Py_DECREF(made);
  return true;
}

template <typename Ch>
bool number(Writer<Ch>& w, PyObject* v) {
  if (PyLong_CheckExact(v)) {
    int overflow = 0;
    long long small = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (overflow) return text_of(w, PyObject_Str(v));
    char buf[32];
    snprintf(buf, sizeof buf, "%lld", small);
    w.ascii(buf);
    return true;
  }
  double x = PyFloat_AS_DOUBLE(v);
  if (!std::isfinite(x)) {
    w.refused = true;
    return false;
  }
  if (x == std::trunc(x) && std::fabs(x) < 1e16) {
    char buf[32];
    if (x == 0 && std::signbit(x)) snprintf(buf, sizeof buf, "-0");
    else snprintf(buf, sizeof buf, "%lld", (long long)x);
    w.ascii(buf);
    return true;
  }
  return text_of(w, PyObject_Repr(v));
}

template <typename Ch>
bool dict(Writer<Ch>& w, PyObject* d, int depth) {
  w.out.push_back('{');
  Py_ssize_t pos = 0;
  PyObject *k, *item;
  bool first = true;
  while (PyDict_Next(d, &pos, &k, &item)) {
    if (!PyUnicode_CheckExact(k)) {
      w.refused = true;
      return false;
    }
    if (!first) w.out.push_back(',');
    first = false;
    if (!string(w, k)) return false;
    w.out.push_back(':');
    if (!value(w, item, depth + 1)) return false;
  }
  w.out.push_back('}');
  return true;
}

template <typename Ch>
bool sequence(Writer<Ch>& w, PyObject* seq, int depth) {
  w.out.push_back('[');
  Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
  PyObject** items = PySequence_Fast_ITEMS(seq);
  for (Py_ssize_t i = 0; i < n; i++) {
    if (i) w.out.push_back(',');
    if (!value(w, items[i], depth + 1)) return false;
  }
  w.out.push_back(']');
  return true;
}

template <typename Ch>
bool value(Writer<Ch>& w, PyObject* v, int depth) {
  if (depth > MAX_DEPTH) {
    w.refused = true;
    return false;
  }
  if (v == Py_None) {
    w.ascii("null");
    return true;
  }
  if (v == Py_True || v == Py_False) {
    w.ascii(v == Py_True ? "true" : "false");
    return true;
  }
  if (PyLong_CheckExact(v) || PyFloat_CheckExact(v)) return number(w, v);
  if (PyUnicode_CheckExact(v)) return string(w, v);
  if (PyDict_CheckExact(v)) return dict(w, v, depth);
  if (PyList_CheckExact(v) || PyTuple_CheckExact(v)) return sequence(w, v, depth);
  w.refused = true;
  return false;
}

// The document of a non-empty code array in Ch characters; null with wide
// or refused set (and no error) when it cannot be.
template <typename Ch>
PyObject* document(Writer<Ch>& w, PyObject* code, int kind) {
  w.out.reserve((size_t)1 << 16);
  w.out.push_back('[');
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(code); i++) {
    if (i) w.ascii(",\n");
    if (!value(w, PyList_GET_ITEM(code, i), 1)) return nullptr;
  }
  w.ascii("]\n");
  return PyUnicode_FromKindAndData(kind, w.out.data(), (Py_ssize_t)w.out.size());
}

}  // namespace

PyObject* py_vesk_document(PyObject*, PyObject* code) {
  if (!PyList_CheckExact(code) || PyList_GET_SIZE(code) == 0) Py_RETURN_NONE;
  try {
    Writer<Py_UCS1> narrow;
    PyObject* text = document(narrow, code, PyUnicode_1BYTE_KIND);
    if (text || PyErr_Occurred()) return text;
    if (narrow.wide) {
      Writer<Py_UCS4> wide;
      text = document(wide, code, PyUnicode_4BYTE_KIND);
      if (text || PyErr_Occurred()) return text;
    }
    Py_RETURN_NONE;
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}
