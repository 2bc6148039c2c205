// The front end's lexer for its common case, in C: the tokens of a source
// text made only of what the lexer's token pattern takes whole
// (vesk_lang/lexer.py: names, keywords, operators, numbers, strings with
// their five escapes, spaces, line breaks and comments). Anything else (a
// byte order mark or #! line at the start, a character no token begins
// with, a malformed number or string, a NUL in a comment, a number too
// large) gives None, and the Python lexer lexes the whole text and reports
// what it finds. The tokens are the lexer's own Token objects, their slots
// set as its constructor sets them.
#include "module/tokens.h"

#include <structmember.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Offsets of Token's slots, found from its member descriptors.
struct TokenLayout {
  PyTypeObject* type;
  Py_ssize_t kind, value, line, column, nl_before;
};

bool slot_offset(PyTypeObject* type, const char* name, Py_ssize_t* out) {
  PyObject* d = PyDict_GetItemString(type->tp_dict, name);
  if (!d || Py_TYPE(d) != &PyMemberDescr_Type) return false;
  PyMemberDef* member = ((PyMemberDescrObject*)d)->d_member;
  if (member->type != T_OBJECT_EX || (member->flags & READONLY)) return false;
  *out = member->offset;
  return true;
}

bool token_layout(PyObject* type, TokenLayout* out) {
  if (!PyType_Check(type)) return false;
  PyTypeObject* t = (PyTypeObject*)type;
  out->type = t;
  return slot_offset(t, "kind", &out->kind) && slot_offset(t, "value", &out->value) &&
         slot_offset(t, "line", &out->line) && slot_offset(t, "column", &out->column) &&
         slot_offset(t, "nl_before", &out->nl_before);
}

struct Lexing {
  PyObject* src;
  int kind;
  const void* data;
  Py_ssize_t n;
  Py_ssize_t pos = 0;
  Py_ssize_t line = 1;
  Py_ssize_t line_start = 0;
  bool nl = false;
  TokenLayout layout;
  PyObject* keywords;
  PyObject* op_text;
  PyObject* tokens;
  // The kinds' names: the lexer's literals, which Python interns.
  PyObject *k_name, *k_kw, *k_op, *k_num, *k_str, *k_eof;
  // The operators' shared texts (op_text's values) by their first
  // character: alone (or doubled, for & and |), and followed by '='.
  PyObject* single[128] = {};
  PyObject* with_eq[128] = {};

  Py_UCS4 at(Py_ssize_t i) const { return i < n ? PyUnicode_READ(kind, data, i) : 0; }
};

