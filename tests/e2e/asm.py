"""A small assembler for bytecode documents, and a runner that executes a
document with _zorv in a child process (so fatal conditions end only the
child and program output goes to real file descriptors).

    a = Asm()
    a.LOAD_CONST(1).DEFINE_NAME("x")
    a.label("top")
    a.LOAD_NAME("x").JUMP_IF_FALSE("end")
    ...
    a.label("end")
    result = run(a.doc())

run_each([doc1, doc2]) runs several documents in one child and returns one
Result per document (quicker than a child per document).
"""
import json
import os
import subprocess
import sys
import tempfile

import _zorv

NO_ARG = object()
# The engine's own facts of each opcode (name, operand kind, flow, ...).
OPCODES = {facts["name"]: facts for facts in _zorv.opcodes()}


def const(value):
    """The constant object of a Python value."""
    if value is None:
        return {"k": "null"}
    if isinstance(value, bool):
        return {"k": "b", "v": value}
    if isinstance(value, (int, float)):
        return {"k": "n", "v": value}
    if isinstance(value, str):
        return {"k": "s", "v": value}
    raise TypeError("no constant for %r" % (value,))


class Asm:
    def __init__(self):
        self.code = []
        self.labels = {}

    def emit(self, op, arg=NO_ARG):
        instr = {"op": op}
        if arg is not NO_ARG:
            instr["arg"] = arg
        self.code.append(instr)
        return self

    def label(self, name):
        self.labels[name] = len(self.code)
        return self

    def here(self):
        return len(self.code)

    # Opcodes whose operand needs converting; the rest go through __getattr__.
    def NOP(self):
        """An instruction object without "op" (NOP has no name in documents)."""
        self.code.append({})
        return self

    def LOAD_CONST(self, value):
        return self.emit("LOAD_CONST", const(value))

    def METHOD_CALL(self, method, argc):
        return self.emit("METHOD_CALL", {"method": method, "argc": argc})

    def SETUP_TRY(self, catch, err_var="e"):
        return self.emit("SETUP_TRY", {"catch_ip": catch, "err_var": err_var})

    def IMPORT(self, path, alias=None):
        return self.emit("IMPORT", {"path": path, "alias": alias})

    def MAKE_FUNCTION(self, name, params, body):
        return self.emit("MAKE_FUNCTION", function_object(name, params, body))

    def MAKE_CLASS(self, name, parent=None, methods=None):
        ms = {m: function_object(m, params, body) for m, (params, body) in (methods or {}).items()}
        return self.emit("MAKE_CLASS", {"name": name, "parent": parent, "methods": ms})

    def __getattr__(self, op):
        # Only the engine's opcodes; emit() writes any name, known or not.
        if op not in OPCODES:
            raise AttributeError(op)
        return lambda *args: self.emit(op, *args)

    # Shortcuts for common shapes.
    def call(self, fn_name, *consts):
        self.LOAD_NAME(fn_name)
        for c in consts:
            self.LOAD_CONST(c)
        return self.CALL(len(consts))

    def print(self, *consts):
        return self.call("print", *consts).POP()

    def print_name(self, name):
        return self.LOAD_NAME("print").LOAD_NAME(name).CALL(1).POP()

    def fn(self, name, params, body):
        """Defines a function under its name."""
        return self.MAKE_FUNCTION(name, params, body).DEFINE_NAME(name)

    def build(self):
        out = []
        for instr in self.code:
            instr = dict(instr)
            arg = instr.get("arg")
            operand = OPCODES.get(instr.get("op"), {}).get("operand")
            if operand == "target" and isinstance(arg, str):
                instr["arg"] = self.labels[arg]
            elif operand == "try" and isinstance(arg, dict) and isinstance(arg.get("catch_ip"), str):
                instr["arg"] = dict(arg, catch_ip=self.labels[arg["catch_ip"]])
            out.append(instr)
        return out

    def doc(self):
        return dump(self.build())


def dump(value):
    """JSON text as the loader reads it: strings keep every character as it
    is (non-ASCII and control characters included), escaping only what the
    loader decodes (quote, backslash, line feed, carriage return, tab)."""
    if isinstance(value, str):
        return '"' + value.translate(_ESCAPES) + '"'
    if isinstance(value, dict):
        return "{" + ", ".join(dump(k) + ": " + dump(v) for k, v in value.items()) + "}"
    if isinstance(value, (list, tuple)):
        return "[" + ", ".join(dump(v) for v in value) + "]"
    return json.dumps(value)


_ESCAPES = {ord("\\"): "\\\\", ord('"'): '\\"', ord("\n"): "\\n", ord("\r"): "\\r", ord("\t"): "\\t"}


def function_object(name, params, body):
    code = body.build() if isinstance(body, Asm) else body
    return {"name": name, "params": list(params), "code": code}


