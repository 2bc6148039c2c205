"""Vesk: compiles Vesk source to bytecode documents and runs them on the _zorv engine."""

import os

# The annotations that name typing's types are text, read only by type
# checkers: a run imports neither typing nor __future__.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, Collection, Dict, List, Optional, Union

from .errors import CompileError

__version__ = "0.1.0"

__all__ = ["CompileError", "compile_source", "compile_code", "parse_source", "run_source", "Importer",
           "Vesk", "__version__"]


# Passed as globals_ to compile_code: work out from the program's imports
# which names the globals may hold.
FIND_GLOBALS = object()


def parse_source(text: str, filename: str = "<input>") -> "Any":
    """Source text to its syntax tree (nodes.Program). Raises CompileError."""
    from .lexer import Lexer
    from .parser import Parser

    try:
        return Parser(Lexer(text, filename).tokenize(), filename).parse()
    except CompileError as err:
        err.file = filename
        err.source = text
        err.parse_error = True
        _hint_slash_comment(err, text)
        raise


def _hint_slash_comment(err, text):
    """A bracket left open on a line where // follows an operand: the //
    (integer division elsewhere) began a comment that hid the closing one."""
    line = getattr(err, "opener_line", None)
    if not line:
        return
    from .check import slash_comment_after_operand

    lines = text.split("\n")
    if line <= len(lines) and slash_comment_after_operand(lines[line - 1]) is not None:
        where = "this line" if line == err.line else "line %d" % line
        err.message += " (the '//' on %s starts a comment; for integer division write floor(a / b))" % where


def compile_code(text: str, filename: str = "<input>", base_dir: "Optional[str]" = None,
                 globals_: "Optional[Union[Collection[str], object]]" = None) -> "List[Dict[str, Any]]":
    """Source text to a code array (list of instruction records).

    With globals_ given, a name that nothing can define is a CompileError:
    globals_ is the set of names the globals may hold, or FIND_GLOBALS to
    work them out from the modules the program imports, looked for from
    base_dir. With None no name is checked.
    """
    return _compile(text, filename, base_dir, globals_)[0]


def _compile(text, filename, base_dir, globals_, tree=None):
    """(code array, the globals the names were checked against); tree, when
    given, is text's syntax tree."""
    from .compiler import Compiler
    from .resolve import check_names, global_names

    if tree is None:
        tree = parse_source(text, filename)
    try:
        code = Compiler(filename).compile(tree)
        if globals_ is FIND_GLOBALS:
            globals_ = global_names(tree, base_dir)
        if globals_ is not None:
            check_names(tree, filename, globals_)
        return code, globals_
    except CompileError as err:
        err.file = filename
        err.source = text
        raise


def _compile_file(text, filename, base_dir, globals_, path=None, host_names=None, tree=None, confined=False):
    """(document text, the globals the names were checked against), as
    _compile and bytecode_to_json give them, through the compile cache
    (vesk_lang/cache.py) when path names the source's file. host_names are
    globals the host adds to those FIND_GLOBALS finds. tree, when given, is
    text's syntax tree or a function that makes it."""
    from . import cache
    from .bytecode import bytecode_to_json
    from .compiler import Compiler
    from .resolve import check_names, free_names, global_names_of, imports_of, scope_definitions

    def with_host(names):
        return names | host_names if names is not None and host_names else names

    data = text.encode("utf-8", "surrogatepass") if path is not None and cache.enabled() else None
    entry = cache.load(path, data) if data is not None else None
    if entry is not None:
        names = with_host(global_names_of(entry.imports, base_dir, confined) if globals_ is FIND_GLOBALS
                          else globals_)
        if names is None or entry.free <= names:
            return entry.doc, names
        # It does not pass the check now (a module changed): compiled again for the error.
    parsed = tree
    tree = parse_source(text, filename) if tree is None else tree() if callable(tree) else tree
    try:
        code = Compiler(filename).compile(tree)
        free = free_names(tree)
    except CompileError as err:
        err.file = filename
        err.source = text
        raise
    imports = imports_of(tree)
    defs = scope_definitions(tree.body) if data is not None else None
    # Neither the syntax tree nor the code array is held beside the
    # document, nor while the modules the program imports are parsed for
    # the names they define: the largest of these is what the compile
    # leaves the process holding.
    del tree
    doc = bytecode_to_json(code)
    del code
    names = with_host(global_names_of(imports, base_dir, confined) if globals_ is FIND_GLOBALS else globals_)
    if names is not None and not free <= names:
        # The tree again, for the error.
        tree = parse_source(text, filename) if parsed is None else parsed() if callable(parsed) else parsed
        try:
            check_names(tree, filename, names)
        except CompileError as err:
            err.file = filename
            err.source = text
            raise
        del tree
    if data is not None:
        cache.store(path, data, cache.Entry(doc, free, imports, defs))
    return doc, names


