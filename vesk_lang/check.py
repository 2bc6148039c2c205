"""``vesk check``: the compile and name check without running, and warnings
about code that compiles but hardly does what it says.

Warnings:
- an argument passed to a string or list method that takes none (it is
  ignored: ``xs.pop(0)`` pops the last element) where the receiver is
  visibly a string or a list;
- ``<``, ``<=``, ``>`` or ``>=`` with a visibly string operand (they raise
  at run time: strings are ordered by string.compare);
- ``//`` after an operand on a line of a program that does not parse
  (``//`` starts a comment in Vesk, it is not integer division).

"Visibly" means a literal, a call whose result is always of that kind
(``str(x)``, ``s.upper()``, ``keys(d)``, ...), or a name that every
assignment in the file gives such a value and nothing else defines.
"""

import os
import sys

from . import FIND_GLOBALS, CompileError, compile_code, parse_source, read_source
from . import nodes as N
from .methods import LIST_METHODS, STRING_METHODS
from .resolve import _walk

STRING, LIST = "string", "list"

# Results whose kind is known whatever the arguments.
_CALL_KINDS = {"str": STRING, "keys": LIST, "range": LIST}
_METHOD_RESULTS = {
    STRING: {"upper": STRING, "lower": STRING, "trim": STRING, "replace": STRING, "split": LIST},
    LIST: {"join": STRING},
}
_ORDERING = ("<", "<=", ">", ">=")
_OPERAND_END = set("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_)]\"")


def slash_comment_after_operand(line):
    """The 0-based index of a // that follows an operand on the line (the
    text of one source line), or None. Strings are skipped."""
    i, n = 0, len(line)
    in_string = False
    while i < n:
        ch = line[i]
        if in_string:
            if ch == "\\":
                i += 1
            elif ch == '"':
                in_string = False
        elif ch == '"':
            in_string = True
        elif line.startswith("//", i):
            before = line[:i].rstrip()
            return i if before and before[-1] in _OPERAND_END else None
        i += 1
    return None


SLASH_HINT = "'//' starts a comment; for integer division write floor(a / b)"


class _Kinds:
    """The kind of value (STRING, LIST or None) of expressions and names."""

    def __init__(self, tree):
        assigned = {}   # name -> set of kinds given to it (None: unknown)
        self.names = {}
        todo = []
        for node in _walk(tree):
            if isinstance(node, N.Let):
                todo.append((node.name, node.value, None))
            elif isinstance(node, N.Assign) and isinstance(node.target, N.Name):
                todo.append((node.target.name, node.value, node.op))
            elif isinstance(node, (N.FnDecl, N.ClassDecl)):
                assigned.setdefault(node.name, set()).add(None)
            elif isinstance(node, N.For):
                assigned.setdefault(node.var, set()).add(None)
            elif isinstance(node, N.Try) and node.err_var:
                assigned.setdefault(node.err_var, set()).add(None)
            elif isinstance(node, N.Import) and node.alias:
                assigned.setdefault(node.alias, set()).add(None)
            if isinstance(node, (N.FnDecl, N.FnExpr)):
                for p in node.params:
                    assigned.setdefault(p, set()).add(None)
        # Names first get the kinds of their literal values; a name assigned
        # from another name is settled in a second round.
        for _ in range(2):
            kinds = {name: set(ks) for name, ks in assigned.items()}
            for name, value, op in todo:
                kind = None if value is None else self.of(value)
                if op is not None and op != "+":
                    kind = None
                kinds.setdefault(name, set()).add(kind)
            self.names = {name: next(iter(ks)) for name, ks in kinds.items() if len(ks) == 1}

    def of(self, e):
        if isinstance(e, N.String):
            return STRING
        if isinstance(e, N.ListLit):
            return LIST
        if isinstance(e, N.Name):
            return self.names.get(e.name)
        if isinstance(e, N.Call) and isinstance(e.callee, N.Name):
            return _CALL_KINDS.get(e.callee.name) if e.callee.name not in self.names else None
        if isinstance(e, N.MethodCall):
            receiver = self.of(e.obj)
            return _METHOD_RESULTS.get(receiver, {}).get(e.name)
        if isinstance(e, N.Binary) and e.op == "+":
            left, right = self.of(e.left), self.of(e.right)
            return left if left == right else None
        return None


def warnings(tree):
    """(line, column, message) of each warning about a program that compiles."""
    kinds = _Kinds(tree)
    found = []
    for node in _walk(tree):
        if isinstance(node, N.MethodCall) and node.args:
            kind = kinds.of(node.obj)
            table = STRING_METHODS if kind == STRING else LIST_METHODS if kind == LIST else None
            if table is not None and table.get(node.name) == 0:
                arg = node.args[0]
                what = "the %s method '%s' takes no arguments; the %s given %s ignored" % (
                    kind, node.name, "one" if len(node.args) == 1 else len(node.args),
                    "is" if len(node.args) == 1 else "are")
                if kind == LIST and node.name == "pop":
                    what += " (pop() always removes the last element)"
                found.append((arg.line, arg.column, what))
        elif isinstance(node, N.Binary) and node.op in _ORDERING:
            for side in (node.left, node.right):
                if kinds.of(side) == STRING:
                    found.append((node.line, node.column,
                                  "'%s' does not compare strings (it raises at run time); "
                                  "use string.compare(a, b)" % node.op))
                    break
    return sorted(set(found))


def _slash_warnings(err, text):
    """Warnings for a program that does not parse: a // after an operand on
    the line of the error, the line before it, or the line of the bracket
    left open."""
    lines = text.split("\n")
    candidates = {err.line, err.line - 1}
    opener = getattr(err, "opener_line", None)
    if opener:
        candidates.add(opener)
    found = []
    for line in sorted(candidates):
        if 1 <= line <= len(lines):
            col = slash_comment_after_operand(lines[line - 1])
            if col is not None:
                found.append((line, col + 1, SLASH_HINT))
    return found


def _format_warning(path, lines, line, column, message):
    out = "%s:%d:%d: warning: %s" % (path, line, column, message)
    if 1 <= line <= len(lines):
        src = lines[line - 1].rstrip("\r")
        lead = "".join("\t" if ch == "\t" else " " for ch in src[: max(column - 1, 0)])
        out += "\n%s\n%s^" % (src, lead)
    return out


def check_file(path, out=sys.stderr):
    """Checks one file, writing its errors and warnings; True when it compiles."""
    try:
        text = read_source(path)
    except CompileError as err:
        out.write(err.format(getattr(err, "source", None)) + "\n")
        return False
    except OSError as exc:
        out.write("vesk: cannot read %s: %s\n" % (path, exc.strerror or exc))
        return False
    lines = text.split("\n")
    base_dir = os.path.dirname(path) or "."
    try:
        compile_code(text, path, base_dir, FIND_GLOBALS)
    except CompileError as err:
        out.write(err.format(getattr(err, "source", None) or text) + "\n")
        if getattr(err, "parse_error", False):
            for line, column, message in _slash_warnings(err, text):
                out.write(_format_warning(path, lines, line, column, message) + "\n")
        return False
    for line, column, message in warnings(parse_source(text, path)):
        out.write(_format_warning(path, lines, line, column, message) + "\n")
    return True


def check_main(paths):
    """vesk check FILE...: exit status 0 when every file compiles, else 2."""
    ok = True
    for path in paths:
        ok = check_file(path) and ok
    return 0 if ok else 2
