"""Syntax tree of a Vesk program. Every node keeps the line and column of its first token.

Each node class lists its fields in ``fields``, in source order, and takes
them after the line and column in that order. The constructors are written
out: a tree is built node by node, and a generic one costs three times as
much per node.
"""


class Node:
    # Slots rather than a dict per node: a program's tree is most of what
    # compiling it holds at its peak.
    __slots__ = ("line", "column")
    fields = ()

    def __repr__(self):
        inner = ", ".join("%s=%r" % (f, getattr(self, f)) for f in self.fields)
        return "%s(%s)" % (type(self).__name__, inner)


# Statements

class Program(Node):
    __slots__ = ("body", "imports")
    fields = ("body",)

    def __init__(self, line, column, body, imports=None):
        self.line = line
        self.column = column
        self.body = body
        # Every Import node of the tree, at any depth, in source order (the
        # parser collects them); None when not known.
        self.imports = imports


class Let(Node):
    __slots__ = fields = ("name", "value")  # value may be None

    def __init__(self, line, column, name, value):
        self.line = line
        self.column = column
        self.name = name
        self.value = value


class Assign(Node):
    __slots__ = fields = ("target", "op", "value")  # op: None or "+", "-", "*", "/", "%"

    def __init__(self, line, column, target, op, value):
        self.line = line
        self.column = column
        self.target = target
        self.op = op
        self.value = value


class ExprStmt(Node):
    __slots__ = fields = ("expr",)

    def __init__(self, line, column, expr):
        self.line = line
        self.column = column
        self.expr = expr


class FnDecl(Node):
    __slots__ = fields = ("name", "params", "body")

    def __init__(self, line, column, name, params, body):
        self.line = line
        self.column = column
        self.name = name
        self.params = params
        self.body = body


class ClassDecl(Node):
    fields = ("name", "parent", "methods")  # parent_pos: set with a parent
    __slots__ = fields + ("parent_pos",)

    def __init__(self, line, column, name, parent, methods):
        self.line = line
        self.column = column
        self.name = name
        self.parent = parent
        self.methods = methods


class If(Node):
    __slots__ = fields = ("cond", "body", "orelse")  # orelse: list of statements, or None

    def __init__(self, line, column, cond, body, orelse):
        self.line = line
        self.column = column
        self.cond = cond
        self.body = body
        self.orelse = orelse


class While(Node):
    __slots__ = fields = ("cond", "body")

    def __init__(self, line, column, cond, body):
        self.line = line
        self.column = column
        self.cond = cond
        self.body = body


class For(Node):
    __slots__ = fields = ("var", "iterable", "body")

    def __init__(self, line, column, var, iterable, body):
        self.line = line
        self.column = column
        self.var = var
        self.iterable = iterable
        self.body = body


class Break(Node):
    __slots__ = fields = ()

    def __init__(self, line, column):
        self.line = line
        self.column = column


class Continue(Node):
    __slots__ = fields = ()

    def __init__(self, line, column):
        self.line = line
        self.column = column


class Return(Node):
    __slots__ = fields = ("value",)  # value may be None

    def __init__(self, line, column, value):
        self.line = line
        self.column = column
        self.value = value


class Throw(Node):
    __slots__ = fields = ("value",)

    def __init__(self, line, column, value):
        self.line = line
        self.column = column
        self.value = value


class Try(Node):
    __slots__ = fields = ("body", "err_var", "handler", "final")  # err_var, handler or final may be None

    def __init__(self, line, column, body, err_var, handler, final):
        self.line = line
        self.column = column
        self.body = body
        self.err_var = err_var
        self.handler = handler
        self.final = final


class Import(Node):
    __slots__ = fields = ("path", "alias")  # alias may be None

    def __init__(self, line, column, path, alias):
        self.line = line
        self.column = column
        self.path = path
        self.alias = alias


# Expressions

class Number(Node):
    __slots__ = fields = ("value",)

    def __init__(self, line, column, value):
        self.line = line
        self.column = column
        self.value = value


class String(Node):
    __slots__ = fields = ("value",)

    def __init__(self, line, column, value):
        self.line = line
        self.column = column
        self.value = value


class Bool(Node):
    __slots__ = fields = ("value",)

    def __init__(self, line, column, value):
        self.line = line
        self.column = column
        self.value = value


class Null(Node):
    __slots__ = fields = ()

    def __init__(self, line, column):
        self.line = line
        self.column = column


class Name(Node):
    __slots__ = fields = ("name",)

    def __init__(self, line, column, name):
        self.line = line
        self.column = column
        self.name = name


class ListLit(Node):
    __slots__ = fields = ("items",)

    def __init__(self, line, column, items):
        self.line = line
        self.column = column
        self.items = items


class DictLit(Node):
    __slots__ = fields = ("pairs",)  # [(key string, value expr)]

    def __init__(self, line, column, pairs):
        self.line = line
        self.column = column
        self.pairs = pairs


class FnExpr(Node):
    __slots__ = fields = ("name", "params", "body")

    def __init__(self, line, column, name, params, body):
        self.line = line
        self.column = column
        self.name = name
        self.params = params
        self.body = body


class Unary(Node):
    __slots__ = fields = ("op", "operand")

    def __init__(self, line, column, op, operand):
        self.line = line
        self.column = column
        self.op = op
        self.operand = operand


class Binary(Node):
    __slots__ = fields = ("op", "left", "right")

    def __init__(self, line, column, op, left, right):
        self.line = line
        self.column = column
        self.op = op
        self.left = left
        self.right = right


class Logical(Node):
    __slots__ = fields = ("op", "left", "right")  # "&&" or "||"

    def __init__(self, line, column, op, left, right):
        self.line = line
        self.column = column
        self.op = op
        self.left = left
        self.right = right


class Call(Node):
    __slots__ = fields = ("callee", "args")

    def __init__(self, line, column, callee, args):
        self.line = line
        self.column = column
        self.callee = callee
        self.args = args


class Index(Node):
    __slots__ = fields = ("obj", "index")

    def __init__(self, line, column, obj, index):
        self.line = line
        self.column = column
        self.obj = obj
        self.index = index


class Attr(Node):
    __slots__ = fields = ("obj", "name")

    def __init__(self, line, column, obj, name):
        self.line = line
        self.column = column
        self.obj = obj
        self.name = name


class MethodCall(Node):
    __slots__ = fields = ("obj", "name", "args")

    def __init__(self, line, column, obj, name, args):
        self.line = line
        self.column = column
        self.obj = obj
        self.name = name
        self.args = args
