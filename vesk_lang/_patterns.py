"""The front end's regular expressions, built without being compiled again.

re.compile parses a pattern and translates it into the code that the
regular expression engine (_sre) runs, in Python, in every process: for the
lexer's token pattern that is half a millisecond of every run. The code of
each pattern passed to compiled() is kept in _pattern_code.py, made by the
Python named there; under that Python the pattern is built from its code
directly, without importing re, and under any other, or for a pattern not
kept (one edited since), re.compile makes it. Either way the pattern object
is the same (patterns compare equal when their code is).

    python3 -m vesk_lang._patterns    # writes _pattern_code.py for this Python

after changing a pattern of the modules below (tests/test_compiler.py checks
that every one is kept).
"""

import os
import sys

import _sre

# The modules that build their patterns here: the writer imports them.
USERS = ("vesk_lang.lexer", "vesk_lang.bytecode")

# (pattern, flags) of every compiled() call, in order, as keys.
used = {}


def _made_for():
    return "%d.%d" % sys.version_info[:2], _sre.MAGIC, _sre.CODESIZE


def _kept():
    try:
        from . import _pattern_code
    except ImportError:
        return {}
    return _pattern_code.CODE if tuple(_pattern_code.MADE_FOR) == _made_for() else {}


_KEPT = _kept()


def compiled(pattern, flags=0):
    """re.compile(pattern, flags), from the kept code when it is there."""
    used[pattern, flags] = None
    kept = _KEPT.get((pattern, flags))
    if kept is None:
        import re

        return re.compile(pattern, flags)
    all_flags, code, groups, indexgroup = kept
    groupindex = {name: i for i, name in enumerate(indexgroup) if name is not None}
    return _sre.compile(pattern, all_flags, list(code), groups, groupindex, indexgroup)


def _translated(pattern, flags):
    """What re.compile gives _sre.compile for pattern: (flags, code, groups, indexgroup)."""
    from re import _compiler, _parser

    parsed = _parser.parse(pattern, flags)
    code = _compiler._code(parsed, flags)
    indexgroup = [None] * parsed.state.groups
    for name, i in parsed.state.groupdict.items():
        indexgroup[i] = name
    # The opcodes are named int constants: as plain ints they are written as numbers.
    return int(flags | parsed.state.flags), tuple(map(int, code)), parsed.state.groups - 1, tuple(indexgroup)


def write(path):
    """Writes the code of every pattern the USERS modules build to path."""
    import importlib
    import textwrap

    for name in USERS:
        importlib.import_module(name)
    lines = ['"""The code of the front end\'s regular expressions (see _patterns.py). Made by', "",
             "    python3 -m vesk_lang._patterns", "", 'Not to be edited."""', "",
             "MADE_FOR = %r" % (_made_for(),), "", "CODE = {"]
    for pattern, flags in used:
        all_flags, code, groups, indexgroup = _translated(pattern, flags)
        lines.append("    (%r, %d): (" % (pattern, flags))
        lines.append("        %d, (" % all_flags)
        lines.extend(textwrap.wrap(", ".join(map(str, code)) + ",", 110, initial_indent=" " * 12,
                                   subsequent_indent=" " * 12))
        lines.append("        ), %d, %r)," % (groups, indexgroup))
    lines.append("}")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    # As the module the users import, whose compiled() records their calls.
    from vesk_lang import _patterns

    _patterns.write(os.path.join(os.path.dirname(os.path.abspath(__file__)), "_pattern_code.py"))
