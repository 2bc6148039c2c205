"""Writes instruction records as the bytecode document the engine loads."""

import math

from ._patterns import compiled
from .errors import recursion_room

# The loader decodes only these escapes; every other byte is taken raw.
_ESCAPES = {'"': '\\"', "\\": "\\\\", "\n": "\\n", "\r": "\\r", "\t": "\\t"}
_NEEDS_ESCAPE = frozenset(_ESCAPES)


def _string(s):
    if not _NEEDS_ESCAPE.intersection(s):
        return '"' + s + '"'
    return '"' + "".join(_ESCAPES.get(ch, ch) for ch in s) + '"'


def _number(x):
    if isinstance(x, bool):
        return "true" if x else "false"
    if isinstance(x, int):
        return str(x)
    if not math.isfinite(x):
        raise ValueError("a bytecode document cannot hold %r" % x)
    if x == int(x) and abs(x) < 1e16:
        # Integral values as plain integers (-0.0 keeps its sign for strtod).
        return "-0" if x == 0 and math.copysign(1.0, x) < 0 else str(int(x))
    return repr(x)


def _value(v, out):
    if v is None:
        out.append("null")
    elif isinstance(v, bool):
        out.append("true" if v else "false")
    elif isinstance(v, (int, float)):
        out.append(_number(v))
    elif isinstance(v, str):
        out.append(_string(v))
    elif isinstance(v, dict):
        out.append("{")
        first = True
        for k, item in v.items():
            if not first:
                out.append(",")
            first = False
            out.append(_string(k))
            out.append(":")
            _value(item, out)
        out.append("}")
    elif isinstance(v, (list, tuple)):
        out.append("[")
        first = True
        for item in v:
            if not first:
                out.append(",")
            first = False
            _value(item, out)
        out.append("]")
    else:
        raise TypeError("cannot write %r into a bytecode document" % (v,))


def _written(code):
    """The document text by the slow path, value by value."""
    out = ["["]
    with recursion_room():
        for i, ins in enumerate(code):
            if i:
                out.append(",\n")
            _value(ins, out)
    out.append("]\n")
    return "".join(out)


# What the engine and the json encoder are before their first use.
_UNKNOWN = object()


# The fast path without the engine: the json module's C encoder, built as
# json.JSONEncoder builds it for ensure_ascii=False, check_circular=False,
# allow_nan=False and separators (",", ":"), on first use (a document the
# engine writes needs none). Importing json itself would cost more than it
# saves on a small program. Without the encoder every document takes the
# slow path.
def _unwritable(v):
    raise TypeError(v)


_ENCODE = _UNKNOWN


def _encoder():
    global _ENCODE
    if _ENCODE is _UNKNOWN:
        try:
            from _json import encode_basestring as _json_string, make_encoder as _make_encoder

            _ENCODE = _make_encoder(None, _unwritable, _json_string, None, ":", ",", False, False, False)
        except (ImportError, TypeError):
            _ENCODE = None
    return _ENCODE

# The encoder writes the same text as _value but for two things. It escapes
# control characters other than line feed, carriage return and tab, as \b,
# \f or \u00XX, where the loader takes them raw: such a document
# (_ESCAPED_CONTROL finds it) is written by the slow path instead (so is one
# with a backslash before b, f or u in a string, which costs only time).
# And it writes an integral float with ".0".
# The compiler's floats are the values of constants, {"k": "n", "v": x}:
# _CONST_FLOAT takes the ".0" off those. Its quote after v is not escaped, so
# it closes a key and what follows the colon is a value, never text inside a
# string. When _POINT_ZERO finds more ".0" before a comma or bracket than
# that (a float elsewhere, or such text inside a string), the slow path
# writes the document.
_ESCAPED_CONTROL = compiled(r"\\[bfu]")
_CONST_FLOAT = compiled(r'v":(-?[0-9]+)\.0(?=[,}])')
_POINT_ZERO = compiled(r"\.0(?=[,\]}])")


def _integral_constant(m):
    # A function, not the template r'v":\1': a template makes _sre import re.
    return 'v":' + m[1]


def _encoded(code):
    """The document text by the fast path, or None when it would differ
    from the slow path's."""
    encode = _encoder()
    if encode is None:
        return None
    try:
        with recursion_room():
            text = "[" + ",\n".join("".join(encode(ins, 0)) for ins in code) + "]\n"
    except (TypeError, ValueError, RecursionError):
        return None
    # Two-character substrings are looked for slowly: the pattern finds its
    # backslash as fast as "\\" in text does.
    if "\\" in text and _ESCAPED_CONTROL.search(text):
        return None
    out, floats = _CONST_FLOAT.subn(_integral_constant, text)
    if floats != len(_POINT_ZERO.findall(text)):
        return None
    return out


# The engine's writer of the same text (see bytecode_to_json); None
# without the engine.
_engine_document = _UNKNOWN


def _written_by_engine(code):
    global _engine_document
    if _engine_document is _UNKNOWN:
        try:
            from _zorv import document as _engine_document
        except ImportError:
            _engine_document = None
    return None if _engine_document is None else _engine_document(code)


def bytecode_to_json(code):
    """Document text of a code array, one instruction per line at the top level.
    The engine writes it when it can (the text _written makes, in a tenth of
    the time the encoder takes), else the encoder, else _written."""
    if not code:
        return "[]"
    text = _written_by_engine(code)
    if text is None:
        text = _encoded(code)
    return _written(code) if text is None else text
