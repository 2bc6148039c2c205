"""Turns Vesk source text into tokens."""

from ._patterns import compiled
from .errors import CompileError

KEYWORDS = frozenset(
    "let fn return if else while for in break continue class extends "
    "try catch throw import as true false null".split()
)

# Longest first, so that "<=" wins over "<".
OPERATORS = (
    "==", "!=", "<=", ">=", "&&", "||", "+=", "-=", "*=", "/=", "%=",
    "+", "-", "*", "/", "%", "<", ">", "=", "!",
    "(", ")", "[", "]", "{", "}", ",", ".", ":", ";",
)

ESCAPES = {"n": "\n", "t": "\t", "r": "\r", "\\": "\\", '"': '"'}

# Largest magnitude a number literal may have: anything above becomes infinity.
_MAX_NUMBER = 1.7976931348623157e308

# OPERATORS as one alternation, two-character ones first; "//" starts a
# comment, not an operator.
_OPERATOR_PATTERN = r"==|!=|<=|>=|&&|\|\||[-+*/%]=|[-+*%<>=!()\[\]{},.:;]|/(?!/)"

# One match per token, spaces before it on the same line included. A line
# break (with the comment ending there) is a match of its own, so lines are
# counted without looking at the text again. What no group takes whole (a
# malformed number or string, a comment holding a NUL byte, any other
# character) matches "slow" and is lexed by Lexer._step, which reports it.
_TOKEN = compiled(r"""(?x)
    [ \t\r\f\v]*
    (?:
        (?P<name>[A-Za-z_][A-Za-z0-9_]*)
      | (?P<nl>(?://[^\n\0]*)?\n)
      | (?P<op>%s)
      | (?P<num>[0-9]+(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?)
      | (?P<str>"[^"\\\n\r\0]*(?:\\[ntr\\"][^"\\\n\r\0]*)*")
      | (?P<end>(?://[^\n\0]*)?\Z)
      | (?P<slow>)
    )""" % _OPERATOR_PATTERN)

# The groups by number: a match's lastindex is the one that took it.
_NAME, _NL, _OP, _NUM, _STR, _END = (_TOKEN.groupindex[g] for g in ("name", "nl", "op", "num", "str", "end"))

_ESCAPE = compiled(r"\\(.)")

# A number must not run into a name.
_IDENT_CHARS = frozenset("_abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789")

# Each operator's text as one shared string object.
_OP_TEXT = {op: op for op in OPERATORS}


class Token:
    """One token. ``kind`` is "num", "str", "name", "kw", "op" or "eof".

    ``nl_before`` tells the parser that a line break separates this token
    from the one before it; statement ends are decided from it.

    The engine's lexer (_zorv.tokens) makes Tokens by setting these five
    slots, as __init__ does.
    """

    __slots__ = ("kind", "value", "line", "column", "nl_before")

    def __init__(self, kind, value, line, column, nl_before=False):
        self.kind = kind
        self.value = value
        self.line = line
        self.column = column
        self.nl_before = nl_before

    def is_op(self, text):
        return self.kind == "op" and self.value == text

    def is_kw(self, word):
        return self.kind == "kw" and self.value == word

    def describe(self):
        if self.kind == "eof":
            return "end of file"
        if self.kind == "str":
            return "string"
        if self.kind == "num":
            return "number"
        return "'%s'" % self.value

    def __repr__(self):
        return "Token(%s, %r, %d:%d%s)" % (
            self.kind, self.value, self.line, self.column, ", nl" if self.nl_before else "")


def _is_ident_start(ch):
    return ch == "_" or ("a" <= ch <= "z") or ("A" <= ch <= "Z")


def _is_ident_char(ch):
    return _is_ident_start(ch) or ("0" <= ch <= "9")


def _is_digit(ch):
    return "0" <= ch <= "9"


def _unescape(m):
    return ESCAPES[m.group(1)]


