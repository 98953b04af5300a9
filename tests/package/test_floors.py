"""The Python package keeps its floors, as the C++ tree keeps its layers
(tests/core/test_layers.py): each part imports only from the floors below it
and from inside itself, never from a floor above, so a subsystem can be read,
tested and changed without the ones built on it."""

import ast
from pathlib import Path

import merovant

PACKAGE = Path(merovant.__file__).parent

# Lowest first: the compiled modules (_bridge works on _vorizi's types), then
# the Python parts. A part not listed here fails the test, so a new module is
# given its floor when it is added.
FLOORS = (
    ("_vorizi",),
    ("_bridge", "_threads", "_keyed", "_exact", "_sketch", "_distinct"),
    ("_common",),
    ("_inputs",),
    ("_kinds",),
    ("_files", "dask", "parallel"),
    ("_moved",),
    ("__init__", "__main__"),
)
FLOOR = {part: level for level, parts in enumerate(FLOORS) for part in parts}


def part_of(module):
    """The top-level part of a module under merovant ('merovant' itself is
    the package's __init__)."""
    parts = module.split(".")
    assert parts[0] == "merovant", module
    return parts[1] if len(parts) > 1 else "__init__"


def imported(path):
    """(line, module) of every import of the package in a file, those inside
    functions too: a late import is still a dependency."""
    here = ["merovant", *path.relative_to(PACKAGE).with_suffix("").parts]
    package = here if here[-1] == "__init__" else here[:-1]
    if package[-1] == "__init__":
        package = package[:-1]
    for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
        if isinstance(node, ast.Import):
            for alias in node.names:
                if alias.name.split(".")[0] == "merovant":
                    yield node.lineno, alias.name
        elif isinstance(node, ast.ImportFrom):
            if node.level == 0:
                if (node.module or "").split(".")[0] == "merovant":
                    yield node.lineno, node.module
                continue
            base = package[: len(package) - (node.level - 1)]
            if node.module:
                yield node.lineno, ".".join([*base, node.module])
            else:  # from .. import x: x is a module of that package, or a name in its __init__
                folder = PACKAGE.joinpath(*base[1:])
                for alias in node.names:
                    module = any(folder.glob(f"{alias.name}.py*")) or (folder / alias.name).is_dir()
                    yield node.lineno, ".".join([*base, alias.name] if module else base)


def test_no_import_runs_from_a_lower_floor_to_a_higher_one():
    sources = sorted([*PACKAGE.rglob("*.py"), *PACKAGE.rglob("*.pyi")])
    assert sources
    unplaced, upward = set(), []
    for path in sources:
        name = ".".join(["merovant", *path.relative_to(PACKAGE).with_suffix("").parts])
        source = part_of(name.removesuffix(".__init__"))
        if source not in FLOOR:
            unplaced.add(source)
            continue
        for line, module in imported(path):
            target = part_of(module)
            if target not in FLOOR:
                unplaced.add(target)
            elif target != source and FLOOR[target] >= FLOOR[source]:
                upward.append(f"{path.relative_to(PACKAGE)}:{line} imports {module}")
    assert sorted(unplaced) == []
    assert upward == []
