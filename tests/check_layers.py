#!/usr/bin/env python3
"""Fails when an engine source includes a header of a layer above its own,
or Python.h outside module/.

The layers, each on the ones it names: runtime/ at the bottom; bytecode/
and methods/ on it; builtins/ on it and on bytecode/ (whose JSON reader
and writer the JSON builtins share); vm/ on all of those; module/ on top.
CMake links each layer to the ones under it only, which catches calls;
this catches includes, inline code included.

usage: check_layers.py
"""

import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ALLOWED = {
    "runtime": {"runtime"},
    "bytecode": {"runtime", "bytecode"},
    "methods": {"runtime", "methods"},
    "builtins": {"runtime", "bytecode", "builtins"},
    "vm": {"runtime", "bytecode", "methods", "builtins", "vm"},
    "module": {"runtime", "bytecode", "methods", "builtins", "vm", "module"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]', re.M)


def problems():
    found = []
    for layer, allowed in sorted(ALLOWED.items()):
        folder = os.path.join(ROOT, layer)
        for name in sorted(os.listdir(folder)):
            if not name.endswith((".cpp", ".h")):
                continue
            with open(os.path.join(folder, name), encoding="utf-8") as f:
                text = f.read()
            for header in INCLUDE.findall(text):
                top = header.split("/")[0] if "/" in header else None
                if header == "Python.h" and layer != "module":
                    found.append("%s/%s includes Python.h" % (layer, name))
                elif top in ALLOWED and top not in allowed:
                    found.append("%s/%s includes %s, a layer above %s/" % (layer, name, header, layer))
    return found


def main():
    found = problems()
    for line in found:
        print(line)
    print("%d includes against the layering" % len(found))
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