def _unescaped(text):
    """The text between a string's quotes with its escapes replaced; every
    backslash in it begins an escape of ESCAPES. Without an escaped
    backslash no two escapes overlap, so each kind is replaced on its own."""
    if "\\\\" in text:
        return _ESCAPE.sub(_unescape, text)
    return text.replace('\\"', '"').replace("\\n", "\n").replace("\\t", "\t").replace("\\r", "\r")


# The engine's lexer for the common case (see Lexer.tokenize); None
# without the engine, _UNKNOWN before the first use.
_UNKNOWN = object()
_engine_tokens = _UNKNOWN


def _tokens_by_engine(src):
    """The tokens the engine's lexer makes of src, which are the ones
    Lexer.tokenize makes, or None when it leaves src to this one: for
    anything but what _TOKEN takes whole, and without the engine."""
    global _engine_tokens
    if _engine_tokens is _UNKNOWN:
        try:
            from _zorv import tokens as _engine_tokens
        except ImportError:
            _engine_tokens = None
    if _engine_tokens is None:
        return None
    return _engine_tokens(src, Token, KEYWORDS, _OP_TEXT)


class Lexer:
    def __init__(self, source, filename="<input>"):
        if isinstance(source, bytes):
            source = source.decode("utf-8")
        self.src = source
        self.filename = filename
        self.pos = 0
        self.line = 1
        self.line_start = 0

    def error(self, message, line=None, column=None):
        if line is None:
            line, column = self.line, self.pos - self.line_start + 1
        return CompileError(message, line, column, self.filename)

    def tokenize(self):
        tokens = _tokens_by_engine(self.src)
        return self.tokenize_here() if tokens is None else tokens

    def tokenize_here(self):
        """tokenize without the engine's lexer."""
        src = self.src
        tokens = []
        append = tokens.append
        if src.startswith("\ufeff"):
            self.pos = 1
            self.line_start = 1
        if src.startswith("#!", self.pos):
            # A first line such as "#!/usr/bin/env vesk" is for the shell; the
            # line break after it stays, so line numbers do not move.
            end = src.find("\n", self.pos)
            self.pos = len(src) if end < 0 else end
        nl = False
        while True:
            line, line_start = self.line, self.line_start
            for m in _TOKEN.finditer(src, self.pos):
                kind = m.lastindex
                if kind == _NAME:
                    word = m[_NAME]
                    append(Token("kw" if word in KEYWORDS else "name", word, line,
                                 m.start(_NAME) - line_start + 1, nl))
                elif kind == _OP:
                    append(Token("op", _OP_TEXT[m[_OP]], line, m.start(_OP) - line_start + 1, nl))
                elif kind == _NL:
                    line += 1
                    line_start = m.end()
                    nl = True
                    continue
                elif kind == _NUM and src[m.end():m.end() + 1] not in _IDENT_CHARS:
                    value = float(m[_NUM])
                    if value > _MAX_NUMBER:
                        break
                    append(Token("num", value, line, m.start(_NUM) - line_start + 1, nl))
                elif kind == _STR:
                    text = m[_STR][1:-1]
                    if "\\" in text:
                        text = _unescaped(text)
                    append(Token("str", text, line, m.start(_STR) - line_start + 1, nl))
                elif kind == _END:
                    append(Token("eof", None, line, m.end() - line_start + 1, True))
                    return tokens
                else:
                    break
                nl = False
            # What the pattern leaves is lexed one character at a time.
            self.pos, self.line, self.line_start = m.start(kind), line, line_start
            nl = self._step(tokens, nl)
            if tokens and tokens[-1].kind == "eof":
                return tokens

    def _step(self, tokens, nl):
        """Lexes the spaces, line breaks and comments at pos, then one token
        (appended to tokens; at the end of the text, the end of file token).
        Returns nl for the token after it."""
        src = self.src
        n = len(src)
        while self.pos < n:
            ch = src[self.pos]
            if ch == "\n":
                self.pos += 1
                self.line += 1
                self.line_start = self.pos
                nl = True
            elif ch in " \t\r\f\v":
                self.pos += 1
            elif ch == "/" and src.startswith("//", self.pos):
                end = src.find("\n", self.pos)
                if end < 0:
                    end = n
                nul = src.find("\0", self.pos, end)
                if nul >= 0:
                    self.pos = nul
                    raise self.error("NUL byte in source")
                self.pos = end
            else:
                break
        if self.pos >= n:
            tokens.append(Token("eof", None, self.line, self.pos - self.line_start + 1, True))
            return nl
        line, col = self.line, self.pos - self.line_start + 1
        ch = src[self.pos]
        if _is_ident_start(ch):
            start = self.pos
            while self.pos < n and _is_ident_char(src[self.pos]):
                self.pos += 1
            word = src[start:self.pos]
            kind = "kw" if word in KEYWORDS else "name"
            tokens.append(Token(kind, word, line, col, nl))
        elif _is_digit(ch):
            tokens.append(Token("num", self._number(), line, col, nl))
        elif ch == '"':
            tokens.append(Token("str", self._string(), line, col, nl))
        else:
            for op in OPERATORS:
                if src.startswith(op, self.pos):
                    self.pos += len(op)
                    tokens.append(Token("op", op, line, col, nl))
                    break
            else:
                if ch == "\0":
                    raise self.error("NUL byte in source")
                if ch in "&|":
                    raise self.error("unexpected character '%s' (did you mean '%s%s'?)" % (ch, ch, ch))
                if ch.isprintable():
                    raise self.error("unexpected character '%s'" % ch)
                raise self.error("unexpected character U+%04X" % ord(ch))
        return False

    def _number(self):
        src = self.src
        n = len(src)
        start = self.pos
        while self.pos < n and _is_digit(src[self.pos]):
            self.pos += 1
        if self.pos + 1 < n and src[self.pos] == "." and _is_digit(src[self.pos + 1]):
            self.pos += 1
            while self.pos < n and _is_digit(src[self.pos]):
                self.pos += 1
        if self.pos < n and src[self.pos] in "eE":
            p = self.pos + 1
            if p < n and src[p] in "+-":
                p += 1
            if p < n and _is_digit(src[p]):
                self.pos = p
                while self.pos < n and _is_digit(src[self.pos]):
                    self.pos += 1
            else:
                self.pos = p
                raise self.error("missing digits in the exponent of a number")
        if self.pos < n and _is_ident_char(src[self.pos]):
            raise self.error("unexpected character '%s' after a number" % src[self.pos])
        text = src[start:self.pos]
        value = float(text)
        if value > _MAX_NUMBER:
            raise self.error("number too large", self.line, start - self.line_start + 1)
        return value

    def _string(self):
        src = self.src
        n = len(src)
        start_line, start_col = self.line, self.pos - self.line_start + 1
        self.pos += 1
        out = []
        while True:
            if self.pos >= n:
                raise self.error("unterminated string", start_line, start_col)
            ch = src[self.pos]
            if ch == '"':
                self.pos += 1
                return "".join(out)
            if ch == "\n" or ch == "\r":
                raise self.error("line break inside a string (write \\n instead)")
            if ch == "\0":
                raise self.error("strings cannot hold a NUL byte")
            if ch == "\\":
                if self.pos + 1 >= n:
                    raise self.error("unterminated string", start_line, start_col)
                esc = src[self.pos + 1]
                if esc not in ESCAPES:
                    if esc in "\r\n":
                        raise self.error("line break inside a string (write \\n instead)")
                    shown = esc if esc.isprintable() else "U+%04X" % ord(esc)
                    raise self.error("unknown escape '\\%s' in string" % shown)
                out.append(ESCAPES[esc])
                self.pos += 2
                continue
            out.append(ch)
            self.pos += 1