bool is_space(Py_UCS4 c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }
bool is_digit(Py_UCS4 c) { return c >= '0' && c <= '9'; }
bool is_ident_start(Py_UCS4 c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ident_char(Py_UCS4 c) { return is_ident_start(c) || is_digit(c); }

// Appends a Token; takes the reference to value. False with a Python
// error set when memory runs out.
bool append(Lexing& L, PyObject* kind, PyObject* value, Py_ssize_t column, bool nl_before) {
  if (!value) return false;
  PyObject* line = PyLong_FromSsize_t(L.line);
  PyObject* col = PyLong_FromSsize_t(column);
  PyObject* tok = line && col ? L.layout.type->tp_alloc(L.layout.type, 0) : nullptr;
  if (!tok) {
    Py_XDECREF(line);
    Py_XDECREF(col);
    Py_DECREF(value);
    return false;
  }
  char* base = (char*)tok;
  *(PyObject**)(base + L.layout.kind) = Py_NewRef(kind);
  *(PyObject**)(base + L.layout.value) = value;
  *(PyObject**)(base + L.layout.line) = line;
  *(PyObject**)(base + L.layout.column) = col;
  *(PyObject**)(base + L.layout.nl_before) = Py_NewRef(nl_before ? Py_True : Py_False);
  int failed = PyList_Append(L.tokens, tok);
  Py_DECREF(tok);
  return failed == 0;
}

PyObject* op_object(Lexing& L, const char* text, PyObject** slot) {
  if (!*slot) *slot = PyDict_GetItemString(L.op_text, text);
  return *slot;
}

// The operator at pos as the pattern's op group takes it ("//" begins a
// comment and was looked for first); null when none is there.
PyObject* operator_at(Lexing& L, Py_ssize_t* length) {
  Py_UCS4 c = L.at(L.pos), next = L.at(L.pos + 1);
  if (c == 0 || c >= 128) return nullptr;
  char text[3] = {(char)c, 0, 0};
  if (next == '=' && strchr("=!<>-+*/%", (int)c)) {
    text[1] = '=';
    *length = 2;
    return op_object(L, text, &L.with_eq[c]);
  }
  if (c == '&' || c == '|') {
    if (next != c) return nullptr;
    text[1] = (char)c;
    *length = 2;
    return op_object(L, text, &L.single[c]);
  }
  if (!strchr("-+*/%<>=!()[]{},.:;", (int)c)) return nullptr;
  *length = 1;
  return op_object(L, text, &L.single[c]);
}

// The value of the number at pos, which is past it then; null (with no
// error set) when the pattern would not take it whole (digits running into
// a name) or it is too large.
PyObject* number_at(Lexing& L) {
  Py_ssize_t start = L.pos, p = L.pos;
  while (is_digit(L.at(p))) p++;
  if (L.at(p) == '.' && is_digit(L.at(p + 1))) {
    p++;
    while (is_digit(L.at(p))) p++;
  }
  if (L.at(p) == 'e' || L.at(p) == 'E') {
    Py_ssize_t e = p + 1;
    if (L.at(e) == '+' || L.at(e) == '-') e++;
    if (is_digit(L.at(e))) {
      p = e;
      while (is_digit(L.at(p))) p++;
    }
  }
  if (is_ident_char(L.at(p))) return nullptr;
  // As float() reads the same text.
  PyObject* text = PyUnicode_Substring(L.src, start, p);
  PyObject* value = text ? PyFloat_FromString(text) : nullptr;
  Py_XDECREF(text);
  if (value && PyFloat_AS_DOUBLE(value) > 1.7976931348623157e308) {
    Py_DECREF(value);
    return nullptr;
  }
  L.pos = p;
  return value;
}

// The text of the string at pos (its opening quote), which is past it
// then; null (with no error set) when it is not closed on its line, holds
// a NUL or an escape other than the five.
PyObject* string_at(Lexing& L) {
  Py_ssize_t p = L.pos + 1;
  bool escaped = false;
  for (;;) {
    if (p >= L.n) return nullptr;
    Py_UCS4 c = L.at(p);
    if (c == '"') break;
    if (c == '\n' || c == '\r' || c == 0) return nullptr;
    if (c == '\\') {
      Py_UCS4 e = p + 1 < L.n ? L.at(p + 1) : 0;
      if (!(e == 'n' || e == 't' || e == 'r' || e == '\\' || e == '"')) return nullptr;
      escaped = true;
      p += 2;
      continue;
    }
    p++;
  }
  Py_ssize_t start = L.pos + 1, end = p;
  L.pos = p + 1;
  if (!escaped) return PyUnicode_Substring(L.src, start, end);
  std::vector<Py_UCS4> out;
  out.reserve((size_t)(end - start));
  for (Py_ssize_t i = start; i < end; i++) {
    Py_UCS4 c = L.at(i);
    if (c == '\\') {
      Py_UCS4 e = L.at(++i);
      c = e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
    }
    out.push_back(c);
  }
  return PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), (Py_ssize_t)out.size());
}

// The name or keyword at pos, which is past it then.
bool name_at(Lexing& L) {
  Py_ssize_t start = L.pos;
  while (is_ident_char(L.at(L.pos))) L.pos++;
  PyObject* word = PyUnicode_Substring(L.src, start, L.pos);
  if (!word) return false;
  int kw = PySet_Contains(L.keywords, word);
  if (kw < 0) {
    Py_DECREF(word);
    return false;
  }
  bool ok = append(L, kw ? L.k_kw : L.k_name, word, start - L.line_start + 1, L.nl);
  L.nl = false;
  return ok;
}

enum Step { STEP_ON, STEP_DONE, STEP_LEFT, STEP_FAILED };

