"""Finds names that nothing in the program can define, before it runs.

The engine looks names up at run time, scope by scope: the activation of
a call, the scopes the function was made in, then the globals, which hold
the builtins and whatever unaliased imports publish (an aliased import
publishes its alias there). Reading or assigning a name that no scope
holds ends the run, so the compiler reports such a name with its position.

It reports only what no order of execution could define: a name counts as
defined in a scope when any statement of that scope defines it, before or
after the use, in any branch. A global counts when a builtin, an import
alias or any module that the program may import, at any depth, defines it
at its top level. When a module cannot be found or read, anything may be
global and nothing is reported.
"""

import os

from . import nodes as N
from .errors import CompileError, recursion_room

BUILTINS = frozenset((
    "print len str num type push pop keys has delete range floor ceil round abs input sqrt "
    "pow debug __json_parse__ __json_stringify__ __time_now__ __time_ms__ __time_sleep__ "
    "__random_int__ __random_float__ __random_pick__ __os_name__ __os_cwd__ __os_home__ "
    "__os_env__ __path_join__ __path_base__ __path_dir__ __path_ext__ __path_abs__ "
    "__proc_args__ __proc_pid__ __proc_exit__ __proc_env__ __file_read__ __file_write__ "
    "__file_exists__ __slice__ __repeat__ __str_find__ __str_compare__ __str_ord__ "
    "__str_chr__ __num_fixed__ __str_format__ __json_parse_strict__ __random_seed__ "
    "eprint instance_of __json_read__ __str_to_number__ __str_repr__ __file_remove__ __file_temp_dir__ "
    "__list_sort_by__"
).split())

# Bound by the engine in every method activation.
METHOD_NAMES = frozenset(("self", "super"))


# -- what a body defines ----------------------------------------------------

def _block_children(stmt):
    """Statement lists of a statement that run in the same scope."""
    if isinstance(stmt, N.If):
        return [stmt.body] + ([stmt.orelse] if stmt.orelse else [])
    if isinstance(stmt, (N.While, N.For)):
        return [stmt.body]
    if isinstance(stmt, N.Try):
        return [b for b in (stmt.body, stmt.handler, stmt.final) if b is not None]
    return []


# The statements whose blocks _block_children gives.
_BLOCKS = frozenset((N.If, N.While, N.For, N.Try))


def scope_definitions(body):
    """Names that statements of one scope define in it (blocks open no scope)."""
    names = set()
    stack = [body]
    while stack:
        for stmt in stack.pop():
            cls = type(stmt)
            if cls is N.Let or cls is N.FnDecl or cls is N.ClassDecl:
                names.add(stmt.name)
            elif cls in _BLOCKS:
                if cls is N.For:
                    names.add(stmt.var)
                elif cls is N.Try and stmt.err_var is not None:
                    names.add(stmt.err_var)
                stack.extend(_block_children(stmt))
    return names


def _none(n):
    return ()


def _value(n):
    return () if n.value is None else (n.value,)


# Node class -> the nodes directly below one, in field order (dict literal
# pairs give their values). A list may be the node's own: it is not to be
# changed.
_CHILDREN = {
    N.Program: lambda n: n.body,
    N.Let: _value,
    N.Assign: lambda n: (n.target, n.value),
    N.ExprStmt: lambda n: (n.expr,),
    N.FnDecl: lambda n: n.body,
    N.ClassDecl: lambda n: n.methods,
    N.If: lambda n: [n.cond] + n.body + n.orelse if n.orelse else [n.cond] + n.body,
    N.While: lambda n: [n.cond] + n.body,
    N.For: lambda n: [n.iterable] + n.body,
    N.Break: _none,
    N.Continue: _none,
    N.Return: _value,
    N.Throw: _value,
    N.Try: lambda n: n.body + (n.handler or []) + (n.final or []),
    N.Import: _none,
    N.Number: _none,
    N.String: _none,
    N.Bool: _none,
    N.Null: _none,
    N.Name: _none,
    N.ListLit: lambda n: n.items,
    N.DictLit: lambda n: [value for _, value in n.pairs],
    N.FnExpr: lambda n: n.body,
    N.Unary: lambda n: (n.operand,),
    N.Binary: lambda n: (n.left, n.right),
    N.Logical: lambda n: (n.left, n.right),
    N.Call: lambda n: [n.callee] + n.args,
    N.Index: lambda n: (n.obj, n.index),
    N.Attr: lambda n: (n.obj,),
    N.MethodCall: lambda n: [n.obj] + n.args,
}


