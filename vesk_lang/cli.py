"""The ``vesk`` command."""

import gc
import os
import sys

from . import FIND_GLOBALS, __version__, CompileError, compile_source, parse_source, read_source, run_source
from .errors import source_line, source_window
from .resolve import name_uses

USAGE = """\
usage: vesk FILE [ARGS...]          compile and run a Vesk program; ARGS are in proc.args()
       vesk -e CODE [ARGS...]       run CODE
       vesk - [ARGS...]             run the program read from standard input
       vesk                         on a terminal: an interactive session
       vesk compile FILE [-o OUT]   write the bytecode document (to stdout without -o)
       vesk check FILE...           compile and check names without running; warnings too
       vesk trace FILE [ARGS...]    run, tracing every instruction on stderr (also -e, -)
       vesk --help | --version
"""

HELP = USAGE + """
Modules named by `import "p"` are looked for as p.vesk relative to the
program's folder (the current folder for -e, - and the session), then in
the standard library (import "std/json"), then under ~/.vesk/packages/.
A first line starting with #! is ignored.

In the session an expression shows its value unless it is null, definitions
stay for the entries after, and an entry that is not complete yet (an open
bracket, a trailing operator) goes on on the next line.

Compiled documents are kept in __vesk_cache__ beside each program and module
(else in ~/.cache/vesk) and used while the source is unchanged; set
VESK_NO_CACHE=1 to turn that off.

Exit status: 0 on success, 1 on an uncaught throw, 2 on a usage or compile error.
"""


class _Usage(Exception):
    pass


class _Command:
    """What the command line asks for."""

    def __init__(self, mode):
        self.mode = mode    # run, trace, compile, check, repl, help, version
        self.path = None    # the program's file; "-" for standard input
        self.code = None    # the program's text from -e
        self.out = None     # compile -o
        self.args = []      # the program's arguments


def _parse(argv):
    if not argv:
        return _Command("repl")
    first = argv[0]
    if first in ("-h", "--help"):
        return _Command("help")
    if first == "--version":
        return _Command("version")
    if first == "check":
        cmd = _Command("check")
        cmd.args = argv[1:]
        if not cmd.args:
            raise _Usage("check needs at least one FILE")
        return cmd
    cmd = _Command("run")
    rest = argv
    if first in ("compile", "trace"):
        cmd.mode = first
        rest = argv[1:]
    i = 0
    while i < len(rest):
        arg = rest[i]
        if cmd.path is not None or cmd.code is not None:
            # Everything after the program belongs to it.
            if cmd.mode == "compile":
                if arg in ("-o", "--output"):
                    if i + 1 >= len(rest):
                        raise _Usage("option %s needs a file name" % arg)
                    cmd.out = rest[i + 1]
                    i += 2
                    continue
                raise _Usage("unexpected argument '%s'" % arg)
            cmd.args = rest[i:]
            break
        if arg in ("-h", "--help"):
            return _Command("help")
        if arg == "-e":
            if i + 1 >= len(rest):
                raise _Usage("option -e needs the program's text")
            cmd.code = rest[i + 1]
            i += 2
            continue
        if arg == "--":
            if i + 1 >= len(rest):
                raise _Usage("missing FILE")
            cmd.path = rest[i + 1]
            i += 2
            continue
        if cmd.mode == "compile" and arg in ("-o", "--output"):
            if i + 1 >= len(rest):
                raise _Usage("option %s needs a file name" % arg)
            cmd.out = rest[i + 1]
            i += 2
            continue
        if arg.startswith("-") and arg != "-":
            raise _Usage("unknown option '%s'" % arg)
        cmd.path = arg
        i += 1
    if cmd.path is None and cmd.code is None:
        raise _Usage("missing FILE")
    return cmd


def _flush_c_stdio():
    """Writes out what the engine left in C stdio's buffers (it writes
    through them); raises OSError when that fails. Nothing is buffered
    there unless the engine was loaded."""
    engine = sys.modules.get("_zorv")
    if engine is not None:
        engine.flush()


def _flush_engine_output():
    # So that our report follows the program's own output when both go to
    # the same place.
    try:
        _flush_c_stdio()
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


