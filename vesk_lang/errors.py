"""Compile errors with a position, and their display."""

import sys

_WORD_SHOWN = 60
# A run of this many characters without a space or quote is cut short.
_LONG_WORD = r"[^\s']{%d,}" % (_WORD_SHOWN + 21)


class CompileError(Exception):
    """A malformed program: reported as ``file:line:column: message``."""

    def __init__(self, message, line, column, file=None):
        # A name or token the message quotes may be a whole long line.
        if len(message) > _WORD_SHOWN + 20:
            import re

            message = re.sub(_LONG_WORD, lambda m: m.group()[:_WORD_SHOWN] + "...", message)
        super().__init__(message)
        self.message = message
        self.line = line
        self.column = column
        self.file = file if file is not None else "<input>"

    def __str__(self):
        return "%s:%d:%d: %s" % (self.file, self.line, self.column, self.message)

    def format(self, source=None):
        """The one-line report, then the source line (a window of it around
        the column when it is long) and a caret under the column."""
        text = str(self)
        if source is None:
            return text
        src = source_line(source, self.line)
        if src is None:
            return text
        src, column = source_window(src.rstrip("\r").replace("\0", " "), self.column)
        # Keep tabs so the caret lines up under the same character.
        lead = "".join("\t" if ch == "\t" else " " for ch in src[: max(column - 1, 0)])
        return "%s\n%s\n%s^" % (text, src, lead)


# How much of a long source line a report shows around the column.
WINDOW = 160


def source_line(source, line):
    """Line number line of source (counted from 1), None when there is none.
    Found without splitting the whole text."""
    if line < 1:
        return None
    start = 0
    for _ in range(line - 1):
        start = source.find("\n", start) + 1
        if start == 0:
            return None
    end = source.find("\n", start)
    return source[start:] if end < 0 else source[start:end]


def source_window(text, column=1):
    """(the part of text a report shows, the column within it): a line
    longer than WINDOW is cut to WINDOW characters around column, "..."
    marking each cut."""
    if len(text) <= WINDOW:
        return text, column
    start = max(0, min(column - 1 - WINDOW // 2, len(text) - WINDOW))
    shown = text[start:start + WINDOW]
    column -= start
    if start > 0:
        shown = "..." + shown
        column += 3
    if start + WINDOW < len(text):
        shown += "..."
    return shown, column


class recursion_room:
    """The parser and compiler recurse once per nesting level of the
    program: a with block in which the recursion limit is at least depth.
    (A class rather than a contextlib generator: a run need not import
    contextlib.)"""

    def __init__(self, depth=12000):
        self.depth = depth
        self.limit = None

    def __enter__(self):
        self.limit = sys.getrecursionlimit()
        sys.setrecursionlimit(max(self.limit, self.depth))

    def __exit__(self, *exc):
        sys.setrecursionlimit(self.limit)
