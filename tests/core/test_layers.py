"""The source tree keeps its layers: nothing under src/core/ reaches the
interpreter, so the core builds, fuzzes and verifies as plain C++; common/
is used by the module folders and uses none of them, by include or by
definition; and the package folder holds Python only."""

import re
from pathlib import Path

import pytest

SRC = Path(__file__).resolve().parents[2] / "src"
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]', re.M)
# One folder per compiled module.
MODULES = ("vorizi", "bridge", "threads", "keyed", "exact")
UPPER = tuple(f"{folder}/" for folder in ("common", *MODULES))
# A function declared at namespace scope in a header (the house style puts
# those at the start of a line), and a definition of a given name.
DECLARATION = re.compile(
    r"^(?!return\b|using\b|inline\b|template\b|static\b|constexpr\b)[A-Za-z_][\w:<>,*& ]*?[\s*&](\w+)"
    r"\([^;{}()]*\)\s*(?:const\s*)?(?:noexcept\s*)?;",
    re.M,
)


def defines(text, name):
    pattern = rf"^(?!return\b|if\b)[A-Za-z_][\w:<>,*& ]*[\s*&]{name}\([^;{{}}]*\)\s*(?:const\s*)?(?:noexcept\s*)?\{{"
    return re.search(pattern, text, re.M) is not None


pytestmark = pytest.mark.skipif(not (SRC / "core").is_dir(), reason="no sources beside the tests")


def includes(path):
    return INCLUDE.findall(path.read_text(encoding="utf-8"))


def test_core_never_includes_python_or_an_upper_layer():
    offenders = []
    for path in sorted((SRC / "core").rglob("*.[ch]pp")):
        for name in includes(path):
            if name == "Python.h" or name.startswith((*UPPER, "numpy/")):
                offenders.append(f"{path.relative_to(SRC)} includes {name}")
    assert offenders == []


def test_common_includes_no_module_folder():
    offenders = [
        f"{path.relative_to(SRC)} includes {name}"
        for path in sorted((SRC / "common").rglob("*.[ch]pp"))
        for name in includes(path)
        if name.startswith(tuple(f"{module}/" for module in MODULES))
    ]
    assert offenders == []


def test_what_common_declares_common_defines():
    # The arrow back up: a header of common/ whose function only a module
    # folder defines, so that every other module linking it depends on that one.
    declared = {
        name: path.relative_to(SRC)
        for path in sorted((SRC / "common").glob("*.hpp"))
        for name in DECLARATION.findall(path.read_text(encoding="utf-8"))
    }
    assert {"to_int32", "publish_vorizi_c_api"} <= set(declared)  # the pattern still finds declarations
    offenders = [
        f"{path.relative_to(SRC)} defines {name}, declared in {header}"
        for module in MODULES
        for path in sorted((SRC / module).rglob("*.cpp"))
        for name, header in declared.items()
        if defines(path.read_text(encoding="utf-8"), name)
    ]
    assert offenders == []
    undefined = [
        f"{name} ({header})"
        for name, header in declared.items()
        if not any(defines(path.read_text(encoding="utf-8"), name) for path in (SRC / "common").glob("*.cpp"))
    ]
    assert undefined == []


def test_each_module_includes_no_other_module():
    offenders = [
        f"{path.relative_to(SRC)} includes {name}"
        for module in MODULES
        for path in sorted((SRC / module).rglob("*.[ch]pp"))
        for name in includes(path)
        if name.split("/", 1)[0] in MODULES and not name.startswith(module + "/")
    ]
    assert offenders == []


def test_modules_beside_vorizi_declare_functions_and_types_one_way():
    # Fast-call functions through common/fast_method.hpp's guarded entry,
    # types from specs (_vorizi keeps its own method objects and types).
    offenders = [
        f"{path.relative_to(SRC)}: {what}"
        for module in MODULES
        if module != "vorizi"
        for path in sorted((SRC / module).rglob("*.[ch]pp"))
        for what, pattern in (
            ("a METH_FASTCALL entry of its own", r"METH_FASTCALL\s*[,|}]"),
            ("a static type", r"PyTypeObject\s+\w+\s*=\s*\{"),
        )
        if re.search(pattern, path.read_text(encoding="utf-8"))
    ]
    assert offenders == []


def test_package_folder_is_python_only():
    compiled = sorted(p.name for p in (SRC / "merovant").iterdir() if p.suffix in (".c", ".cpp", ".hpp", ".h"))
    assert compiled == []
