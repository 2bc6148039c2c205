"""The interactive session of the ``vesk`` command.

The whole session is one run of the engine, so nothing an entry did is
ever done again. The run executes a small driver program:

    IMPORT "<repl-start>"                 publishes $repl_go = true
    while $repl_go {
      try {
        try { IMPORT "<repl>" } catch ($repl_error) { print("[Uncaught throw]", $repl_error) }
      } catch ($interrupted) { print("[Interrupted] ...") }
    }

Each IMPORT "<repl>" asks the import callback, which reads the next entry
from the terminal (continuing on the next line while the entry is
incomplete), compiles it and hands it back as the module's document. At
the end of the input it hands back code that sets $repl_go to false.

An unaliased import publishes a module's top-level names into the run's
globals, which every later entry sees. A module's own functions, though,
keep the module's scope: a function entered with `let n = 0; fn f() { n
+= 1 }` would change its entry's n while later entries read the published
copy. So a name that an entry defines at its top level is first made a
global (a nested IMPORT "<repl-names>" publishes it as null, once per
session), and the entry assigns it there instead of defining it in its own
scope. Names that imports may have published are left to the import rule,
so their values are never replaced by null.

A thrown error is caught by the driver and printed; the session goes on.
So is Ctrl-C while an entry runs: the outer handler is one the engine lets
take that stop, so only the running entry is abandoned and every
definition made before stays. A fatal condition (an undefined variable
that the name check could not rule out) ends the run itself.
Where the engine offers sessions, which report a fatal condition as an
exception, the message is printed and a fresh run starts, without the
definitions of the old one; otherwise a fatal condition ends the process
as it ends a program.
"""

import os
import sys

from . import CompileError, Importer, __version__, parse_source
from .bytecode import bytecode_to_json
from .compiler import Compiler
from . import nodes as N
from .lexer import KEYWORDS
from .methods import LIST_METHODS, STRING_METHODS
from .resolve import BUILTINS, check_names, global_names, module_tree, scope_definitions

PROMPT = "> "
CONTINUE_PROMPT = ".. "
ENTRY_PATH = "<repl>.vesk"
NAMES_PATH = "<repl-names>.vesk"
START_PATH = "<repl-start>.vesk"
ENTRY_FILE = "<repl>"

_GO = "$repl_go"
_ERROR = "$repl_error"
# The engine lets a handler whose variable starts with $interrupt take
# Ctrl-C too: it stops the running entry, not the session.
_INTERRUPTED = "$interrupted"


def _import(path):
    return {"op": "IMPORT", "arg": {"path": path, "alias": None}}


def _print(*values):
    code = [{"op": "LOAD_NAME", "arg": "print"}]
    code += [{"op": "LOAD_NAME", "arg": v} if v.startswith("$") else
             {"op": "LOAD_CONST", "arg": {"k": "s", "v": v}} for v in values]
    return code + [{"op": "CALL", "arg": len(values)}, {"op": "POP"}]


def _driver():
    code = [_import(START_PATH)]
    top = len(code)
    code += [
        {"op": "LOAD_NAME", "arg": _GO},
        {"op": "JUMP_IF_FALSE", "arg": None},
        {"op": "SETUP_TRY", "arg": {"catch_ip": None, "err_var": _INTERRUPTED}},
        {"op": "SETUP_TRY", "arg": {"catch_ip": None, "err_var": _ERROR}},
        _import(ENTRY_PATH),
        {"op": "END_TRY"},
        {"op": "END_TRY"},
        {"op": "JUMP", "arg": top},
    ]
    code[top + 3]["arg"]["catch_ip"] = len(code)
    code += [{"op": "END_TRY"}] + _print("[Uncaught throw]", _ERROR) + [{"op": "JUMP", "arg": top}]
    code[top + 2]["arg"]["catch_ip"] = len(code)
    code += _print("[Interrupted] the entry was stopped; the session goes on") + [{"op": "JUMP", "arg": top}]
    code[top + 1]["arg"] = len(code)
    return bytecode_to_json(code)


def _define_all(names, value):
    code = []
    for name in sorted(names):
        code.append({"op": "LOAD_CONST", "arg": value})
        code.append({"op": "DEFINE_NAME", "arg": name})
    return bytecode_to_json(code)


class _Entry:
    """What the compiler needs to know about the session (Compiler.repl)."""

    def __init__(self, store_names):
        self.store_names = store_names


