"""Embedding Vesk in a Python program: the ``Vesk`` host object.

    from vesk_lang import Vesk

    vesk = Vesk(globals={"config": {"greeting": "hi"}},
                functions={"shout": str.upper})
    names = vesk.run('let msg = shout(config["greeting"])')
    names["msg"]                      # 'HI'

See docs/embedding.md for the conversion rules, limits, capabilities and
exceptions.
"""

from __future__ import annotations

import collections.abc
from typing import Any, Callable, Dict, Iterable, Mapping, Optional, TextIO, Union

from . import CompileError, Importer

__all__ = [
    "Vesk", "VeskError", "VeskFatalError", "VeskExit", "VeskLimitError", "VeskTimeout",
    "VeskInstructionLimit", "VeskMemoryLimit", "VeskInterrupted", "VeskHandle", "CAPABILITIES",
]

# The groups of host builtins a host may withhold.
CAPABILITIES = frozenset({"files", "process", "environment", "input", "time"})


def _engine():
    import _zorv
    return _zorv


def __getattr__(name):
    # The exception types and the handle type live in the engine module;
    # they are looked up there when first asked for.
    engine_names = {
        "VeskError": "VeskError", "VeskFatalError": "VeskFatalError", "VeskExit": "VeskExit",
        "VeskLimitError": "VeskLimitError", "VeskTimeout": "VeskTimeout",
        "VeskInstructionLimit": "VeskInstructionLimit", "VeskMemoryLimit": "VeskMemoryLimit",
        "VeskInterrupted": "VeskInterrupted", "VeskHandle": "Handle",
    }
    if name in engine_names:
        return getattr(_engine(), engine_names[name])
    raise AttributeError("module %r has no attribute %r" % (__name__, name))


class Bindings(collections.abc.Mapping):
    """The top-level bindings of a run, read live from the engine: a value
    is converted when it is read (each read converts afresh), and values
    that reads meet again are the same Python objects as long as no run or
    call of the session came in between. A value that cannot be converted
    within the limits raises (VeskMemoryLimit, VeskTimeout) when it is read;
    the others stay readable. After a later run the mapping shows that run's
    bindings."""

    def __init__(self, session):
        self._session = session
        self._memo = {}
        self._entries = session.entries

    def _fresh_memo(self):
        if self._entries != self._session.entries:
            self._memo = {}
            self._entries = self._session.entries
        return self._memo

    def __getitem__(self, name):
        if not isinstance(name, str):
            raise KeyError(name)
        return self._session.binding(name, self._fresh_memo())

    def __iter__(self):
        return iter(self._session.binding_names())

    def __len__(self):
        return len(self._session.binding_names())

    def __contains__(self, name):
        return isinstance(name, str) and name in self._session.binding_names()

    def __eq__(self, other):
        if isinstance(other, collections.abc.Mapping):
            return dict(self.items()) == dict(other.items())
        return NotImplemented

    def __repr__(self):
        return "<Vesk bindings: %s>" % ", ".join(sorted(self))


def _name_main_file(exc, filename):
    """The engine knows the main program's code by no file name: where a
    throw's location names none, it is the file the host gave."""
    if getattr(exc, "vesk_module", None) is None and getattr(exc, "vesk_line", 0):
        exc.vesk_module = filename
    trace = getattr(exc, "vesk_traceback", None)
    if trace:
        exc.vesk_traceback = [(name, filename if module is None else module, line) for name, module, line in trace]