def _children(n):
    """The nodes directly below n, in field order."""
    return _CHILDREN[type(n)](n)


def _walk(node):
    """Every node below node, functions and classes included."""
    stack = [node]
    while stack:
        n = stack.pop()
        yield n
        stack.extend(_children(n))


def imports_of(tree):
    """(path, alias) of every import statement, at any depth, in the order
    _walk meets them. _walk takes the children of a node last first, and
    imports are leaves: that order is the reverse of the source order in
    which the parser lists them."""
    if type(tree) is N.Program and tree.imports is not None:
        return [(n.path, n.alias) for n in reversed(tree.imports)]
    found = []
    stack = [tree]
    while stack:
        n = stack.pop()
        if isinstance(n, N.Import):
            found.append((n.path, n.alias))
        else:
            stack.extend(_CHILDREN[type(n)](n))
    return found


# -- the modules a program may import ----------------------------------------

_TREES = {}  # file -> (modification time, text, syntax tree); None, None when it does not read or parse


def parsed_file(path, mtime):
    """(text, syntax tree) of the file at path as of modification time
    mtime; (None, None) when it is not valid UTF-8 or does not parse. A file
    is parsed once per modification time. Raises OSError."""
    cached = _TREES.get(path)
    if cached and cached[0] == mtime:
        return cached[1], cached[2]
    from . import parse_source, read_source

    try:
        text = read_source(path)
        parsed = text, parse_source(text, path)
    except CompileError:
        parsed = None, None
    _TREES[path] = (mtime,) + parsed
    return parsed


def _find(path, base_dir, confined):
    """The file an import of path finds (vesk_lang.find_module), or None
    when it is missing or refused."""
    from . import find_module

    module_path = path if ".vesk" in path else path + ".vesk"
    try:
        return find_module(module_path, base_dir, confined)
    except OSError:
        return None


def module_tree(path, base_dir, confined=False):
    """The syntax tree of the module an import of path finds, None when it
    is missing, refused or does not parse."""
    candidate = _find(path, base_dir, confined)
    if candidate is None:
        return None
    try:
        return parsed_file(candidate, os.stat(candidate).st_mtime_ns)[1]
    except OSError:
        return None


def module_summary(path, base_dir, confined=False):
    """(names its top level defines, its imports) of the module an import
    of path finds, from the compile cache when it holds the file, else from
    its syntax tree; None when it is missing or does not parse."""
    from . import cache

    candidate = _find(path, base_dir, confined)
    if candidate is None:
        return None
    if cache.enabled():
        try:
            with open(candidate, "rb") as f:
                entry = cache.load(candidate, f.read())
        except OSError:
            entry = None
        if entry is not None:
            return entry.defs, entry.imports
    module = module_tree(path, base_dir, confined)
    if module is None:
        return None
    return scope_definitions(module.body), imports_of(module)


def global_names(tree, base_dir, confined=False):
    """Every name the globals may hold while the program runs, or None when
    some module of it cannot be read (then any name may be global).
    Confined, modules are found as a confined import finds them
    (find_module), so no file outside its folders is read."""
    return global_names_of(imports_of(tree), base_dir, confined)


def global_names_of(imports, base_dir, confined=False):
    """global_names of a program whose imports, at any depth, are imports."""
    names = set(BUILTINS)
    seen = set()
    pending = [imports]
    while pending:
        for path, alias in pending.pop():
            if alias is not None:
                names.add(alias)
            if path in seen:
                continue
            seen.add(path)
            if base_dir is None:
                if alias is None:
                    return None
                continue
            summary = module_summary(path, base_dir, confined)
            if summary is None:
                if alias is None:
                    return None
                continue
            defs, module_imports = summary
            if alias is None:
                names |= defs
            pending.append(module_imports)
    return names


# -- the check ---------------------------------------------------------------

