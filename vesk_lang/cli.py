"""The ``vesk`` command."""

import os
import sys

from . import __version__, CompileError, compile_source, read_source, run_source

USAGE = """\
usage: vesk FILE                  compile and run a Vesk program
       vesk compile FILE [-o OUT] write the bytecode document (to stdout without -o)
       vesk trace FILE            run, tracing every instruction on stderr
       vesk --help | --version
"""

HELP = USAGE + """
Modules named by `import "p"` are looked for as p.vesk relative to the
program's folder, then in the standard library (import "std/json"), then
under ~/.vesk/packages/.

Exit status: 0 on success, 1 on an uncaught throw, 2 on a usage or compile error.
"""


class _Usage(Exception):
    pass


def _parse(argv):
    if not argv:
        raise _Usage("missing FILE")
    first = argv[0]
    if first in ("-h", "--help"):
        return "help", None, None
    if first == "--version":
        return "version", None, None
    mode = "run"
    rest = argv
    if first in ("compile", "trace"):
        mode = first
        rest = argv[1:]
    path = None
    out = None
    i = 0
    while i < len(rest):
        arg = rest[i]
        if mode == "compile" and arg in ("-o", "--output"):
            if i + 1 >= len(rest):
                raise _Usage("option %s needs a file name" % arg)
            out = rest[i + 1]
            i += 2
            continue
        if arg in ("-h", "--help"):
            return "help", None, None
        if arg.startswith("-") and arg != "-":
            raise _Usage("unknown option '%s'" % arg)
        if path is not None:
            raise _Usage("unexpected argument '%s'" % arg)
        path = arg
        i += 1
    if path is None:
        raise _Usage("missing FILE")
    return mode, path, out


def _flush_engine_output():
    # The engine writes through C stdio; flush it so that our report follows
    # the program's own output when both go to the same place.
    try:
        import ctypes
        ctypes.CDLL(None).fflush(None)
    except Exception:
        pass


def _report_compile_error(err):
    sys.stderr.write(err.format(getattr(err, "source", None)) + "\n")


_MAX_CALL_LINES = 40


def _shorten_calls(calls):
    """Collapses runs of the same call site and keeps a deep chain readable."""
    out = []
    i = 0
    while i < len(calls):
        j = i
        while j + 1 < len(calls) and calls[j + 1] == calls[i]:
            j += 1
        out.append(calls[i])
        if j > i:
            out.append("  ... the line above repeated %d more times" % (j - i))
        i = j + 1
    if len(out) > _MAX_CALL_LINES:
        half = _MAX_CALL_LINES // 2
        hidden = len(out) - 2 * half
        out = out[:half] + ["  ... %d more lines ..." % hidden] + out[-half:]
    return out


def _report_throw(exc, main_file):
    msg = str(exc)
    if not msg.startswith("[Uncaught throw]"):
        msg = "[Uncaught throw] " + msg
    lines = [msg]
    importer = getattr(exc, "vesk_importer", None)

    def file_of(module):
        if module is None:
            return main_file
        return importer.file_for(module) if importer else module

    frames = getattr(exc, "vesk_traceback", None)
    if frames:
        calls = []
        for entry in reversed(list(frames)):
            try:
                name, module, line = entry
            except (TypeError, ValueError):
                continue
            where = file_of(module)
            if line:
                where = "%s:%d" % (where, line)
            calls.append("  at %s in %s" % (where, name))
        lines.extend(_shorten_calls(calls))
    else:
        line = getattr(exc, "vesk_line", 0)
        if line:
            lines.append("  at %s:%d" % (file_of(getattr(exc, "vesk_module", None)), line))
    sys.stderr.write("\n".join(lines) + "\n")


def main(argv=None):
    if argv is None:
        argv = sys.argv[1:]
    try:
        mode, path, out = _parse(list(argv))
    except _Usage as exc:
        sys.stderr.write("vesk: %s\n%s" % (exc, USAGE))
        return 2
    if mode == "help":
        sys.stdout.write(HELP)
        return 0
    if mode == "version":
        sys.stdout.write("vesk %s\n" % __version__)
        return 0

    try:
        text = read_source(path)
    except CompileError as err:
        _report_compile_error(err)
        return 2
    except OSError as exc:
        sys.stderr.write("vesk: cannot read %s: %s\n" % (path, exc.strerror or exc))
        return 2

    if mode == "compile":
        try:
            doc = compile_source(text, path)
        except CompileError as err:
            _report_compile_error(err)
            return 2
        if out is None:
            sys.stdout.write(doc)
            return 0
        try:
            with open(out, "w", encoding="utf-8", newline="") as f:
                f.write(doc)
        except OSError as exc:
            sys.stderr.write("vesk: cannot write %s: %s\n" % (out, exc.strerror or exc))
            return 2
        return 0

    base_dir = os.path.dirname(path) or "."
    try:
        run_source(text, path, base_dir, trace=(mode == "trace"))
    except CompileError as err:
        _flush_engine_output()
        _report_compile_error(err)
        return 2
    except ImportError as exc:
        sys.stderr.write("vesk: the Vesk engine (_zorv) is not available: %s\n" % exc)
        return 2
    except RuntimeError as exc:
        _flush_engine_output()
        _report_throw(exc, path)
        return 1
    except KeyboardInterrupt:
        _flush_engine_output()
        sys.stderr.write("vesk: interrupted\n")
        return 130
    _flush_engine_output()
    return 0