class Result:
    def __init__(self, status, stdout, stderr, outcome):
        self.status = status
        self.stdout = stdout
        self.stderr = stderr
        self.outcome = outcome or {}

    @property
    def error(self):
        """The message of the exception run raised, or None."""
        return self.outcome.get("error")

    @property
    def error_type(self):
        return self.outcome.get("type")

    @property
    def out(self):
        return self.stdout.decode("utf-8", "replace")

    @property
    def err(self):
        return self.stderr.decode("utf-8", "replace")

    def __repr__(self):
        return "Result(status=%r, stdout=%r, stderr=%r, outcome=%r)" % (
            self.status, self.stdout, self.stderr, self.outcome)


# Written to both streams after each document of run_each.
MARK = b"\0<end of run>\0\n"

CHILD = r"""
import json, sys
MARK = %r
sys.path[:0] = json.loads(sys.argv[3])
import _zorv
with open(sys.argv[1], "rb") as f:
    setup = json.loads(f.read())
doc = setup["doc"]
if setup["as_bytes"] and isinstance(doc, str):
    doc = doc.encode("utf-8")
env = {"_zorv": _zorv, "modules": setup["modules"], "calls": []}
if setup["callback"] is not None:
    exec(setup["callback"], env)
    cb = env["cb"]
elif setup["modules"] is not None:
    def cb(path, base_dir):
        env["calls"].append([path, base_dir])
        return setup["modules"].get(path)
else:
    cb = None
runner = _zorv.run_trace if setup["trace"] else _zorv.run


def attempt(doc):
    outcome = {"error": None}
    try:
        if setup["args"] is not None:
            runner(*([doc] + setup["args"]))
        elif cb is None:
            runner(doc, setup["base_dir"])
        else:
            runner(doc, setup["base_dir"], cb)
    except BaseException as e:
        outcome = {"error": str(e), "type": type(e).__name__,
                   "line": getattr(e, "vesk_line", None),
                   "module": getattr(e, "vesk_module", None),
                   "traceback": getattr(e, "vesk_traceback", None)}
    outcome["pending"] = sys.exc_info()[0] is not None
    return outcome


if setup.get("docs") is not None:
    import os
    each = []
    for d in setup["docs"]:
        each.append(attempt(d.encode("utf-8") if setup["as_bytes"] else d))
        os.write(1, MARK)
        os.write(2, MARK)
    outcome = {"each": each}
else:
    outcome = attempt(doc)
outcome["calls"] = env["calls"]
if "after" in setup and setup["after"]:
    exec(setup["after"], env, {"outcome": outcome})
with open(sys.argv[2], "w") as f:
    json.dump(outcome, f)
""" % (MARK,)


def run(doc, stdin=b"", base_dir=".", modules=None, callback=None, trace=False, as_bytes=False,
        args=None, after=None, cwd=None, env=None, timeout=120, docs=None):
    """Runs a document in a child Python process.

    modules: a dict from module file path to document text (or None) served
    by an import callback that records its calls in outcome["calls"].
    callback: Python source defining cb(path, base_dir), used instead.
    args: the exact arguments after the document, for argument errors.
    """
    if isinstance(doc, Asm):
        doc = doc.doc()
    if docs is not None:
        docs = [d.doc() if isinstance(d, Asm) else d for d in docs]
    with tempfile.TemporaryDirectory() as tmp:
        setup_path = os.path.join(tmp, "setup.json")
        outcome_path = os.path.join(tmp, "outcome.json")
        with open(setup_path, "w") as f:
            json.dump({"doc": doc, "base_dir": base_dir, "modules": modules, "callback": callback,
                       "trace": trace, "as_bytes": as_bytes, "args": args, "after": after,
                       "docs": docs}, f)
        proc = subprocess.run([sys.executable, "-c", CHILD, setup_path, outcome_path, json.dumps(sys.path)],
                              input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=timeout, cwd=cwd, env=env)
        outcome = None
        if os.path.exists(outcome_path):
            with open(outcome_path) as f:
                outcome = json.load(f)
        return Result(proc.returncode, proc.stdout, proc.stderr, outcome)


def run_each(docs, **kw):
    """Runs several documents one after another in one child process, with
    the same options as run (none of them may end the process), and returns
    one Result per document holding the output written during its own run."""
    r = run(None, docs=docs, **kw)
    outs = r.stdout.split(MARK)
    errs = r.stderr.split(MARK)
    each = r.outcome.get("each")
    if each is None or len(outs) != len(docs) + 1:
        raise AssertionError("the runs did not all finish: %r" % (r,))
    return [Result(r.status, outs[i], errs[i], dict(each[i], calls=r.outcome.get("calls")))
            for i in range(len(docs))]
