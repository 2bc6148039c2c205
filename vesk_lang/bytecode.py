"""Writes instruction records as the bytecode document the engine loads."""

import math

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


def bytecode_to_json(code):
    """Document text of a code array, one instruction per line at the top level."""
    if not code:
        return "[]"
    out = ["["]
    with recursion_room():
        for i, ins in enumerate(code):
            if i:
                out.append(",\n")
            _value(ins, out)
    out.append("]\n")
    return "".join(out)
