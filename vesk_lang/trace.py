"""``vesk trace``: the engine's instruction trace with every opcode named.

The engine writes one line per instruction, "  INDEX  TEXT  sp=N", where
TEXT is the operand of LOAD_NAME and BINARY_OP, LOAD_CONST for LOAD_CONST
and "(op)" for the rest. The line does not say which code array the index
is in, so the lines are followed through the program's code arrays (the
main one, every function and method, every module imported): from an
instruction the next line is the one after it or a jump target in the same
array, the first instruction of a function or module after a call or an
import, or the instruction after the call in a caller after a return. The
arrays that fit every line so far name the opcode when they agree on it;
otherwise the line keeps "(op)".
"""

import json
import os
import re
import signal
import sys

import _zorv

from . import FIND_GLOBALS, Importer, _compile, _run_document
from .bytecode import bytecode_to_json

TRACE_LINE = re.compile(r"^(  \s*(\d+)  )(.{20,}?)(  sp=-?\d+)$")
NAMED_TEXT = ("LOAD_NAME", "BINARY_OP")
# From the engine's facts of each opcode: those that start a frame (of a
# callee or a module) and those whose operand is a target in their array.
CALLS = frozenset(f["name"] for f in _zorv.opcodes() if f["flow"] == "call")
JUMPS = frozenset(f["name"] for f in _zorv.opcodes() if f["operand"] == "target")


def _label(ins):
    op = ins.get("op")
    if op == "LOAD_CONST":
        return "LOAD_CONST"
    if op in NAMED_TEXT:
        return str(ins.get("arg"))
    return "(op)"


def code_arrays(doc_text):
    """The code arrays of a document: its top level, then every function
    and method body at any depth."""
    top = json.loads(doc_text, strict=False)
    if not isinstance(top, list):
        return []
    arrays = []
    pending = [top]
    while pending:
        code = pending.pop()
        arrays.append(code)
        for ins in code:
            if not isinstance(ins, dict):
                continue
            arg = ins.get("arg")
            if ins.get("op") == "MAKE_FUNCTION" and isinstance(arg, dict):
                pending.append(arg.get("code") or [])
            elif ins.get("op") == "MAKE_CLASS" and isinstance(arg, dict):
                for m in (arg.get("methods") or {}).values():
                    if isinstance(m, dict):
                        pending.append(m.get("code") or [])
    return arrays


class Follower:
    """Follows trace lines through the code arrays and names their opcodes."""

    def __init__(self, main_doc):
        self.arrays = code_arrays(main_doc)
        self.frames = [({0}, None)]  # per activation: candidate arrays, index of the last line

    def add_document(self, doc_text):
        try:
            self.arrays.extend(code_arrays(doc_text))
        except ValueError:
            pass

    def _fits(self, a, j, text):
        code = self.arrays[a]
        return 0 <= j < len(code) and isinstance(code[j], dict) and _label(code[j]) == text

    def _next(self, a, p):
        """Indexes that may follow index p of array a in the same activation."""
        code = self.arrays[a]
        out = {p + 1}
        ins = code[p] if 0 <= p < len(code) else {}
        op = ins.get("op")
        arg = ins.get("arg")
        if op in JUMPS and isinstance(arg, int):
            out.add(arg)
        # A throw may land on the catch of any try in the array.
        for other in code:
            if isinstance(other, dict) and other.get("op") == "SETUP_TRY" and isinstance(other.get("arg"), dict):
                target = other["arg"].get("catch_ip")
                if isinstance(target, int):
                    out.add(target)
        return out

    def _op_at(self, cands, j):
        ops = {self.arrays[a][j].get("op") for a in cands}
        return ops.pop() if len(ops) == 1 else None

    def step(self, j, text):
        """The opcode of the line (index j, engine text), or None when the
        arrays that fit disagree."""
        cands, p = self.frames[-1]
        if p is None:
            fit = {a for a in cands if self._fits(a, j, text)}
        else:
            fit = {a for a in cands if j in self._next(a, p) and self._fits(a, j, text)}
            if not fit and j == 0 and any(self.arrays[a][p].get("op") in CALLS for a in cands):
                entered = {b for b in range(len(self.arrays)) if self._fits(b, 0, text)}
                if entered:
                    self.frames[-1] = (cands, p)
                    self.frames.append((entered, 0))
                    return self._op_at(entered, 0)
            if not fit:
                # Back in a caller, after its call.
                for depth in range(len(self.frames) - 2, -1, -1):
                    up, q = self.frames[depth]
                    if q is None:
                        continue
                    back = {a for a in up if j == q + 1 and self._fits(a, j, text)}
                    if back:
                        del self.frames[depth + 1:]
                        fit = back
                        break
        if not fit:
            fit = {a for a in range(len(self.arrays)) if self._fits(a, j, text)}
            self.frames = [(fit, None)]
            if not fit:
                return None
        self.frames[-1] = (fit, j)
        return self._op_at(fit, j)

    def annotate(self, line):
        m = TRACE_LINE.match(line)
        if not m:
            return line
        j = int(m.group(2))
        text = m.group(3).rstrip()
        op = self.step(j, text)
        if text != "(op)" or op is None:
            return line
        return "%s%-20s%s" % (m.group(1), op, m.group(4))


