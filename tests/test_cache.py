"""The compile cache: documents kept beside the source (else in the user's
cache folder), used only when the key matches, and never when damaged."""

import os
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)

import vesk_lang  # noqa: E402
from vesk_lang import FIND_GLOBALS, CompileError, _compile_file, cache  # noqa: E402
from vesk_lang.compiler import Compiler  # noqa: E402

try:
    import _zorv  # noqa: F401
    HAVE_ENGINE = True
except ImportError:
    HAVE_ENGINE = False


class CacheTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", self.dir]))
        env = {"XDG_CACHE_HOME": os.path.join(self.dir, "user-cache"), cache.SWITCH: ""}
        patcher = mock.patch.dict(os.environ, env)
        patcher.start()
        self.addCleanup(patcher.stop)

    def write(self, name, text):
        path = os.path.join(self.dir, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def compile(self, path, compiles):
        """The document of the file at path; compiles says whether the
        compiler must run (True) or must not (False)."""
        with open(path, encoding="utf-8") as f:
            text = f.read()
        real = Compiler.compile
        calls = []

        def counted(self, tree):
            calls.append(tree)
            return real(self, tree)

        with mock.patch.object(Compiler, "compile", counted):
            doc, _ = _compile_file(text, path, os.path.dirname(path), FIND_GLOBALS, path=path)
        self.assertEqual(bool(calls), compiles)
        return doc

    def test_the_second_compile_reads_the_document_kept_beside_the_source(self):
        path = self.write("prog.vesk", 'print("one")\n')
        first = self.compile(path, compiles=True)
        self.assertTrue(os.path.isfile(os.path.join(self.dir, cache.FOLDER, "prog.vesk.json")))
        self.assertEqual(self.compile(path, compiles=False), first)

    def test_an_entry_is_used_only_when_its_key_matches(self):
        path = self.write("prog.vesk", 'print("one")\n')
        self.compile(path, compiles=True)
        cases = [
            ("an edited source", lambda: self.write("prog.vesk", 'print("two")\n')),
            ("another compiler", lambda: setattr(cache, "_version", "another")),
        ]
        saved = cache._version
        self.addCleanup(setattr, cache, "_version", saved)
        for what, change in cases:
            with self.subTest(what):
                change()
                self.compile(path, compiles=True)
                self.compile(path, compiles=False)

    def test_a_damaged_entry_is_not_trusted(self):
        path = self.write("prog.vesk", 'print("one")\n')
        doc = self.compile(path, compiles=True)
        entry = os.path.join(self.dir, cache.FOLDER, "prog.vesk.json")
        with open(entry, "rb") as f:
            data = f.read()
        head, _, rest = data.partition(b"\n")
        # The entry of an earlier version: a JSON line, then the document.
        earlier = (b'{"format": 1, "key": "%s", "doc": "x", "free": [], "imports": [], "defs": []}\n'
                   % head.split(b" ")[2] + rest)
        # Counts that do not match the names written.
        miscounted = b" ".join(head.split(b" ")[:4] + [b"3", b"0", b"0", head.split(b" ")[7]]) + b"\n" + rest
        cases = (data[:-10], data.replace(b"one", b"two"), b"not json\n" + data, b"", earlier, miscounted,
                 head + b"\n", data.replace(b"vesk-cache 2", b"vesk-cache 9"), data.replace(b"print\0", b"range\0"))
        for damaged in cases:
            with self.subTest(damaged=damaged[:20]):
                with open(entry, "wb") as f:
                    f.write(damaged)
                self.assertEqual(self.compile(path, compiles=True), doc)

    def test_an_edited_compiler_source_is_another_compiler(self):
        package = os.path.join(self.dir, "package")
        os.mkdir(package)
        self.write("package/parser.py", "x = 1\n")
        self.write("package/notes.txt", "not a source\n")
        path = self.write("prog.vesk", 'print("one")\n')
        patcher = mock.patch.multiple(cache, _PACKAGE=package, _version=None)
        patcher.start()
        self.addCleanup(patcher.stop)

        def same_size_and_times():
            source = os.path.join(package, "parser.py")
            st = os.stat(source)
            with open(source, "r+b") as f:
                f.write(b"z")
            self.assertEqual(os.path.getsize(source), st.st_size)
            os.utime(source, ns=(st.st_atime_ns, st.st_mtime_ns))

        cases = [
            ("appended to", lambda: self.write("package/parser.py", "x = 1\ny = 2\n"), True),
            ("the same size and times set back", same_size_and_times, True),
            ("a source added", lambda: self.write("package/lexer.py", ""), True),
            ("a source removed", lambda: os.unlink(os.path.join(package, "lexer.py")), True),
            ("another file edited", lambda: self.write("package/notes.txt", "edited\n"), False),
        ]
        self.compile(path, compiles=True)
        for what, change, compiles in cases:
            with self.subTest(what):
                change()
                cache._version = None  # as a new process starts
                self.compile(path, compiles=compiles)
                cache._version = None
                self.compile(path, compiles=False)

    def test_an_entry_reads_back_what_was_kept(self):
        path = self.write("prog.vesk", "print(1)\n")
        data = b"print(1)\n"
        cases = [
            ("nothing", set(), [], set()),
            ("names and imports", {"f", "g"}, [("lib", None), ("std/json", "j"), ("lib", "l")], {"h"}),
            ("unusual paths", set(), [("a b/\u00e9", None), ("x\ny", "z"), ("\udcff", None), ("", "e")], set()),
        ]
        for what, free, imports, defs in cases:
            with self.subTest(what):
                cache.store(path, data, cache.Entry('[{"op":"LINE"}]', frozenset(free), imports, frozenset(defs)))
                got = cache.load(path, data)
                self.assertEqual((got.doc, got.free, got.imports, got.defs),
                                 ('[{"op":"LINE"}]', free, imports, defs))
        # A name that cannot be written is not kept: the program is compiled each time.
        os.unlink(os.path.join(self.dir, cache.FOLDER, "prog.vesk.json"))
        cache.store(path, data, cache.Entry("[]", frozenset(), [("a\0b", None)], frozenset()))
        self.assertIsNone(cache.load(path, data))

    def test_the_user_folder_when_the_sources_folder_cannot_be_written(self):
        path = self.write("prog.vesk", "print(1)\n")
        # A file where the cache folder would go: nothing can be written there.
        self.write(cache.FOLDER, "")
        self.compile(path, compiles=True)
        kept = os.listdir(cache.user_folder())
        self.assertEqual(len(kept), 1)
        self.compile(path, compiles=False)

    def test_the_switch_turns_it_off(self):
        path = self.write("prog.vesk", "print(1)\n")
        with mock.patch.dict(os.environ, {cache.SWITCH: "1"}):
            self.compile(path, compiles=True)
            self.compile(path, compiles=True)
        self.assertFalse(os.path.exists(os.path.join(self.dir, cache.FOLDER)))
        self.assertFalse(os.path.exists(cache.user_folder()))

    def test_the_name_check_still_sees_modules_that_changed(self):
        self.write("lib.vesk", "fn lib_f() { return 1 }\n")
        path = self.write("main.vesk", 'import "lib"\nprint(lib_f())\n')
        self.compile(path, compiles=True)
        self.compile(path, compiles=False)
        self.write("lib.vesk", "fn lib_g() { return 1 }\n")
        with self.assertRaises(CompileError) as caught:
            self.compile(path, compiles=True)
        self.assertEqual(str(caught.exception), path + ":2:7: undefined name 'lib_f' (did you mean 'lib_g'?)")

    def test_errors_are_never_kept(self):
        path = self.write("bad.vesk", "print(nothing_defines_this)\n")
        for _ in range(2):
            with self.assertRaises(CompileError):
                self.compile(path, compiles=True)
        self.assertFalse(os.path.exists(os.path.join(self.dir, cache.FOLDER, "bad.vesk.json")))

    @unittest.skipUnless(HAVE_ENGINE, "the _zorv engine is not built")
    def test_vesk_run_with_a_file_name_and_imports_use_it(self):
        self.write("lib.vesk", "let lib_v = 41\n")
        path = self.write("main.vesk", 'import "lib"\nlet answer = lib_v + 1\n')
        with open(path, encoding="utf-8") as f:
            text = f.read()
        self.assertEqual(vesk_lang.Vesk().run(text, path, self.dir)["answer"], 42)
        kept = sorted(os.listdir(os.path.join(self.dir, cache.FOLDER)))
        self.assertEqual(kept, ["lib.vesk.json", "main.vesk.json"])
        with mock.patch.object(Compiler, "compile", side_effect=AssertionError("compiled again")):
            self.assertEqual(vesk_lang.Vesk().run(text, path, self.dir)["answer"], 42)
        # Without a file name nothing is kept.
        vesk_lang.Vesk().run("let x = 1", "<script>", self.dir)
        self.assertEqual(sorted(os.listdir(os.path.join(self.dir, cache.FOLDER))), kept)


    @unittest.skipUnless(HAVE_ENGINE, "the _zorv engine is not built")
    def test_an_imported_module_edited_between_runs_is_compiled_again(self):
        self.write("lib.vesk", "let lib_v = 41\n")
        path = self.write("main.vesk", 'import "lib"\nlet answer = lib_v + 1\n')
        with open(path, encoding="utf-8") as f:
            text = f.read()
        for value in (41, 41, 1, 1):
            self.write("lib.vesk", "let lib_v = %d\n" % value)
            self.assertEqual(vesk_lang.Vesk().run(text, path, self.dir)["answer"], value + 1)

if __name__ == "__main__":
    unittest.main()