class Vesk:
    """Runs Vesk programs inside this Python process.

    globals       names -> Python values the program sees as top-level names
    functions     names -> Python callables the program calls like builtins
    stdout/stderr a file-like object (its write is used) or a callable given
                  each piece of output; None keeps the process's streams
    capabilities  the groups of host builtins the program may use, from
                  CAPABILITIES; None allows all of them
    time_limit    seconds of wall time per run or call (VeskTimeout)
    instruction_limit  instructions per run or call (VeskInstructionLimit)
    memory_limit  bytes the engine's heap may keep live (VeskMemoryLimit,
                  a MemoryError)

    The bindings of the last run stay available (``bindings``, ``call``)
    until the next run.

    Each object is an engine of its own: its values and handles belong to
    it alone. Its code runs without Python's interpreter lock (taken back
    for every call into Python), so objects in different threads run in
    parallel; one object used from several threads runs one run or call at
    a time, the others waiting. ``interrupt()`` ends the one in progress
    from any thread.
    """

    def __init__(self, globals: Optional[Mapping[str, Any]] = None,
                 functions: Optional[Mapping[str, Callable[..., Any]]] = None, stdout: Optional[TextIO] = None,
                 stderr: Optional[TextIO] = None, capabilities: Optional[Iterable[str]] = None,
                 time_limit: Optional[float] = None, instruction_limit: Optional[int] = None,
                 memory_limit: Optional[int] = None) -> None:
        if capabilities is not None:
            capabilities = set(capabilities)
            unknown = capabilities - CAPABILITIES
            if unknown:
                raise ValueError("unknown capabilities: %s (known: %s)"
                                 % (", ".join(sorted(unknown)), ", ".join(sorted(CAPABILITIES))))
        self._host_names = set(globals or ()) | set(functions or ())
        # Without 'files', imports are confined (vesk_lang.find_module).
        self._confined = capabilities is not None and "files" not in capabilities
        self._compiled = {}  # module documents, shared by the importers of its runs
        self._session = _engine().Session(
            functions=dict(functions or {}), globals=dict(globals or {}), stdout=stdout, stderr=stderr,
            capabilities=capabilities,
            time_limit=float(time_limit or 0),
            instruction_limit=-1 if instruction_limit is None else int(instruction_limit),
            memory_limit=int(memory_limit or 0))

    def run(self, source: str, filename: str = "<script>", base_dir: str = ".") -> Bindings:
        """Compiles and runs source; returns the top-level bindings (a live
        mapping, Bindings).

        Raises CompileError, VeskError for an uncaught throw (its ``value`` is
        the thrown value), VeskFatalError, VeskExit, or a limit's exception."""
        import os

        from . import FIND_GLOBALS, _compile_file

        # A file name lets the compile cache keep the document beside it.
        path = filename if os.path.isfile(filename) else None
        document, names = _compile_file(source, filename, base_dir, FIND_GLOBALS, path=path,
                                        host_names=self._host_names, confined=self._confined)
        try:
            return self._run(document, base_dir, Importer(names, self._confined))
        except _engine().VeskError as exc:
            _name_main_file(exc, filename)
            raise

    def run_document(self, document: Union[str, bytes], base_dir: str = ".") -> Bindings:
        """Runs a compiled bytecode document (str or bytes); returns the bindings."""
        return self._run(document, base_dir, Importer(confined=self._confined))

    def _run(self, document, base_dir, importer):
        importer.compiled = self._compiled
        try:
            self._session.run(document, base_dir, importer)
        except _engine().VeskError:
            if importer.error is not None:
                raise importer.error from None
            raise
        if importer.error is not None:
            raise importer.error
        return Bindings(self._session)

    @property
    def bindings(self) -> Bindings:
        """The top-level bindings of the last run, read live (Bindings)."""
        return Bindings(self._session)

    def call(self, function: Any, *args: Any) -> Any:
        """Calls a function the program defined (its name or a handle) with
        converted arguments; returns its converted result."""
        return self._session.call(function, *args)

    def interrupt(self) -> None:
        """Ends the run or call in progress, if any, with VeskInterrupted
        (which the script cannot catch); callable from any thread and from
        a signal handler. The object stays usable."""
        self._session.interrupt()

    @property
    def memory_used(self) -> int:
        """Bytes this object's heap holds live (after a collection); waits
        for a run or call in progress on another thread."""
        return self._session.memory_used

    @property
    def host_error(self) -> Optional[BaseException]:
        """The exception the last failing host function raised, or None."""
        return self._session.host_error


__all__ += ["CompileError"]
