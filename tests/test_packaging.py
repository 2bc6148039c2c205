"""The build backend's choice of parallel jobs, and paths in the tree that
belong to no particular machine."""

import os
import subprocess
import sys
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "build_backend"))

import vesk_build  # noqa: E402


class JobsTest(unittest.TestCase):
    def test_the_build_honours_the_environment_before_the_cores(self):
        cores = str(max(1, os.cpu_count() or 1))
        cases = [
            ({}, cores),
            ({"CMAKE_BUILD_PARALLEL_LEVEL": "3"}, "3"),
            ({"CMAKE_BUILD_PARALLEL_LEVEL": "3", "MAKEFLAGS": "-j7"}, "3"),
            ({"MAKEFLAGS": "-j4"}, "4"),
            ({"MAKEFLAGS": "-k -j 5 --no-print-directory"}, "5"),
            ({"MAKEFLAGS": "w --jobs=6 --jobserver-auth=3,4"}, "6"),
            ({"MAKEFLAGS": "-j"}, cores),                   # unlimited: the cores
            ({"CMAKE_BUILD_PARALLEL_LEVEL": "many", "MAKEFLAGS": "-j2"}, "2"),
            ({"CMAKE_BUILD_PARALLEL_LEVEL": "0"}, cores),
        ]
        for env, want in cases:
            with self.subTest(env=env):
                self.assertEqual(vesk_build._jobs(env), want)


class PathsTest(unittest.TestCase):
    def test_no_file_names_a_folder_of_the_development_machine(self):
        try:
            files = subprocess.check_output(["git", "ls-files"], cwd=ROOT, text=True).split()
        except (OSError, subprocess.CalledProcessError):
            self.skipTest("not a git checkout")
        found = []
        for rel in files:
            try:
                with open(os.path.join(ROOT, rel), encoding="utf-8") as f:
                    text = f.read()
            except (UnicodeDecodeError, OSError):
                continue
            for n, line in enumerate(text.split("\n"), 1):
                if "/work/" in line and rel != "tests/test_packaging.py":
                    found.append("%s:%d" % (rel, n))
        self.assertEqual(found, [])


if __name__ == "__main__":
    unittest.main()
