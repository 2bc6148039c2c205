"""Turns the syntax tree into the engine's instruction records.

An instruction is a dict {"op": NAME, "arg": operand}; the operand is
omitted for instructions that take none. Jump targets are absolute indexes
into the code array being built.
"""

from . import nodes as N
from .errors import CompileError, recursion_room


def const_null():
    return {"k": "null"}


def const_value(value):
    if value is None:
        return {"k": "null"}
    if isinstance(value, bool):
        return {"k": "b", "v": value}
    if isinstance(value, (int, float)):
        return {"k": "n", "v": value}
    return {"k": "s", "v": value}


class _Loop:
    __slots__ = ("is_for", "top", "breaks", "try_depth")

    def __init__(self, is_for, top, try_depth):
        self.is_for = is_for
        self.top = top
        self.breaks = []
        # len(unit.tries) where the loop starts: a break or continue leaves
        # the try levels above it.
        self.try_depth = try_depth


# The kinds of try level a break, continue or return may leave.
_CATCH = "catch"        # inside a try block with a catch: END_TRY
_FINALLY = "finally"    # inside a try block with a finally: END_TRY, then the finally block
_RETHROW = "rethrow"    # inside a finally block run for a throw: that throw is dropped


class _TryLevel:
    __slots__ = ("kind", "final", "var", "loops")

    def __init__(self, kind, final=None, var=None, loops=0):
        self.kind = kind
        self.final = final    # the finally block's statements (_FINALLY)
        self.var = var        # the variable holding the throw in flight (_RETHROW)
        self.loops = loops    # len(unit.loops) at the try statement (_FINALLY)


# A handler whose variable starts with this is a finally block's: the
# engine keeps where the throw it takes came from, and when that throw is
# thrown again at the end of the block, its traceback goes on from there.
FINALLY_VAR_PREFIX = "$finally"


class _Unit:
    """State of one code array: the top level or one function body."""

    def __init__(self, in_function):
        self.code = []
        self.in_function = in_function
        self.loops = []
        self.tries = []
        self.temps = 0


