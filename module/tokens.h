// The front end's lexer for its common case (module/tokens.cpp).
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

// tokens(source, token_type, keywords, op_text): the list of token_type
// objects vesk_lang's lexer makes of source, or None when the source holds
// anything but what its token pattern takes whole.
PyObject* py_vesk_tokens(PyObject* self, PyObject* args);