def _source_line(path, line, sources):
    """Line number line of the file shown as path, stripped; None when unknown."""
    text = sources.get(path)
    if text is None:
        try:
            text = read_source(path)
        except (OSError, CompileError):
            text = ""
        sources[path] = text
    shown = source_line(text, line)
    if shown is None:
        return None
    shown = source_window(shown.strip().replace("\0", " "))[0]
    return shown or None


def _report_throw(exc, main_file, main_text):
    """The uncaught throw: its message, then where it was raised (with the
    source line) and the calls that led there, innermost first."""
    msg = str(exc)
    if not msg.startswith("[Uncaught throw]"):
        msg = "[Uncaught throw] " + msg
    lines = [msg]
    importer = getattr(exc, "vesk_importer", None)
    sources = {main_file: main_text}
    paths = importer.paths if importer else {}

    def file_of(module):
        if module is None:
            return main_file
        return importer.file_for(module) if importer else module

    def source_of(shown, line):
        return _source_line(paths.get(shown, shown), line, sources) if line else None

    frames = getattr(exc, "vesk_traceback", None)
    first = None
    if frames:
        calls = []
        for entry in reversed(list(frames)):
            try:
                name, module, line = entry
            except (TypeError, ValueError):
                continue
            shown = file_of(module)
            where = "%s:%d" % (shown, line) if line else shown
            calls.append("  at %s in %s" % (where, name))
            if first is None:
                first = (shown, line)
        calls = _shorten_calls(calls)
    else:
        line = getattr(exc, "vesk_line", 0)
        calls = []
        if line:
            shown = file_of(getattr(exc, "vesk_module", None))
            calls.append("  at %s:%d" % (shown, line))
            first = (shown, line)
    if calls and first is not None:
        text = source_of(*first)
        if text is not None:
            calls.insert(1, "      " + text)
    lines.extend(calls)
    sys.stderr.write("\n".join(lines) + "\n")


_UNDEFINED = r"Undefined variable '([^']*)'"
_MAX_PLACES = 5


def _report_fatal(exc, main_file, main_text):
    """A fatal condition: the engine's message; for an undefined variable,
    also where the program uses that name."""
    import re

    lines = [str(exc)]
    m = re.search(_UNDEFINED, str(exc))
    importer = getattr(exc, "vesk_importer", None)
    if m:
        files = [(main_file, main_text)]
        if importer:
            files += [(shown, None) for shown in importer.paths]
        places = []
        for shown, text in files:
            path = importer.paths.get(shown, shown) if importer else shown
            try:
                tree = parse_source(text if text is not None else read_source(path), shown)
            except (OSError, CompileError):
                continue
            for line, _ in name_uses(tree, m.group(1)):
                places.append((shown, path, line))
        sources = {main_file: main_text}
        for shown, path, line in places[:_MAX_PLACES]:
            lines.append("  '%s' is used at %s:%d" % (m.group(1), shown, line))
            src = _source_line(path, line, sources)
            if src is not None:
                lines.append("      " + src)
        if len(places) > _MAX_PLACES:
            lines.append("  ... and %d more places" % (len(places) - _MAX_PLACES))
    sys.stderr.write("\n".join(lines) + "\n")


def _read_program(cmd):
    """(text, file name shown in reports, base folder) of the program."""
    if cmd.code is not None:
        return cmd.code, "<-e>", "."
    if cmd.path == "-":
        data = sys.stdin.buffer.read()
        try:
            return data.decode("utf-8"), "<stdin>", "."
        except UnicodeDecodeError as exc:
            before = data[: exc.start]
            line = before.count(b"\n") + 1
            col = len(before[before.rfind(b"\n") + 1:].decode("utf-8", "replace")) + 1
            err = CompileError("source is not valid UTF-8", line, col, "<stdin>")
            err.source = data.decode("utf-8", "replace")
            raise err from None
    return read_source(cmd.path), cmd.path, os.path.dirname(cmd.path) or "."


def _set_args(args):
    try:
        import _zorv
    except ImportError:
        return
    # Arguments reach the program as the bytes the system gave.
    _zorv.set_args([os.fsencode(a) for a in args])


def _usage_error(message):
    sys.stderr.write("vesk: %s\n%s" % (message, USAGE))
    return 2


