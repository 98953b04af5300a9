"""Pins of details callers can observe but no computation depends on: the
module's exact attributes, the names, bases and docstrings of the types and
their methods, the entries failing calls add to a traceback, and which
objects result_arrays() shares between empty groups. A change to any of them
is a change of the module's face, so each is held here, in one place."""

import builtins
import inspect
import itertools
import traceback

import numpy as np
import pytest

import merovant._vorizi as mod
from merovant._vorizi import CyGroupedStreamStats, CyStreamStats
from model import KEYS

TYPES = [CyStreamStats, CyGroupedStreamStats]


def make(t):
    return t() if t is CyStreamStats else t(2)


# --- the module ----------------------------------------------------------------


def test_module_attributes():
    assert mod.__name__ == "merovant._vorizi"
    assert mod.__doc__ is None
    assert mod.__package__ == "merovant"
    assert mod.__file__ == mod.__spec__.origin
    assert mod.__loader__ is mod.__spec__.loader
    assert not hasattr(mod, "__path__")
    assert mod.__builtins__ is builtins
    assert mod.np is np
    assert mod.zip_longest is itertools.zip_longest
    names = [k for k in vars(mod) if not k.startswith("__")]
    assert names == ["CyStreamStats", "CyGroupedStreamStats", "zip_longest", "np"]


# --- the types and their methods ---------------------------------------------------


@pytest.mark.parametrize("t", TYPES, ids=lambda t: t.__name__)
def test_type_names_bases_and_docs(t):
    assert t.__module__ == "merovant._vorizi"
    assert t.__qualname__ == t.__name__
    assert t.__bases__ == (object,)
    assert t.__doc__ is None
    assert repr(make(t)).startswith(f"<merovant._vorizi.{t.__name__} object at 0x")


METHODS = {
    CyStreamStats: [("add_values", ["values"]), ("merge", ["other"]), ("result", [])],
    CyGroupedStreamStats: [
        ("add", ["group_ids", "values"]),
        ("merge", ["other"]),
        ("to_dict", []),
        ("result_arrays", []),
    ],
}
ADD_VALUES_DOC = "\n        Fast path: buffer (numpy/memoryview) float64.\n        Fallback: iterable.\n        "


@pytest.mark.parametrize("t", TYPES, ids=lambda t: t.__name__)
def test_method_objects(t):
    names = [name for name, _ in METHODS[t]]
    assert [k for k in vars(t) if k in names or k in ("__reduce__", "__setstate__")] == names + [
        "__reduce__",
        "__setstate__",
    ]
    for name, params in METHODS[t]:
        f = vars(t)[name]
        assert getattr(t, name) is f
        assert f.__name__ == name
        assert f.__qualname__ == f"{t.__name__}.{name}"
        assert f.__module__ == "merovant._vorizi"
        assert f.__doc__ == (ADD_VALUES_DOC if name == "add_values" else None)
        sig = inspect.signature(f)
        assert list(sig.parameters) == ["self", *params]
        assert all(p.kind is p.POSITIONAL_OR_KEYWORD and p.default is p.empty for p in sig.parameters.values())
        assert list(inspect.signature(getattr(make(t), name)).parameters) == params
    for name in ("__reduce__", "__setstate__"):
        assert inspect.ismethoddescriptor(vars(t)[name])


# --- traceback entries --------------------------------------------------------------


def test_traceback_entries():
    s = CyStreamStats()
    g = CyGroupedStreamStats(2)

    def entry_names(call):
        with pytest.raises(Exception) as info:
            call()
        frames = traceback.extract_tb(info.value.__traceback__)
        return [(f.name, f.filename) for f in frames if not f.filename.endswith(".py")]

    def entry(name):
        return [(f"merovant._vorizi.{name}", "src/merovant/_vorizi")]

    assert entry_names(lambda: s.add_values(5)) == entry("CyStreamStats.add_values")
    assert entry_names(lambda: s.add_values()) == entry("CyStreamStats.add_values")
    assert entry_names(lambda: s.merge(None)) == entry("CyStreamStats.merge")
    assert entry_names(lambda: g.add([9], [1.0])) == entry("CyGroupedStreamStats.add")
    assert entry_names(lambda: g.merge(None)) == entry("CyGroupedStreamStats.merge")
    assert entry_names(lambda: CyGroupedStreamStats(0)) == entry("CyGroupedStreamStats.__cinit__")
    assert entry_names(lambda: CyGroupedStreamStats()) == entry("CyGroupedStreamStats.__cinit__")
    # A callable without parameters reports binding errors without one.
    assert entry_names(lambda: s.result(1)) == []
    assert entry_names(lambda: g.to_dict(x=1)) == []


# --- fill objects of result_arrays ------------------------------------------------------


def test_empty_group_fill_values_are_shared_within_a_call_only():
    g = CyGroupedStreamStats(4)
    g.add([1], [5.0])
    r = g.result_arrays()
    nans = {id(r[k][i]) for k in KEYS[2:] for i in (0, 2, 3)}
    assert len(nans) == 1
    assert r["sum"][0] is r["sum"][3]
    assert g.result_arrays()["mean"][0] is not r["mean"][0]