def compile_source(text: str, filename: str = "<input>", base_dir: "Optional[str]" = None,
                   globals_: "Optional[Union[Collection[str], object]]" = None) -> str:
    """Source text to bytecode document text. Raises CompileError."""
    from .bytecode import bytecode_to_json

    return bytecode_to_json(compile_code(text, filename, base_dir, globals_))


def read_source(path):
    """The text of a source file; invalid UTF-8 is a CompileError at the bad byte."""
    with open(path, "rb") as f:
        data = f.read()
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError as exc:
        before = data[: exc.start]
        line = before.count(b"\n") + 1
        col = len(before[before.rfind(b"\n") + 1:].decode("utf-8", "replace")) + 1
        err = CompileError("source is not valid UTF-8", line, col, path)
        err.source = data.decode("utf-8", "replace")
        raise err from None


STD_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "std")


def module_candidates(module_path, base_dir):
    """The places a module is looked for, in order."""
    return [
        os.path.join(base_dir, module_path),
        os.path.join(STD_DIR, module_path.replace("std/", "")),
        os.path.expanduser("~/.vesk/packages/" + module_path),
    ]


class ImportRefused(PermissionError):
    """A confined import that would leave the folders it may read. Its text
    names only the module path the program wrote."""


def _confined_candidates(module_path, base_dir):
    """(folder, path inside it) for each place a confined import may look."""
    return [
        (base_dir, module_path),
        (STD_DIR, module_path.replace("std/", "")),
        (os.path.expanduser("~/.vesk/packages"), module_path),
    ]


def _inside(path, folder):
    return path == folder or path.startswith(folder.rstrip(os.sep) + os.sep)


def find_module(module_path, base_dir, confined=False):
    """The file an import of module_path finds, or None.

    Confined (the host withheld the 'files' capability), the path must be
    relative, name a .vesk file, and stay inside the program's folder, the
    standard library or the package folder, both as written and once every
    symbolic link is resolved; a path that does not raises ImportRefused,
    and the file found is given as its resolved path."""
    if not confined:
        for candidate in module_candidates(module_path, base_dir):
            if os.path.isfile(candidate):
                return candidate
        return None
    refused = ImportRefused(
        "import of '%s' refused: the host withheld the 'files' capability, so a module path must be relative, "
        "name a .vesk file and stay inside the program's folder, the standard library or the package folder"
        % module_path)
    if "\0" in module_path or os.path.isabs(module_path) or not module_path.endswith(".vesk"):
        raise refused
    for folder, inner in _confined_candidates(module_path, base_dir):
        rel = os.path.normpath(inner)
        if rel == os.pardir or rel.startswith(os.pardir + os.sep) or os.path.isabs(rel):
            raise refused
        candidate = os.path.join(folder, rel)
        if not os.path.isfile(candidate):
            continue
        real = os.path.realpath(candidate)
        if not _inside(real, os.path.realpath(folder)):
            raise refused
        return real
    return None