class Compiler:
    """repl, when given, makes top-level code an entry of an interactive
    session: an expression statement shows its value (as string.repr writes
    it) unless it is null, and
    top-level definitions of the names in repl.store_names assign those
    names (which the session has made global) instead of defining them in
    the entry's own scope."""

    def __init__(self, filename="<input>", repl=None):
        self.filename = filename
        self.unit = None
        self.repl = repl

    def compile(self, tree):
        """Compile a Program node into its top-level code array."""
        self.unit = _Unit(in_function=False)
        with recursion_room():
            try:
                self.statements(tree.body)
            except RecursionError:
                raise CompileError("program is nested too deeply", tree.line, tree.column,
                                   self.filename) from None
        return self.unit.code

    # -- emitting ------------------------------------------------------

    def emit(self, op, arg=None):
        code = self.unit.code
        code.append({"op": op} if arg is None else {"op": op, "arg": arg})
        return len(code) - 1

    def here(self):
        return len(self.unit.code)

    def patch(self, index, target):
        self.unit.code[index]["arg"] = target

    def error(self, node, message):
        return CompileError(message, node.line, node.column, self.filename)

    def new_temp(self):
        self.unit.temps += 1
        return "$t%d" % self.unit.temps

    def function(self, name, params, body):
        outer = self.unit
        self.unit = _Unit(in_function=True)
        try:
            self.statements(body)
            code = self.unit.code
        finally:
            self.unit = outer
        return {"name": name, "params": list(params), "code": code}

    # -- statements ------------------------------------------------------

    def statements(self, body):
        for stmt in body:
            self.unit.code.append({"op": "LINE", "arg": stmt.line})
            _STATEMENT[type(stmt)](self, stmt)

    def define(self, name):
        if self.repl is not None and not self.unit.in_function and name in self.repl.store_names:
            self.emit("STORE_NAME", name)
        else:
            self.emit("DEFINE_NAME", name)

    def s_Let(self, s):
        if s.value is None:
            self.emit("LOAD_CONST", const_null())
        else:
            self.expr(s.value, name_hint=s.name)
        self.define(s.name)

    def s_ExprStmt(self, s):
        self.expr(s.expr)
        if self.repl is None or self.unit.in_function:
            self.emit("POP")
            return
        # print(__str_repr__(value)) unless the value is null: the value as
        # source writes it, so that "1" and 1 differ.
        self.emit("DEFINE_NAME", "$shown")
        self.emit("LOAD_NAME", "$shown")
        self.emit("LOAD_CONST", const_null())
        self.emit("BINARY_OP", "!=")
        skip = self.emit("JUMP_IF_FALSE", 0)
        self.emit("LOAD_NAME", "print")
        self.emit("LOAD_NAME", "__str_repr__")
        self.emit("LOAD_NAME", "$shown")
        self.emit("CALL", 1)
        self.emit("CALL", 1)
        self.emit("POP")
        self.patch(skip, self.here())

    def s_Assign(self, s):
        t = s.target
        if s.op is None:
            if isinstance(t, N.Name):
                self.expr(s.value, name_hint=t.name)
                self.emit("STORE_NAME", t.name)
            elif isinstance(t, N.Index):
                self.expr(t.obj)
                self.expr(t.index)
                self.expr(s.value)
                self.emit("INDEX_SET")
                self.emit("POP")
            else:
                self.expr(t.obj)
                self.expr(s.value)
                self.emit("SET_ATTR", t.name)
                self.emit("POP")
            return
        if isinstance(t, N.Name):
            self.emit("LOAD_NAME", t.name)
            self.expr(s.value)
            self.emit("BINARY_OP", s.op)
            self.emit("STORE_NAME", t.name)
        elif isinstance(t, N.Attr):
            # o; DUP; GET_ATTR f; e; op; SET_ATTR f -- o is evaluated once.
            self.expr(t.obj)
            self.emit("DUP")
            self.emit("GET_ATTR", t.name)
            self.expr(s.value)
            self.emit("BINARY_OP", s.op)
            self.emit("SET_ATTR", t.name)
            self.emit("POP")
        else:
            # Leaves a, i on the stack for INDEX_SET and reads a[i] from a
            # second copy of each. A name or constant may simply be evaluated
            # again; anything else goes through a hidden temporary.
            again = []
            for part in (t.obj, t.index):
                self.expr(part)
                if self._repeatable(part):
                    again.append(lambda part=part: self.expr(part))
                else:
                    temp = self.new_temp()
                    self.emit("DUP")
                    self.emit("DEFINE_NAME", temp)
                    again.append(lambda temp=temp: self.emit("LOAD_NAME", temp))
            for load in again:
                load()
            self.emit("INDEX_GET")
            self.expr(s.value)
            self.emit("BINARY_OP", s.op)
            self.emit("INDEX_SET")
            self.emit("POP")

    @staticmethod
    def _repeatable(e):
        return isinstance(e, (N.Name, N.Number, N.String, N.Bool, N.Null))

    def s_FnDecl(self, s):
        self.emit("MAKE_FUNCTION", self.function(s.name, s.params, s.body))
        self.define(s.name)

    def s_ClassDecl(self, s):
        methods = {}
        for m in s.methods:
            methods[m.name] = self.function("%s.%s" % (s.name, m.name), m.params, m.body)
        self.emit("MAKE_CLASS", {"name": s.name, "parent": s.parent, "methods": methods})
        self.define(s.name)

    def s_If(self, s):
        self.expr(s.cond)
        jf = self.emit("JUMP_IF_FALSE", 0)
        self.statements(s.body)
        if s.orelse is None:
            self.patch(jf, self.here())
            return
        jend = self.emit("JUMP", 0)
        self.patch(jf, self.here())
        self.statements(s.orelse)
        self.patch(jend, self.here())

    def s_While(self, s):
        top = self.here()
        self.expr(s.cond)
        jf = self.emit("JUMP_IF_FALSE", 0)
        loop = _Loop(False, top, len(self.unit.tries))
        self.unit.loops.append(loop)
        self.statements(s.body)
        self.unit.loops.pop()
        self.emit("JUMP", top)
        end = self.here()
        self.patch(jf, end)
        for j in loop.breaks:
            self.patch(j, end)

    def s_For(self, s):
        it = s.iterable
        if isinstance(it, N.Call) and isinstance(it.callee, N.Name) and it.callee.name == "range":
            # A call the engine runs as any other unless the callee is the
            # builtin range, which then counts without making its list.
            self.expr(it.callee)
            for a in it.args:
                self.expr(a)
            self.emit("RANGE_ITER", len(it.args))
        else:
            self.expr(it)
        self.emit("MAKE_ITER")
        top = self.emit("FOR_ITER", 0)
        self.define(s.var)
        loop = _Loop(True, top, len(self.unit.tries))
        self.unit.loops.append(loop)
        self.statements(s.body)
        self.unit.loops.pop()
        self.emit("JUMP", top)
        exit_ = self.here()
        self.patch(top, exit_)
        for j in loop.breaks:
            self.patch(j, exit_)

    def _leave_tries(self, depth):
        """Code that leaves the try levels above depth, innermost first: the
        handlers are removed and the finally blocks run, each compiled where
        its try statement stands (its own break or continue refers to the
        loops around that statement)."""
        unit = self.unit
        tries, loops = unit.tries, unit.loops
        try:
            for i in range(len(tries) - 1, depth - 1, -1):
                level = tries[i]
                unit.tries = tries[:i]
                if level.kind == _RETHROW:
                    self._drop_throw(level.var)
                    continue
                self.emit("END_TRY")
                if level.kind == _FINALLY:
                    unit.loops = loops[:level.loops]
                    self.statements(level.final)
                    unit.loops = loops
        finally:
            unit.tries, unit.loops = tries, loops

    def _drop_throw(self, var):
        """A finally block run for a throw is left by break, continue or
        return: the throw is dropped. Throwing it once more into a handler
        right here tells the engine it is done with."""
        setup = self.emit("SETUP_TRY", {"catch_ip": 0, "err_var": "$dropped"})
        self.emit("LOAD_NAME", var)
        self.emit("THROW")
        self.unit.code[setup]["arg"]["catch_ip"] = self.here()

    def s_Break(self, s):
        if not self.unit.loops:
            raise self.error(s, "'break' outside a loop")
        loop = self.unit.loops[-1]
        self._leave_tries(loop.try_depth)
        if loop.is_for:
            self.emit("POP")  # the iterator
        loop.breaks.append(self.emit("JUMP", 0))

    def s_Continue(self, s):
        if not self.unit.loops:
            raise self.error(s, "'continue' outside a loop")
        loop = self.unit.loops[-1]
        self._leave_tries(loop.try_depth)
        self.emit("JUMP", loop.top)

    def s_Return(self, s):
        if not self.unit.in_function:
            raise self.error(s, "'return' outside a function")
        if s.value is None:
            self.emit("LOAD_CONST", const_null())
        else:
            self.expr(s.value)
        if not any(level.kind != _CATCH for level in self.unit.tries):
            self.emit("RETURN")
            return
        # The value waits in a temporary while the finally blocks run: a
        # break of theirs pops a loop's iterator, which must be on top.
        temp = self.new_temp()
        self.emit("DEFINE_NAME", temp)
        self._leave_tries(0)
        self.emit("LOAD_NAME", temp)
        self.emit("RETURN")

    def s_Throw(self, s):
        self.expr(s.value)
        self.emit("THROW")

    def s_Try(self, s):
        if s.final is None:
            self._try_catch(s)
            return
        # SETUP_TRY (to the throw path)
        #   the try block, or the try block with its catch
        # END_TRY; the finally block; JUMP end
        # throw path: the finally block; throw the value taken again
        unit = self.unit
        unit.temps += 1
        var = "%s%d" % (FINALLY_VAR_PREFIX, unit.temps)
        setup = self.emit("SETUP_TRY", {"catch_ip": 0, "err_var": var})
        unit.tries.append(_TryLevel(_FINALLY, final=s.final, loops=len(unit.loops)))
        if s.handler is None:
            self.statements(s.body)
        else:
            self._try_catch(s)
        unit.tries.pop()
        self.emit("END_TRY")
        self.statements(s.final)
        jend = self.emit("JUMP", 0)
        unit.code[setup]["arg"]["catch_ip"] = self.here()
        unit.tries.append(_TryLevel(_RETHROW, var=var))
        self.statements(s.final)
        unit.tries.pop()
        self.emit("LOAD_NAME", var)
        self.emit("THROW")
        self.patch(jend, self.here())

    def _try_catch(self, s):
        setup = self.emit("SETUP_TRY", {"catch_ip": 0, "err_var": s.err_var})
        self.unit.tries.append(_TryLevel(_CATCH))
        self.statements(s.body)
        self.unit.tries.pop()
        self.emit("END_TRY")
        jend = self.emit("JUMP", 0)
        self.unit.code[setup]["arg"]["catch_ip"] = self.here()
        self.statements(s.handler)
        self.patch(jend, self.here())

    def s_Import(self, s):
        self.emit("IMPORT", {"path": s.path, "alias": s.alias})

    # -- expressions -----------------------------------------------------

    def expr(self, e, name_hint=None):
        cls = type(e)
        if cls is N.Name:
            # The most common expression, emitted here (e_Name's instruction).
            self.unit.code.append({"op": "LOAD_NAME", "arg": e.name})
            return
        if cls is N.FnExpr:
            name = e.name or name_hint or "<anonymous>"
            self.emit("MAKE_FUNCTION", self.function(name, e.params, e.body))
            return
        _EXPRESSION[cls](self, e)

    def e_Number(self, e):
        self.emit("LOAD_CONST", const_value(e.value))

    def e_String(self, e):
        self.emit("LOAD_CONST", const_value(e.value))

    def e_Bool(self, e):
        self.emit("LOAD_CONST", const_value(e.value))

    def e_Null(self, e):
        self.emit("LOAD_CONST", const_null())

    def e_Name(self, e):
        self.emit("LOAD_NAME", e.name)

    def e_ListLit(self, e):
        for item in e.items:
            self.expr(item)
        self.emit("MAKE_LIST", len(e.items))

    def e_DictLit(self, e):
        for key, value in e.pairs:
            self.emit("LOAD_CONST", const_value(key))
            self.expr(value)
        self.emit("MAKE_DICT", len(e.pairs))

    def e_Unary(self, e):
        self.expr(e.operand)
        self.emit("UNARY_OP", e.op)

    def e_Binary(self, e):
        self.expr(e.left)
        self.expr(e.right)
        self.emit("BINARY_OP", e.op)

    def e_Logical(self, e):
        # &&: left, DUP, JUMP_IF_FALSE end, POP, right, end
        # ||: left, DUP, UNARY_OP "!", JUMP_IF_FALSE end, POP, right, end
        self.expr(e.left)
        self.emit("DUP")
        if e.op == "||":
            self.emit("UNARY_OP", "!")
        jf = self.emit("JUMP_IF_FALSE", 0)
        self.emit("POP")
        self.expr(e.right)
        self.patch(jf, self.here())

    def e_Call(self, e):
        self.expr(e.callee)
        for a in e.args:
            self.expr(a)
        self.emit("CALL", len(e.args))

    def e_Index(self, e):
        self.expr(e.obj)
        self.expr(e.index)
        self.emit("INDEX_GET")

    def e_Attr(self, e):
        self.expr(e.obj)
        self.emit("GET_ATTR", e.name)

    def e_MethodCall(self, e):
        self.expr(e.obj)
        for a in e.args:
            self.expr(a)
        self.emit("METHOD_CALL", {"method": e.name, "argc": len(e.args)})


# Node class -> the method that compiles it: s_NAME for statements, e_NAME
# for expressions.
_STATEMENT = {getattr(N, name[2:]): f for name, f in vars(Compiler).items() if name.startswith("s_")}
_EXPRESSION = {getattr(N, name[2:]): f for name, f in vars(Compiler).items() if name.startswith("e_")}