class Session:
    """The import callback of the session's run."""

    def __init__(self, read_line, base_dir="."):
        self.read_line = read_line
        self.base_dir = base_dir
        self.importer = Importer()
        self.declared = set()   # names the session made global
        self.published = set()  # names imports may have made global
        self.pending = set()    # names the entry being run declares first
        self.aliases = {}       # import alias -> the module path it imports

    def __call__(self, module_path, base_dir):
        if module_path == START_PATH:
            return _define_all([_GO], {"k": "b", "v": True})
        if module_path == NAMES_PATH:
            return _define_all(self.pending, {"k": "null"})
        if module_path == ENTRY_PATH:
            return self.next_entry()
        self.importer.globals = self.known()
        doc = self.importer(module_path, base_dir)
        err, self.importer.error = self.importer.error, None
        if err is not None:
            # The import then fails with "Cannot find module"; this says why.
            sys.stdout.flush()
            sys.stderr.write(err.format(getattr(err, "source", None)) + "\n")
            sys.stderr.flush()
        return doc

    def known(self):
        return BUILTINS | self.declared | self.published

    def next_entry(self):
        """The document of the next entry that compiles; at the end of the
        input, the code that ends the session."""
        while True:
            text = self.read_entry()
            if text is None:
                return bytecode_to_json([{"op": "LOAD_CONST", "arg": {"k": "b", "v": False}},
                                         {"op": "STORE_NAME", "arg": _GO}])
            try:
                return self.compile_entry(text)
            except CompileError as err:
                sys.stdout.flush()
                sys.stderr.write(err.format(text) + "\n")
                sys.stderr.flush()

    def read_entry(self):
        """One entry's text; None at the end of the input. Ctrl-C drops the
        entry being typed."""
        lines = []
        while True:
            try:
                line = self.read_line(CONTINUE_PROMPT if lines else PROMPT)
            except EOFError:
                if lines:
                    sys.stdout.write("\n")
                    return "\n".join(lines)
                return None
            except KeyboardInterrupt:
                sys.stdout.write("\n")
                lines = []
                continue
            lines.append(line)
            text = "\n".join(lines)
            if not text.strip():
                return text
            try:
                parse_source(text, ENTRY_FILE)
            except CompileError as err:
                if getattr(err, "incomplete", False):
                    continue
            return text

    def compile_entry(self, text):
        tree = parse_source(text, ENTRY_FILE)
        imported = global_names(tree, self.base_dir)
        defined = {n for n in scope_definitions(tree.body) if not n.startswith("$")}
        certain = BUILTINS | self.declared
        new = {n for n in defined - certain if n not in self.published}
        if imported is None:
            known = None
        else:
            known = self.known() | imported | defined
        store = (defined & certain) | new
        if known is not None:
            check_names(tree, ENTRY_FILE, known)
        if new:
            # The new names become globals before the entry's first statement.
            tree.body.insert(0, N.Import(1, 1, NAMES_PATH, None))
        code = Compiler(ENTRY_FILE, repl=_Entry(store)).compile(tree)
        self.pending = new
        self.declared |= new
        if imported is not None:
            self.published |= imported - BUILTINS
        for stmt in tree.body:
            if isinstance(stmt, N.Import) and stmt.alias is not None:
                self.aliases[stmt.alias] = stmt.path
        return bytecode_to_json(code)

    # -- Tab completion ----------------------------------------------------

    def completions(self, text):
        """What Tab may complete text to: after "module." the members of an
        imported module, after another "." the string and list methods (the
        string ones after a string literal, the list ones after a bracket),
        else the keywords and the names the session knows."""
        dot = text.rfind(".")
        if dot < 0:
            names = KEYWORDS | {"finally"} | self.aliases.keys() | self.declared | self.published
            names |= {n for n in BUILTINS if not n.startswith("__")}
            return sorted(n for n in names if n.startswith(text) and not n.startswith("$"))
        receiver, partial = text[:dot], text[dot + 1:]
        if receiver in self.aliases:
            members = self.module_members(self.aliases[receiver])
        elif receiver.endswith('"'):
            members = STRING_METHODS
        elif receiver.endswith("]"):
            members = LIST_METHODS
        else:
            members = STRING_METHODS.keys() | LIST_METHODS.keys()
        return sorted(receiver + "." + m for m in members if m.startswith(partial))

    def module_members(self, path):
        """The keys of the module value an aliased import of path makes."""
        tree = module_tree(path, self.base_dir)
        if tree is None:
            return set()
        prefix = os.path.basename(path)
        if prefix.endswith(".vesk"):
            prefix = prefix[:-len(".vesk")]
        prefix += "_"
        members = {n[len(prefix):] if n.startswith(prefix) else n for n in scope_definitions(tree.body)}
        return {m for m in members if m and not m.startswith(("_", "$"))}

    def complete(self, text, state):
        """The readline completer."""
        if state == 0:
            try:
                self._matches = self.completions(text)
            except Exception:  # a completer that raises is silently disabled
                self._matches = []
        return self._matches[state] if state < len(self._matches) else None


# A name, a "module.member" and a "receiver.method" are each one word.
_COMPLETER_DELIMS = " \t\n()[{},;+-*/%=<>!&|:"


def _set_completer(readline, session):
    if readline is None:
        return
    readline.set_completer(session.complete)
    readline.set_completer_delims(_COMPLETER_DELIMS)
    if "libedit" in (readline.__doc__ or ""):
        readline.parse_and_bind("bind ^I rl_complete")
    else:
        readline.parse_and_bind("tab: complete")


def _line_reader():
    try:
        import readline  # noqa: F401  (line editing and history for input())
    except ImportError:
        readline = None
    history = os.path.expanduser("~/.vesk_history")
    if readline is not None:
        try:
            readline.read_history_file(history)
        except OSError:
            pass

    def save():
        if readline is not None:
            try:
                readline.set_history_length(1000)
                readline.write_history_file(history)
            except OSError:
                pass

    return input, save, readline


def run_repl(engine):
    """Runs sessions until the end of the input; the exit status."""
    read_line, save_history, readline = _line_reader()
    sys.stderr.write("Vesk %s; an expression shows its value; Ctrl-D ends.\n" % __version__)
    fatal = getattr(engine, "VeskFatalError", None)
    try:
        while True:
            session = Session(read_line)
            _set_completer(readline, session)
            try:
                if hasattr(engine, "Session"):
                    engine.Session().run(_driver(), ".", session)
                else:
                    engine.run(_driver(), ".", session)
                return 0
            except KeyboardInterrupt:
                sys.stdout.flush()
                sys.stderr.write("\ninterrupted; a new session starts, without the definitions so far\n")
            except RuntimeError as exc:
                if fatal is None or not isinstance(exc, fatal):
                    raise
                sys.stdout.flush()
                sys.stderr.write("%s\na new session starts, without the definitions so far\n" % exc)
    finally:
        save_history()