class Importer:
    """The import callback: finds a module, compiles it and hands back its document.

    globals_ is every name the run's globals may hold (resolve.global_names
    of the main program); modules are then checked for undefined names.

    Confined, a path that leaves the folders an import may read raises
    ImportRefused, which the engine throws as a catchable error of the
    program with the exception's text.

    A module that fails to compile gives None (the engine then reports a
    missing module); the first such error is kept in ``error`` so the host
    can report it properly after the run.
    """

    def __init__(self, globals_: "Optional[Collection[str]]" = None, confined: bool = False) -> None:
        self.confined = confined  # imports confined as find_module says
        self.found: "Dict[str, str]" = {}      # module path as the engine passes it -> file shown in reports
        self.paths = {}      # file shown in reports -> its path
        self.compiled = {}   # file -> (modification time, document); every IMPORT asks again
        self.error = None
        self.globals = globals_

    def __call__(self, module_path: str, base_dir: str) -> "Optional[str]":
        candidate = find_module(module_path, base_dir, self.confined)
        if candidate is None:
            return None
        shown = _display_path(candidate)
        self.found[module_path] = shown
        self.paths[shown] = candidate
        try:
            mtime = os.stat(candidate).st_mtime_ns
            cached = self.compiled.get(candidate)
            if cached and cached[0] == mtime:
                return cached[1]
            doc = _compile_module(candidate, mtime, shown, base_dir, self.globals)
            self.compiled[candidate] = (mtime, doc)
            return doc
        except CompileError as err:
            err.file = shown
            if self.error is None:
                self.error = err
            return None
        except OSError:
            return None

    def file_for(self, module: str) -> str:
        return self.found.get(module, module)


def _compile_module(path, mtime, shown, base_dir, globals_):
    """The document of the module file at path; errors name it shown. The
    compile cache holds it, or else the syntax tree resolve.global_names
    made of it is used again."""
    from .resolve import parsed_file

    def tree():
        parsed = parsed_file(path, mtime)[1]
        # None: parsed again for its CompileError.
        return parsed if parsed is not None else parse_source(read_source(path), shown)

    return _compile_file(read_source(path), shown, base_dir, globals_, path=path, tree=tree)[0]


def _display_path(path):
    """A short form of a file path for messages: relative when under the current folder."""
    try:
        rel = os.path.relpath(path)
    except ValueError:
        return os.path.normpath(path)
    return os.path.abspath(path) if rel.startswith("..") else rel


def _engine():
    import _zorv
    return _zorv


def run_source(text: str, filename: str = "<input>", base_dir: str = ".", trace: bool = False,
               session: "Any" = None, path: "Optional[str]" = None) -> None:
    """Compile and run a program. Raises CompileError (also for an imported
    module that does not compile, and for a name that nothing can define)
    or RuntimeError for an uncaught throw (and, in a _zorv.Session given
    as session, for a fatal condition). The RuntimeError's vesk_importer
    tells the files of the modules the run imported. path, the program's
    file, lets the compile cache keep its document."""
    doc, globals_ = _compile_file(text, filename, base_dir, FIND_GLOBALS, path=path)
    engine = _engine()
    importer = Importer(globals_)
    if session is not None:
        def run(doc, base_dir, importer):
            session.run(doc, base_dir, importer, trace=trace)
    else:
        run = engine.run_trace if trace else engine.run
    _run_document(run, doc, base_dir, importer)


def _run_document(run, doc, base_dir, importer):
    """run(doc, base_dir, importer), reporting a module that did not
    compile as its CompileError, and giving an uncaught throw's
    RuntimeError the importer as vesk_importer."""
    try:
        run(doc, base_dir, importer)
    except RuntimeError as exc:
        if importer.error is not None:
            raise importer.error from None
        exc.vesk_importer = importer
        raise
    if importer.error is not None:
        raise importer.error


# The names the host API adds to the package (vesk_lang.host and its
# __getattr__).
_HOST_NAMES = frozenset((
    "Vesk", "CAPABILITIES", "VeskError", "VeskFatalError", "VeskExit", "VeskLimitError", "VeskTimeout",
    "VeskInstructionLimit", "VeskMemoryLimit", "VeskInterrupted", "VeskHandle"))


def __getattr__(name):
    # The host API (Vesk, CAPABILITIES, VeskError and the other engine
    # types) when first used: a run from the command line needs none of it.
    # Any other name is not looked for there: `from . import nodes` asks
    # for the submodule here before it is imported.
    if name not in _HOST_NAMES:
        raise AttributeError("module %r has no attribute %r" % (__name__, name))
    import importlib

    host = importlib.import_module(".host", __name__)
    if name in ("Vesk", "CAPABILITIES"):
        return getattr(host, name)
    return host.__getattr__(name)
