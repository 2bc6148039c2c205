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
        for damaged in (data[:-10], data.replace(b"one", b"two"), b"not json\n" + data, b""):
            with self.subTest(damaged=damaged[:20]):
                with open(entry, "wb") as f:
                    f.write(damaged)
                self.assertEqual(self.compile(path, compiles=True), doc)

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


if __name__ == "__main__":
    unittest.main()