# Written into the trace stream ahead of a module's lines: the marker, the
# document's length in bytes, a line break, then the document.
DOC_MARKER = b"\0vesk-document "


class _MarkingImporter(Importer):
    """Puts each module's document into the trace stream, so the follower
    knows the module's code arrays before the module's lines arrive."""

    def __call__(self, module_path, base_dir):
        doc = super().__call__(module_path, base_dir)
        if doc is not None:
            data = doc.encode("utf-8") if isinstance(doc, str) else doc
            _flush_c_streams()
            sys.stderr.flush()
            _write_all(2, DOC_MARKER + b"%d\n" % len(data) + data)
        return doc


def run_traced(text, filename, base_dir, session=None):
    """Like run_source (in session, when given) with the engine's trace,
    each "(op)" replaced by the opcode's name. Standard error goes through
    a pipe to a child process that follows the lines and passes them on as
    they come; lines that are not trace lines pass unchanged."""
    code, globals_ = _compile(text, filename, base_dir, FIND_GLOBALS)
    doc = bytecode_to_json(code)
    importer = _MarkingImporter(globals_)
    sys.stdout.flush()
    sys.stderr.flush()
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(write_end)
        status = 0
        try:
            # Ctrl-C is for the run; the follower finishes the lines written.
            signal.signal(signal.SIGINT, signal.SIG_IGN)
            _follow(read_end, Follower(doc))
        except BaseException:
            status = 1
        finally:
            os._exit(status)
    os.close(read_end)
    saved = os.dup(2)
    os.dup2(write_end, 2)
    os.close(write_end)
    if session is not None:
        def run(doc, base_dir, importer):
            session.run(doc, base_dir, importer, trace=True)
    else:
        run = _zorv.run_trace
    try:
        _run_document(run, doc, base_dir, importer)
    finally:
        _flush_c_streams()
        sys.stderr.flush()
        # The pipe's last writer goes, so the follower reads to its end.
        os.dup2(saved, 2)
        os.close(saved)
        os.waitpid(pid, 0)


def _flush_c_streams():
    try:
        import _zorv
        _zorv.flush()
    except Exception:
        pass


def _write_all(fd, data):
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def _follow(fd, follower):
    """Annotates the lines read from fd onto standard error until the end
    of the input; what is annotated goes out before each wait for more."""
    data = b""
    out = []
    at = 0
    while True:
        nl = data.find(b"\n", at)
        if nl >= 0 and data.startswith(DOC_MARKER, at):
            size = int(data[at + len(DOC_MARKER):nl])
            if len(data) - (nl + 1) >= size:
                follower.add_document(data[nl + 1:nl + 1 + size].decode("utf-8", "replace"))
                at = nl + 1 + size
                continue
        elif nl >= 0:
            line = data[at:nl].decode("utf-8", "replace")
            out.append(follower.annotate(line).encode("utf-8", "replace") + b"\n")
            at = nl + 1
            continue
        if out:
            _write_all(2, b"".join(out))
            out = []
        chunk = os.read(fd, 1 << 16)
        if not chunk:
            break
        data = data[at:] + chunk
        at = 0
    if at < len(data):
        _write_all(2, data[at:])
