"""Syntax tree of a Vesk program. Every node keeps the line and column of its first token."""


class Node:
    # Slots rather than a dict per node: a program's tree is most of what
    # compiling it holds at its peak.
    __slots__ = ("line", "column")
    fields = ()

    def __init__(self, line, column, *values):
        self.line = line
        self.column = column
        for name, value in zip(self.fields, values):
            setattr(self, name, value)

    def __repr__(self):
        inner = ", ".join("%s=%r" % (f, getattr(self, f)) for f in self.fields)
        return "%s(%s)" % (type(self).__name__, inner)


def _node(name, *fields, extra=()):
    return type(name, (Node,), {"fields": fields, "__slots__": fields + extra})


# Statements
Program = _node("Program", "body")
Let = _node("Let", "name", "value")                 # value may be None
Assign = _node("Assign", "target", "op", "value")   # op: None or "+", "-", "*", "/", "%"
ExprStmt = _node("ExprStmt", "expr")
FnDecl = _node("FnDecl", "name", "params", "body")
ClassDecl = _node("ClassDecl", "name", "parent", "methods", extra=("parent_pos",))  # parent_pos: set with a parent
If = _node("If", "cond", "body", "orelse")          # orelse: list of statements, or None
While = _node("While", "cond", "body")
For = _node("For", "var", "iterable", "body")
Break = _node("Break")
Continue = _node("Continue")
Return = _node("Return", "value")                   # value may be None
Throw = _node("Throw", "value")
Try = _node("Try", "body", "err_var", "handler", "final")  # err_var, handler or final may be None
Import = _node("Import", "path", "alias")           # alias may be None

# Expressions
Number = _node("Number", "value")
String = _node("String", "value")
Bool = _node("Bool", "value")
Null = _node("Null")
Name = _node("Name", "name")
ListLit = _node("ListLit", "items")
DictLit = _node("DictLit", "pairs")                 # [(key string, value expr)]
FnExpr = _node("FnExpr", "name", "params", "body")
Unary = _node("Unary", "op", "operand")
Binary = _node("Binary", "op", "left", "right")
Logical = _node("Logical", "op", "left", "right")   # "&&" or "||"
Call = _node("Call", "callee", "args")
Index = _node("Index", "obj", "index")
Attr = _node("Attr", "obj", "name")
MethodCall = _node("MethodCall", "obj", "name", "args")
