"""Compiled documents kept between runs, as Python keeps __pycache__.

The document of a source file is kept in __vesk_cache__/NAME.json beside
it when that folder can be written, else in the user's cache folder
($XDG_CACHE_HOME/vesk, or ~/.cache/vesk) under a name made from the
file's absolute path. An entry is used only when its key matches: a hash
of the compiler's version, the state of its own source files (their
sizes, inodes and change times) and the source bytes being compiled, so
an edited program, an edited compiler or a document written by another
version is compiled afresh. The entry's document and names are checked
against the hash written with them, so a cut or damaged file is never
run.

Besides the document an entry keeps what the name check needs without the
syntax tree: the names the program leaves to the globals, its imports and
the names its top level defines (for the programs that import it). A
program that does not pass the check is compiled again for its error;
errors are never kept.

Setting VESK_NO_CACHE (to anything but "" or "0") turns the cache off:
nothing is read or written.
"""

import os

from . import __version__

FOLDER = "__vesk_cache__"
SWITCH = "VESK_NO_CACHE"
_FORMAT = 2
_PACKAGE = os.path.dirname(os.path.abspath(__file__))
_version = None
_sha = None


def _sha256(data):
    """A SHA-256 hash object of data. The module is imported on first use:
    a run with the cache off hashes nothing."""
    global _sha
    if _sha is None:
        try:
            # CPython's own SHA-256: hashlib would load OpenSSL, 4 MB of
            # resident memory for every program the vesk command runs.
            from _sha256 import sha256 as _sha
        except ImportError:  # pragma: no cover - other interpreters
            from hashlib import sha256 as _sha
    return _sha(data)


class Entry:
    __slots__ = ("doc", "free", "imports", "defs")

    def __init__(self, doc, free, imports, defs):
        self.doc = doc          # the document text
        self.free = free        # names the check leaves to the globals
        self.imports = imports  # (path, alias) of every import, at any depth
        self.defs = defs        # names the top level defines


def enabled():
    return os.environ.get(SWITCH, "") in ("", "0")


def compiler_version():
    """The version and the state of the package's Python sources: a
    compiler edited without a new version number is still another
    compiler. Each source counts by its name, size, inode and change
    times, which any write to it moves (the change time cannot be set
    back), so no run reads or hashes the compiler's sources."""
    global _version
    if _version is None:
        parts = [__version__]
        with os.scandir(_PACKAGE) as found:
            for e in found:
                if e.name.endswith(".py"):
                    st = e.stat()
                    parts.append("%s:%d:%d:%d:%d" % (e.name, st.st_size, st.st_ino, st.st_mtime_ns, st.st_ctime_ns))
        parts[1:] = sorted(parts[1:])
        _version = _sha256("\0".join(parts).encode("utf-8", "surrogatepass")).hexdigest()
    return _version


def _key(data):
    return _sha256(compiler_version().encode("ascii") + b"\0" + data).hexdigest()


def user_folder():
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "vesk")


def places(path):
    """Where the entry of the source file at path may be: beside it first."""
    full = os.path.abspath(path)
    beside = os.path.join(os.path.dirname(full), FOLDER, os.path.basename(full) + ".json")
    named = _sha256(os.fsencode(full)).hexdigest()[:32] + ".json"
    return [beside, os.path.join(user_folder(), named)]


# An entry is one ASCII line, "vesk-cache FORMAT KEY HASH FREE IMPORTS DEFS
# SIZE", then SIZE bytes of names, each ended by a NUL (the free names, a
# path and an alias of each import, the defined names; an alias is "=" and
# the name, or empty when there is none), then the document. HASH is that
# of the names and the document. Read without json: an entry of another
# format is just stale.
_MAGIC = b"vesk-cache"


def _text(b):
    return b.decode("utf-8", "surrogatepass")


def _parse(raw, key):
    """The Entry in raw, the bytes of an entry file, when it is whole and
    made for key; else None."""
    head, _, rest = raw.partition(b"\n")
    fields = head.split(b" ")
    if len(fields) != 8 or fields[0] != _MAGIC or fields[1] != b"%d" % _FORMAT or fields[2] != key:
        return None
    nfree, nimports, ndefs, size = (int(x) for x in fields[4:])
    names, body = rest[:size], rest[size:]
    if len(names) != size or _sha256(rest).hexdigest().encode("ascii") != fields[3]:
        return None
    items = names.split(b"\0")
    if items.pop() != b"" or len(items) != nfree + 2 * nimports + ndefs:
        return None
    free = frozenset(_text(b) for b in items[:nfree])
    pairs = items[nfree:nfree + 2 * nimports]
    imports = [(_text(p), _text(a[1:]) if a else None) for p, a in zip(pairs[0::2], pairs[1::2])]
    defs = frozenset(_text(b) for b in items[nfree + 2 * nimports:])
    return Entry(body.decode("utf-8"), free, imports, defs)


def _unparse(key, entry):
    """The bytes of an entry file for entry, or None when a name cannot be
    written (a NUL in it)."""
    items = sorted(entry.free)
    for p, a in entry.imports:
        items += [p, "" if a is None else "=" + a]
    items += sorted(entry.defs)
    if any("\0" in i for i in items):
        return None
    names = b"".join(i.encode("utf-8", "surrogatepass") + b"\0" for i in items)
    body = entry.doc.encode("utf-8")
    head = b" ".join([_MAGIC, b"%d" % _FORMAT, key, _sha256(names + body).hexdigest().encode("ascii"),
                      b"%d" % len(entry.free), b"%d" % len(entry.imports), b"%d" % len(entry.defs),
                      b"%d" % len(names)])
    return head + b"\n" + names + body


def load(path, data):
    """The entry for the source bytes data of the file at path, or None."""
    if not enabled():
        return None
    key = None
    for place in places(path):
        try:
            with open(place, "rb") as f:
                raw = f.read()
        except OSError:
            continue
        if key is None:
            key = _key(data).encode("ascii")
        try:
            entry = _parse(raw, key)
        except (ValueError, UnicodeDecodeError):
            continue
        if entry is not None:
            return entry
    return None


def store(path, data, entry):
    """Keeps entry for the source bytes data of the file at path, beside it
    when possible; a place that cannot be written is passed over."""
    if not enabled():
        return
    raw = _unparse(_key(data).encode("ascii"), entry)
    if raw is None:
        return
    for place in places(path):
        folder = os.path.dirname(place)
        tmp = None
        try:
            os.makedirs(folder, exist_ok=True)
            # Made as open() makes files (the umask applies), under a name
            # of its own so that writers never share a file.
            tmp = os.path.join(folder, ".tmp-%s-%d.json" % (os.urandom(6).hex(), os.getpid()))
            fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
            with os.fdopen(fd, "wb") as f:
                f.write(raw)
            # Readers see the old entry or the whole new one, never a part.
            os.replace(tmp, place)
            return
        except OSError:
            if tmp is not None:
                try:
                    os.unlink(tmp)
                except OSError:
                    pass