def _one_run_session(engine):
    """The session of the command's one run: the engine then keeps only the
    form of the code that the run executes. An engine built before sessions
    (or before one_run) gets what it has."""
    if not hasattr(engine, "Session"):
        return None
    try:
        return engine.Session(one_run=True)
    except TypeError:
        return engine.Session()


def main(argv=None):
    command_line = argv is None
    if command_line:
        argv = sys.argv[1:]
        # The command's process: what the interpreter and this package made
        # before now lives until the process ends, so the collector's passes
        # (and the one at exit) need not look at it again.
        gc.freeze()
    try:
        cmd = _parse(list(argv))
    except _Usage as exc:
        return _usage_error(exc)
    if command_line and cmd.mode in ("run", "compile"):
        # One program compiled and run, then the process ends: its tokens,
        # syntax trees and instruction records are freed by their reference
        # counts, and the collector's passes over them find nothing.
        gc.disable()
    if cmd.mode == "help":
        sys.stdout.write(HELP)
        return 0
    if cmd.mode == "version":
        sys.stdout.write("vesk %s\n" % __version__)
        return 0
    if cmd.mode == "check":
        from .check import check_main
        return check_main(cmd.args)
    if cmd.mode == "repl":
        if not (sys.stdin.isatty() and sys.stdout.isatty()):
            return _usage_error("missing FILE")
        try:
            import _zorv
        except ImportError as exc:
            sys.stderr.write("vesk: the Vesk engine (_zorv) is not available: %s\n" % exc)
            return 2
        from .repl import run_repl
        _set_args([])
        return run_repl(_zorv)

    try:
        text, path, base_dir = _read_program(cmd)
    except CompileError as err:
        _report_compile_error(err)
        return 2
    except OSError as exc:
        sys.stderr.write("vesk: cannot read %s: %s\n" % (cmd.path, exc.strerror or exc))
        return 2

    if cmd.mode == "compile":
        try:
            doc = compile_source(text, path, base_dir, FIND_GLOBALS)
        except CompileError as err:
            _report_compile_error(err)
            return 2
        if cmd.out is None:
            try:
                sys.stdout.write(doc)
            except OSError as exc:
                return _output_failed(exc.strerror or str(exc))
            return _flush_output()
        try:
            with open(cmd.out, "w", encoding="utf-8", newline="") as f:
                f.write(doc)
        except OSError as exc:
            sys.stderr.write("vesk: cannot write %s: %s\n" % (cmd.out, exc.strerror or exc))
            return 2
        return 0

    _set_args(cmd.args)
    fatal = None
    try:
        # A session reports a fatal condition as an exception, so the report
        # can say where the name is used.
        import _zorv
        session = _one_run_session(_zorv)
        fatal = getattr(_zorv, "VeskFatalError", None)
        if cmd.mode == "trace":
            from .trace import run_traced
            run_traced(text, path, base_dir, session)
        else:
            run_source(text, path, base_dir, session=session,
                       path=cmd.path if cmd.code is None and cmd.path != "-" else None)
    except CompileError as err:
        _flush_engine_output()
        _report_compile_error(err)
        return 2
    except ImportError as exc:
        sys.stderr.write("vesk: the Vesk engine (_zorv) is not available: %s\n" % exc)
        return 2
    except RuntimeError as exc:
        _flush_engine_output()
        if fatal is not None and isinstance(exc, fatal):
            _report_fatal(exc, path, text)
        else:
            _report_throw(exc, path, text)
        return 1
    except KeyboardInterrupt:
        _flush_engine_output()
        sys.stderr.write("vesk: interrupted\n")
        return 130
    return _flush_output()


def _flush_output():
    """0 once the program's output is written out; 1, with a message, when
    it cannot be (a full disk, a closed standard output, a closed pipe)."""
    error = None
    try:
        _flush_c_stdio()
    except OSError as exc:
        error = exc.strerror or str(exc)
    except AttributeError:
        pass
    try:
        if sys.stdout is not None:
            sys.stdout.flush()
    except OSError as exc:
        error = exc.strerror or str(exc)
    return 0 if error is None else _output_failed(error)


def _output_failed(error):
    try:
        sys.stderr.write("vesk: cannot write standard output: %s\n" % error)
    except (OSError, ValueError, AttributeError):
        pass
    return 1
