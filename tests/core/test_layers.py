"""The source tree keeps its layers: nothing under src/core/ reaches the
interpreter, so the core builds, fuzzes and verifies as plain C++; and the
package folder holds Python only."""

import re
from pathlib import Path

import pytest

SRC = Path(__file__).resolve().parents[2] / "src"
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]', re.M)

pytestmark = pytest.mark.skipif(not (SRC / "core").is_dir(), reason="no sources beside the tests")


def includes(path):
    return INCLUDE.findall(path.read_text(encoding="utf-8"))


def test_core_never_includes_python_or_an_upper_layer():
    offenders = []
    for path in sorted((SRC / "core").rglob("*.[ch]pp")):
        for name in includes(path):
            if name == "Python.h" or name.startswith(("common/", "vorizi/", "bridge/", "threads/", "numpy/")):
                offenders.append(f"{path.relative_to(SRC)} includes {name}")
    assert offenders == []


def test_common_includes_no_module_folder():
    offenders = [
        f"{path.relative_to(SRC)} includes {name}"
        for path in sorted((SRC / "common").rglob("*.[ch]pp"))
        for name in includes(path)
        if name.startswith(("vorizi/", "bridge/", "threads/"))
    ]
    assert offenders == []


def test_each_module_includes_no_other_module():
    modules = ("vorizi", "bridge", "threads")
    offenders = [
        f"{path.relative_to(SRC)} includes {name}"
        for module in modules
        for path in sorted((SRC / module).rglob("*.[ch]pp"))
        for name in includes(path)
        if name.split("/", 1)[0] in modules and not name.startswith(module + "/")
    ]
    assert offenders == []


def test_package_folder_is_python_only():
    compiled = sorted(p.name for p in (SRC / "merovant").iterdir() if p.suffix in (".c", ".cpp", ".hpp", ".h"))
    assert compiled == []