// Takes a comment at pos up to its line break; the end of the text after it
// gives the end of file token.
Step comment_at(Lexing& L) {
  Py_ssize_t p = L.pos + 2;
  while (p < L.n && L.at(p) != '\n' && L.at(p) != 0) p++;
  if (p < L.n && L.at(p) == 0) return STEP_LEFT;
  L.pos = p;
  return STEP_ON;
}

// One token, or a line break, at pos after the spaces before it.
Step step(Lexing& L) {
  while (L.pos < L.n && is_space(L.at(L.pos))) L.pos++;
  if (L.pos < L.n && L.at(L.pos) == '/' && L.at(L.pos + 1) == '/') {
    Step s = comment_at(L);
    if (s != STEP_ON) return s;
  }
  if (L.pos >= L.n) {
    Py_INCREF(Py_None);
    return append(L, L.k_eof, Py_None, L.pos - L.line_start + 1, true) ? STEP_DONE : STEP_FAILED;
  }
  Py_UCS4 c = L.at(L.pos);
  if (is_ident_start(c)) return name_at(L) ? STEP_ON : STEP_FAILED;
  if (c == '\n') {
    L.pos++;
    L.line++;
    L.line_start = L.pos;
    L.nl = true;
    return STEP_ON;
  }
  Py_ssize_t column = L.pos - L.line_start + 1;
  PyObject* kind;
  PyObject* value;
  Py_ssize_t length = 0;
  if (PyObject* op = operator_at(L, &length)) {
    L.pos += length;
    kind = L.k_op;
    value = Py_NewRef(op);
  } else if (is_digit(c)) {
    kind = L.k_num;
    value = number_at(L);
  } else if (c == '"') {
    kind = L.k_str;
    value = string_at(L);
  } else {
    return STEP_LEFT;
  }
  if (!value) return PyErr_Occurred() ? STEP_FAILED : STEP_LEFT;
  bool ok = append(L, kind, value, column, L.nl);
  L.nl = false;
  return ok ? STEP_ON : STEP_FAILED;
}

PyObject* tokens_of(Lexing& L) {
  Py_UCS4 first = L.at(0);
  if (L.n && (first == 0xFEFF || (first == '#' && L.at(1) == '!'))) Py_RETURN_NONE;
  for (;;) {
    switch (step(L)) {
      case STEP_ON: continue;
      case STEP_DONE: return Py_NewRef(L.tokens);
      case STEP_LEFT: Py_RETURN_NONE;
      case STEP_FAILED: return nullptr;
    }
  }
}

}  // namespace

PyObject* py_vesk_tokens(PyObject*, PyObject* args) {
  PyObject *src, *token_type, *keywords, *op_text;
  if (!PyArg_ParseTuple(args, "UOO!O!", &src, &token_type, &PyFrozenSet_Type, &keywords, &PyDict_Type, &op_text))
    return nullptr;
  if (PyUnicode_READY(src) < 0) return nullptr;
  Lexing L;
  if (!token_layout(token_type, &L.layout)) {
    PyErr_SetString(PyExc_TypeError, "tokens() needs a class with kind, value, line, column and nl_before slots");
    return nullptr;
  }
  L.src = src;
  L.kind = PyUnicode_KIND(src);
  L.data = PyUnicode_DATA(src);
  L.n = PyUnicode_GET_LENGTH(src);
  L.keywords = keywords;
  L.op_text = op_text;
  L.k_name = PyUnicode_InternFromString("name");
  L.k_kw = PyUnicode_InternFromString("kw");
  L.k_op = PyUnicode_InternFromString("op");
  L.k_num = PyUnicode_InternFromString("num");
  L.k_str = PyUnicode_InternFromString("str");
  L.k_eof = PyUnicode_InternFromString("eof");
  L.tokens = PyList_New(0);
  PyObject* out = nullptr;
  if (L.k_name && L.k_kw && L.k_op && L.k_num && L.k_str && L.k_eof && L.tokens) out = tokens_of(L);
  Py_XDECREF(L.k_name);
  Py_XDECREF(L.k_kw);
  Py_XDECREF(L.k_op);
  Py_XDECREF(L.k_num);
  Py_XDECREF(L.k_str);
  Py_XDECREF(L.k_eof);
  Py_XDECREF(L.tokens);
  return out;
}
