// The text of a bytecode document from the compiler's code array
// (module/document.cpp).
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

// document(code): the document text vesk_lang's bytecode writer makes of
// code, or None when it holds a value that writer refuses or writes itself.
PyObject* py_vesk_document(PyObject* self, PyObject* code);