class _Checker:
    def __init__(self, globals_, filename):
        self.globals = globals_
        self.filename = filename

    def visible(self, chain):
        out = set(self.globals)
        for scope in chain:
            out |= scope
        return out

    def report(self, name, line, column, chain, assigning):
        import difflib

        message = ("assignment to undefined name '%s'" if assigning else "undefined name '%s'") % name
        close = difflib.get_close_matches(name, sorted(self.visible(chain)), n=1, cutoff=0.75)
        if close:
            message += " (did you mean '%s'?)" % close[0]
        elif assigning:
            message += " (declare it with 'let' first)"
        raise CompileError(message, line, column, self.filename)

    def known(self, name, chain):
        if name in self.globals:
            return True
        for scope in chain:
            if name in scope:
                return True
        return False

    def body(self, stmts, chain):
        """Checks the statements of one scope, in source order; chain ends
        with that scope."""
        for stmt in stmts:
            self.statement(stmt, chain)

    def function(self, params, body, chain, method=False):
        scope = set(params) | scope_definitions(body)
        if method:
            scope |= METHOD_NAMES
        self.body(body, chain + [scope])

    def statement(self, s, chain):
        cls = type(s)
        if cls is N.ExprStmt:
            self.expr(s.expr, chain)
        elif cls is N.Let or cls is N.Return:
            if s.value is not None:
                self.expr(s.value, chain)
        elif cls is N.FnDecl:
            self.function(s.params, s.body, chain)
        elif cls is N.ClassDecl:
            if s.parent is not None and not self.known(s.parent, chain):
                line, col = getattr(s, "parent_pos", (s.line, s.column))
                self.report(s.parent, line, col, chain, False)
            for m in s.methods:
                self.function(m.params, m.body, chain, method=True)
        elif cls is N.Assign:
            if type(s.target) is N.Name:
                if not self.known(s.target.name, chain):
                    self.report(s.target.name, s.target.line, s.target.column, chain, s.op is None)
            else:
                self.expr(s.target, chain)
            self.expr(s.value, chain)
        else:
            for field in s.fields:
                v = getattr(s, field)
                if isinstance(v, N.Node):
                    self.expr(v, chain)
                elif isinstance(v, list):
                    for item in v:
                        self.statement(item, chain)

    def expr(self, e, chain):
        stack = [e]
        while stack:
            n = stack.pop()
            cls = type(n)
            if cls is N.Name:
                if not self.known(n.name, chain):
                    self.report(n.name, n.line, n.column, chain, False)
            elif cls is N.FnExpr:
                self.function(n.params, n.body, chain)
            else:
                # Reversed, so the leftmost part is checked first.
                stack.extend(reversed(_CHILDREN[cls](n)))


class _FreeNames(_Checker):
    """Collects the names that no scope of the program defines, which only
    the globals can: the check passes exactly when the globals hold them."""

    def __init__(self):
        super().__init__(frozenset(), None)
        self.free = set()

    def report(self, name, line, column, chain, assigning):
        self.free.add(name)

    def expr(self, e, chain):
        # What _Checker.expr reports (with no globals), in any order: a set
        # collects it.
        stack = [e]
        free = self.free
        while stack:
            n = stack.pop()
            cls = type(n)
            if cls is N.Name:
                name = n.name
                for scope in chain:
                    if name in scope:
                        break
                else:
                    free.add(name)
            elif cls is N.FnExpr:
                self.function(n.params, n.body, chain)
            else:
                stack.extend(_CHILDREN[cls](n))


def free_names(tree):
    collector = _FreeNames()
    with recursion_room():
        try:
            collector.body(tree.body, [scope_definitions(tree.body)])
        except RecursionError:
            raise CompileError("program is nested too deeply", tree.line, tree.column, None) from None
    return frozenset(collector.free)


def check_names(tree, filename, globals_):
    """Raises CompileError at the first name that no scope, builtin or
    module can define. globals_ None means the globals are not known."""
    if globals_ is None:
        return
    checker = _Checker(frozenset(globals_), filename)
    with recursion_room():
        try:
            checker.body(tree.body, [scope_definitions(tree.body)])
        except RecursionError:
            raise CompileError("program is nested too deeply", tree.line, tree.column, filename) from None


def name_uses(tree, name):
    """(line, column) of every place the program reads or assigns name, in
    source order."""
    places = []
    for n in _walk(tree):
        if isinstance(n, N.Name) and n.name == name:
            places.append((n.line, n.column))
        elif isinstance(n, N.ClassDecl) and n.parent == name:
            places.append(getattr(n, "parent_pos", (n.line, n.column)))
    return sorted(places)
