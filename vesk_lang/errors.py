"""Compile errors with a position, and their display."""

import contextlib
import sys


class CompileError(Exception):
    """A malformed program: reported as ``file:line:column: message``."""

    def __init__(self, message, line, column, file=None):
        super().__init__(message)
        self.message = message
        self.line = line
        self.column = column
        self.file = file if file is not None else "<input>"

    def __str__(self):
        return "%s:%d:%d: %s" % (self.file, self.line, self.column, self.message)

    def format(self, source=None):
        """The one-line report, then the source line and a caret under the column."""
        text = str(self)
        if source is None:
            return text
        lines = source.split("\n")
        if not 1 <= self.line <= len(lines):
            return text
        src = lines[self.line - 1].rstrip("\r").replace("\0", " ")
        # Keep tabs so the caret lines up under the same character.
        lead = "".join("\t" if ch == "\t" else " " for ch in src[: max(self.column - 1, 0)])
        return "%s\n%s\n%s^" % (text, src, lead)


@contextlib.contextmanager
def recursion_room(depth=12000):
    """The parser and compiler recurse once per nesting level of the program."""
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(max(limit, depth))
    try:
        yield
    finally:
        sys.setrecursionlimit(limit)
