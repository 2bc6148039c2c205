"""Builds the syntax tree (see nodes.py) from the lexer's tokens."""

from . import nodes as N
from .errors import CompileError, recursion_room

# Brackets, braces and blocks may nest this deep.
MAX_NESTING = 500

ASSIGN_OPS = {"=": None, "+=": "+", "-=": "-", "*=": "*", "/=": "/", "%=": "%"}

# Binary operator levels, lowest first; && and || sit above these.
BINARY_LEVELS = (
    ("==", "!="),
    ("<", "<=", ">", ">="),
    ("+", "-"),
    ("*", "/", "%"),
)

_LOGICAL = ("||", "&&")

# Operator -> its level, lowest first: ||, &&, then BINARY_LEVELS.
_LEVEL = {op: i for i, level in enumerate(tuple((op,) for op in _LOGICAL) + BINARY_LEVELS) for op in level}

# Tokens that only continue an expression; at the start of a line they mean
# the statement before was already ended by the line break.
_CONTINUING = frozenset(op for level in BINARY_LEVELS for op in level) | {"&&", "||", ".", "="}


class Parser:
    def __init__(self, tokens, filename="<input>"):
        self.toks = tokens
        self.i = 0
        # The token at i.
        self.tok = tokens[0]
        self.filename = filename
        # True while line breaks end statements (top level, block bodies);
        # False inside ( ), [ ] and dict literals.
        self.regions = [True]
        # The token that opened each region after the first: an end of file
        # inside one is reported at the bracket left open.
        self.openers = []
        # Every import statement parsed, in source order.
        self.imports = []

    # -- token helpers -------------------------------------------------

    def peek(self, k=1):
        j = min(self.i + k, len(self.toks) - 1)
        return self.toks[j]

    def advance(self):
        t = self.tok
        if t.kind != "eof":
            self.i += 1
            self.tok = self.toks[self.i]
        return t

    def error(self, message, tok=None):
        tok = tok or self.tok
        opener = None
        if tok.kind == "eof" and self.openers:
            tok = opener = self.openers[-1]
            message = "'%s' opened here is never closed" % tok.value
        err = CompileError(message, tok.line, tok.column, self.filename)
        # Inside brackets, parse_source adds a hint when a // on the line of
        # the innermost one may have hidden its closing bracket.
        if opener is None and self.openers and not self.regions[-1]:
            opener = self.openers[-1]
        err.opener_line = opener.line if opener else None
        # More text could still make the program whole (the REPL reads on).
        err.incomplete = self.tok.kind == "eof"
        return err

    def unexpected(self, what=None):
        t = self.tok
        if what:
            return self.error("expected %s, found %s" % (what, t.describe()))
        return self.error("unexpected %s" % t.describe())

    def expect_op(self, text, what=None):
        t = self.tok
        if t.kind != "op" or t.value != text:
            raise self.unexpected(what or "'%s'" % text)
        # An operator is never the end of file: the token after it is there.
        self.i += 1
        self.tok = self.toks[self.i]
        return t

    def expect_name(self, what):
        if self.tok.kind != "name":
            raise self.unexpected(what)
        return self.advance()

    def enter(self, line_sensitive):
        """Opens the region of the bracket just consumed."""
        if len(self.regions) > MAX_NESTING:
            raise self.error("program is nested too deeply")
        self.regions.append(line_sensitive)
        self.openers.append(self.toks[self.i - 1])

    def leave(self):
        self.regions.pop()
        self.openers.pop()

    def breaks_line(self):
        """A line break before the current token ends the expression here."""
        return self.tok.nl_before and self.regions[-1]

    # -- program and statements ----------------------------------------

    def parse(self):
        with recursion_room():
            try:
                return self._program()
            except RecursionError:
                raise self.error("program is nested too deeply") from None

    def _program(self):
        first = self.tok
        body = []
        while True:
            while self.tok.is_op(";"):
                self.advance()
            if self.tok.kind == "eof":
                break
            if self.tok.is_op("}"):
                raise self.error("unexpected '}' (no block is open)")
            body.append(self.statement())
        return N.Program(first.line, first.column, body, self.imports)

    def block(self):
        self.expect_op("{", "'{'")
        self.enter(True)
        body = []
        statement = self.statement
        while True:
            t = self.tok
            if t.kind == "op":
                if t.value == ";":
                    self.advance()
                    continue
                if t.value == "}":
                    break
            elif t.kind == "eof":
                raise self.error("expected '}' to close the block, found end of file")
            body.append(statement())
        self.leave()
        self.i += 1  # the "}"
        self.tok = self.toks[self.i]
        return body

    def end_statement(self):
        t = self.tok
        if t.kind == "op":
            if t.value == ";":
                self.i += 1
                self.tok = self.toks[self.i]
                return
            if t.value == "}":
                return
        elif t.kind == "eof":
            return
        if not t.nl_before:
            raise self.error("expected end of statement, found %s" % t.describe())

    def statement(self):
        t = self.tok
        if t.kind == "kw":
            kw = t.value
            if kw == "let":
                return self.let_statement()
            if kw == "fn" and self.peek().kind == "name":
                return self.fn_declaration()
            if kw == "class":
                return self.class_declaration()
            if kw == "if":
                return self.if_statement()
            if kw == "while":
                self.advance()
                cond = self.expression()
                return N.While(t.line, t.column, cond, self.block())
            if kw == "for":
                return self.for_statement()
            if kw == "try":
                return self.try_statement()
            if kw in ("break", "continue"):
                self.advance()
                self.end_statement()
                return (N.Break if kw == "break" else N.Continue)(t.line, t.column)
            if kw == "return":
                self.advance()
                value = None
                if not self.at_statement_end():
                    value = self.expression()
                self.end_statement()
                return N.Return(t.line, t.column, value)
            if kw == "throw":
                self.advance()
                if self.at_statement_end():
                    raise self.unexpected("an expression after 'throw'")
                value = self.expression()
                self.end_statement()
                return N.Throw(t.line, t.column, value)
            if kw == "import":
                return self.import_statement()
            if kw in ("else", "catch", "extends", "in", "as"):
                raise self.error("unexpected '%s'" % kw)
        expr = self.expression()
        op_tok = self.tok
        if op_tok.kind == "op" and op_tok.value in ASSIGN_OPS and not op_tok.nl_before:
            if not isinstance(expr, (N.Name, N.Index, N.Attr)):
                raise CompileError("invalid assignment target", expr.line, expr.column, self.filename)
            self.advance()
            value = self.expression()
            self.end_statement()
            return N.Assign(t.line, t.column, expr, ASSIGN_OPS[op_tok.value], value)
        self.end_statement()
        return N.ExprStmt(t.line, t.column, expr)

    def at_statement_end(self):
        t = self.tok
        return (t.kind == "op" and (t.value == ";" or t.value == "}")) or t.kind == "eof" or t.nl_before

    def let_statement(self):
        t = self.tok  # "let": never the end of file, nor "=" below
        self.i += 1
        self.tok = self.toks[self.i]
        name = self.expect_name("a variable name after 'let'").value
        value = None
        eq = self.tok
        if eq.kind == "op" and eq.value == "=" and not eq.nl_before:
            self.i += 1
            self.tok = self.toks[self.i]
            value = self.expression()
        self.end_statement()
        return N.Let(t.line, t.column, name, value)

    def separated(self, close, what, item):
        """Items separated by commas (a trailing one allowed) up to the token
        close, which it consumes; the opening bracket's region is entered."""
        items = []
        while not (self.tok.value == close and self.tok.kind == "op"):
            items.append(item())
            t = self.tok
            if t.kind == "op" and t.value == ",":
                self.i += 1
                self.tok = self.toks[self.i]
            elif not (t.kind == "op" and t.value == close):
                raise self.unexpected("',' or '%s' in %s" % (close, what))
        self.leave()
        self.i += 1
        self.tok = self.toks[self.i]
        return items

    def params(self):
        self.expect_op("(", "'(' to start the parameter list")
        self.enter(False)
        names = []

        def param():
            p = self.expect_name("a parameter name")
            if p.value in names:
                raise self.error("duplicate parameter '%s'" % p.value, p)
            names.append(p.value)
            return p.value

        return self.separated(")", "the parameter list", param)

    def fn_declaration(self):
        t = self.advance()
        name = self.advance().value
        params = self.params()
        body = self.block()
        return N.FnDecl(t.line, t.column, name, params, body)

    def class_declaration(self):
        t = self.advance()
        name = self.expect_name("a class name after 'class'").value
        parent = None
        if self.tok.is_kw("extends"):
            self.advance()
            parent_tok = self.expect_name("a parent class name after 'extends'")
            parent = parent_tok.value
        self.expect_op("{", "'{' to start the class body")
        self.enter(True)
        methods = []
        seen = set()
        while True:
            while self.tok.is_op(";"):
                self.advance()
            if self.tok.is_op("}"):
                break
            if self.tok.kind == "eof":
                raise self.error("expected '}' to close the class body, found end of file")
            if not (self.tok.is_kw("fn") and self.peek().kind == "name"):
                raise self.error("a class body may only hold fn method definitions")
            m = self.fn_declaration()
            if m.name in seen:
                raise CompileError("method '%s' is defined twice in class '%s'" % (m.name, name),
                                   m.line, m.column, self.filename)
            seen.add(m.name)
            methods.append(m)
        self.leave()
        self.advance()
        decl = N.ClassDecl(t.line, t.column, name, parent, methods)
        if parent is not None:
            decl.parent_pos = (parent_tok.line, parent_tok.column)
        return decl

    def if_statement(self):
        t = self.advance()
        cond = self.expression()
        body = self.block()
        orelse = None
        if self.tok.is_kw("else"):
            self.advance()
            if self.tok.is_kw("if"):
                orelse = [self.if_statement()]
            else:
                orelse = self.block()
        return N.If(t.line, t.column, cond, body, orelse)

    def for_statement(self):
        t = self.advance()
        var = self.expect_name("a loop variable name after 'for'").value
        if not self.tok.is_kw("in"):
            raise self.unexpected("'in'")
        self.advance()
        iterable = self.expression()
        return N.For(t.line, t.column, var, iterable, self.block())

    def at_finally(self):
        """`finally` is a keyword only where it can start a finally block:
        after a try or catch block and before a '{' (elsewhere it is a name)."""
        return self.tok.kind == "name" and self.tok.value == "finally" and self.peek().is_op("{")

    def try_statement(self):
        t = self.advance()
        body = self.block()
        err, handler, final = None, None, None
        if self.tok.is_kw("catch"):
            self.advance()
            self.expect_op("(", "'(' after 'catch'")
            err = self.expect_name("a variable name in catch ( )").value
            self.expect_op(")", "')'")
            handler = self.block()
        elif not self.at_finally():
            raise self.unexpected("'catch' or 'finally' after the try block")
        if self.at_finally():
            self.advance()
            final = self.block()
        return N.Try(t.line, t.column, body, err, handler, final)

    def import_statement(self):
        t = self.advance()
        if self.tok.kind != "str":
            raise self.unexpected("a module path string after 'import'")
        path = self.advance().value
        if not path:
            raise self.error("empty module path", t)
        alias = None
        if self.tok.is_kw("as") and not self.tok.nl_before:
            self.advance()
            alias = self.expect_name("a name after 'as'").value
        self.end_statement()
        node = N.Import(t.line, t.column, path, alias)
        self.imports.append(node)
        return node

    # -- expressions -----------------------------------------------------

    def expression(self):
        return self.binary(0)

    def binary(self, lowest):
        """An operand, then each operator of level lowest or above with its
        right operand (precedence climbing: every level is left associative)."""
        t = self.tok
        if t.kind == "op" and (t.value == "-" or t.value == "!"):
            left = self.unary()
        else:
            left = self.postfix()
        while True:
            t = self.tok
            if t.kind != "op":
                return left
            level = _LEVEL.get(t.value)
            if level is None or level < lowest or (t.nl_before and self.regions[-1]):
                return left
            self.i += 1
            self.tok = self.toks[self.i]
            right = self.binary(level + 1)
            node = N.Logical if t.value in _LOGICAL else N.Binary
            left = node(left.line, left.column, t.value, left, right)

    def unary(self):
        t = self.tok
        if t.kind == "op" and (t.value == "-" or t.value == "!"):
            self.advance()
            return N.Unary(t.line, t.column, t.value, self.unary())
        return self.postfix()

    def call_args(self):
        self.i += 1  # "("
        self.tok = self.toks[self.i]
        self.enter(False)
        return self.separated(")", "the argument list", self.expression)

    def postfix(self):
        expr = self.primary()
        while True:
            t = self.tok
            if t.kind != "op":
                return expr
            op = t.value
            if op == "(" and not t.nl_before:
                expr = N.Call(expr.line, expr.column, expr, self.call_args())
            elif op == "[" and not t.nl_before:
                self.i += 1
                self.tok = self.toks[self.i]
                self.enter(False)
                index = self.expression()
                self.expect_op("]", "']'")
                self.leave()
                expr = N.Index(expr.line, expr.column, expr, index)
            elif op == "." and not (t.nl_before and self.regions[-1]):
                self.i += 1
                nt = self.tok = self.toks[self.i]
                if nt.kind != "name" and nt.kind != "kw":
                    raise self.unexpected("an attribute name after '.'")
                self.i += 1
                self.tok = self.toks[self.i]
                if self.tok.is_op("(") and not self.tok.nl_before:
                    expr = N.MethodCall(expr.line, expr.column, expr, nt.value, self.call_args())
                else:
                    expr = N.Attr(expr.line, expr.column, expr, nt.value)
            else:
                return expr

    def primary(self):
        t = self.tok
        k = t.kind
        # A name, number or string is never the end of file: the token
        # after it is there.
        if k == "name":
            self.i += 1
            self.tok = self.toks[self.i]
            return N.Name(t.line, t.column, t.value)
        if k == "num":
            self.i += 1
            self.tok = self.toks[self.i]
            return N.Number(t.line, t.column, t.value)
        if k == "str":
            self.i += 1
            self.tok = self.toks[self.i]
            return N.String(t.line, t.column, t.value)
        if k == "kw":
            if t.value in ("true", "false"):
                self.advance()
                return N.Bool(t.line, t.column, t.value == "true")
            if t.value == "null":
                self.advance()
                return N.Null(t.line, t.column)
            if t.value == "fn":
                self.advance()
                params = self.params()
                body = self.block()
                return N.FnExpr(t.line, t.column, None, params, body)
            raise self.unexpected("an expression")
        if t.is_op("("):
            self.advance()
            self.enter(False)
            expr = self.expression()
            self.expect_op(")", "')'")
            self.leave()
            return expr
        if t.is_op("["):
            self.advance()
            self.enter(False)
            return N.ListLit(t.line, t.column, self.separated("]", "the list", self.expression))
        if t.is_op("{"):
            return self.dict_literal()
        if t.nl_before and t.kind == "op" and t.value in _CONTINUING:
            raise self.error("unexpected '%s' at the start of a line (the line break "
                             "before it ended the statement)" % t.value)
        raise self.unexpected("an expression")

    def dict_literal(self):
        t = self.advance()
        self.enter(False)
        seen = set()

        def pair():
            kt = self.tok
            if kt.kind not in ("str", "name"):
                raise self.unexpected("a dict key (a string or a name)")
            self.advance()
            if kt.value in seen:
                raise self.error("duplicate key '%s' in dict literal" % kt.value, kt)
            seen.add(kt.value)
            self.expect_op(":", "':' after the dict key")
            return (kt.value, self.expression())

        return N.DictLit(t.line, t.column, self.separated("}", "the dict", pair))
