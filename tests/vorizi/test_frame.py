"""The module object, the two types' shared properties, argument binding and
the refusal to pickle."""

import copy
import importlib
import pickle
import sys
import weakref

import pytest

import merovant._vorizi as mod
from helpers import run_python
from merovant._vorizi import CyGroupedStreamStats, CyStreamStats

TYPES = [CyStreamStats, CyGroupedStreamStats]


def make(t):
    return t() if t is CyStreamStats else t(2)


# --- the module --------------------------------------------------------------


def test_reimport_and_reload_give_the_same_module():
    assert importlib.import_module("merovant._vorizi") is mod
    del sys.modules["merovant._vorizi"]
    try:
        again = importlib.import_module("merovant._vorizi")
    finally:
        sys.modules["merovant._vorizi"] = mod
    assert again is mod
    assert importlib.reload(mod) is mod
    assert mod.CyStreamStats is CyStreamStats


def test_second_interpreter_is_refused():
    out = run_python(
        """
        import merovant._vorizi
        import _interpreters
        # A legacy interpreter shares the lock, so the import system lets it ask.
        interp = _interpreters.create("legacy")
        failure = _interpreters.exec(interp, "import merovant._vorizi")
        print(failure.type.__name__, failure.msg, sep=": ")
        """
    )
    assert out.strip() == (
        "ImportError: Interpreter change detected - this module can only be loaded into one interpreter per process."
    )


FAILED_IMPORT_PRELUDE = """
    import sys, traceback

    def try_import():
        try:
            import merovant._vorizi
        except BaseException as e:
            names = [f.name for f in traceback.extract_tb(e.__traceback__)]
            ctx = e.__context__
            print(type(e).__name__, "|", e, "|", "init merovant._vorizi" in names, "|",
                  type(ctx).__name__ if ctx else None, "|", "merovant._vorizi" in sys.modules)
            return False
        return True
"""


def test_import_without_numpy_fails_cleanly_and_can_be_retried():
    out = run_python(
        FAILED_IMPORT_PRELUDE
        + """
    class NoNumpy:
        def find_spec(self, name, path=None, target=None):
            if name == "numpy" or name.startswith("numpy."):
                raise ModuleNotFoundError("No module named 'numpy'", name="numpy")
    for name in [m for m in sys.modules if m == "numpy" or m.startswith("numpy.")]:
        del sys.modules[name]
    blocker = NoNumpy()
    sys.meta_path.insert(0, blocker)
    try_import()
    sys.meta_path.remove(blocker)
    import merovant
    print(try_import(), merovant._vorizi.CyStreamStats().result()["count"])
    """
    )
    first, second = out.strip().splitlines()
    assert first == "ModuleNotFoundError | No module named 'numpy' | True | None | False"
    assert second == "True 0"


@pytest.mark.parametrize(
    "patch, expected",
    [
        (
            "sys.modules['numpy._core._multiarray_umath'] = type(sys)('stand-in')",
            "ImportError | numpy._core.multiarray failed to import | True | AttributeError | False",
        ),
        ("numpy.ufunc = 3", "TypeError | numpy.ufunc is not a type object | True | None | False"),
        ("del numpy.flatiter", "AttributeError | module 'numpy' has no attribute 'flatiter' | True | None | False"),
        (
            "numpy.ndarray = type('ndarray', (), {'__slots__': ()})",
            "ValueError | numpy.ndarray size changed, may indicate binary incompatibility. "
            "Expected 96 from C header, got 16 from PyObject | True | None | False",
        ),
    ],
    ids=["no-api", "not-a-type", "missing", "too-small"],
)
def test_broken_numpy_is_an_exception(patch, expected):
    out = run_python(FAILED_IMPORT_PRELUDE + f"\n    import numpy\n    {patch}\n    try_import()\n")
    assert out.strip() == expected


def test_itertools_without_zip_longest():
    out = run_python(
        FAILED_IMPORT_PRELUDE
        + """
    import itertools
    saved = itertools.zip_longest
    del itertools.zip_longest
    try_import()
    itertools.zip_longest = saved
    print(try_import())
    """
    )
    assert out.strip().splitlines() == [
        "ImportError | cannot import name zip_longest | True | None | False",
        "True",
    ]


# --- what the types allow ---------------------------------------------------------


@pytest.mark.parametrize("t", TYPES, ids=lambda t: t.__name__)
def test_type_properties(t):
    obj = make(t)
    with pytest.raises(AttributeError):
        obj.anything = 1
    assert not hasattr(obj, "__dict__")
    with pytest.raises(TypeError):
        t.anything = 1
    with pytest.raises(TypeError):
        del t.merge
    with pytest.raises(TypeError):
        weakref.ref(obj)

    class Sub(t):
        pass

    sub = make(Sub)
    sub.extra = 1
    weakref.ref(sub)
    assert isinstance(sub, t)


# --- argument binding ------------------------------------------------------------

s = CyStreamStats()
g = CyGroupedStreamStats(2)

BINDING_ERRORS = [
    (lambda: s.add_values(), "add_values() takes exactly 1 positional argument (0 given)"),
    (lambda: s.add_values(1, 2), "add_values() takes exactly 1 positional argument (2 given)"),
    (lambda: s.add_values([1.0], values=[2.0]), "add_values() got multiple values for keyword argument 'values'"),
    (lambda: s.add_values(vals=[1.0]), "add_values() got an unexpected keyword argument 'vals'"),
    (lambda: g.add(values=[1.0]), "add() takes exactly 2 positional arguments (0 given)"),
    (lambda: g.add(group_ids=[0]), "add() takes exactly 2 positional arguments (1 given)"),
    (lambda: g.add([0], [1.0], [2.0]), "add() takes exactly 2 positional arguments (3 given)"),
    (lambda: g.add([0], [1.0], [2.0], values=[2.0]), "add() takes exactly 2 positional arguments (3 given)"),
    (lambda: g.add([0], group_ids=[1]), "add() got multiple values for keyword argument 'group_ids'"),
    (lambda: g.add(values=[1.0], bogus=1, group_ids=[0]), "add() got an unexpected keyword argument 'bogus'"),
    (lambda: s.merge(), "merge() takes exactly 1 positional argument (0 given)"),
    (lambda: g.merge(g, other=g), "merge() got multiple values for keyword argument 'other'"),
    (lambda: s.result(1), "result() takes exactly 0 positional arguments (1 given)"),
    (lambda: s.result(x=1, y=2), "result() got an unexpected keyword argument 'x'"),
    (lambda: g.to_dict(1), "to_dict() takes exactly 0 positional arguments (1 given)"),
    (lambda: g.result_arrays(x=1), "result_arrays() got an unexpected keyword argument 'x'"),
    (lambda: CyGroupedStreamStats(), "__cinit__() takes exactly 1 positional argument (0 given)"),
    (lambda: CyGroupedStreamStats(1, 2), "__cinit__() takes exactly 1 positional argument (2 given)"),
    (lambda: CyGroupedStreamStats(2, n_groups=2), "__cinit__() got multiple values for keyword argument 'n_groups'"),
    (lambda: CyGroupedStreamStats(groups=2), "__cinit__() got an unexpected keyword argument 'groups'"),
    (lambda: CyStreamStats.add_values(), "add_values() needs an argument"),
    (lambda: CyGroupedStreamStats.to_dict(), "to_dict() needs an argument"),
    (lambda: s.__reduce__(1), "__reduce__() takes exactly 0 positional arguments (1 given)"),
    (lambda: s.__setstate__(), "__setstate__() takes exactly 1 positional argument (0 given)"),
]


@pytest.mark.parametrize("call, message", BINDING_ERRORS, ids=[m for _, m in BINDING_ERRORS])
def test_binding_errors(call, message):
    before = (s.result(), g.to_dict())
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message
    assert (s.result(), g.to_dict()) == before


def test_keyword_forms_are_accepted():
    t = CyStreamStats()
    t.add_values(values=[1.0])
    t.merge(other=CyStreamStats())
    CyStreamStats.add_values(t, values=[2.0])
    assert t.result()["count"] == 2
    assert CyStreamStats(1, 2, k=3).result()["count"] == 0
    u = CyGroupedStreamStats(n_groups=3)
    u.add(values=[1.0], group_ids=[2])
    assert [u.to_dict()[i]["count"] for i in range(3)] == [0, 0, 1]


def test_call_through_type_checks_the_instance():
    other = CyGroupedStreamStats(1)
    with pytest.raises(TypeError):
        CyStreamStats.add_values(other, [1.0])
    assert other.to_dict()[0]["count"] == 0

    class Sub(CyStreamStats):
        pass

    sub = Sub()
    CyStreamStats.add_values(sub, [1.0, 2.0])
    assert sub.result()["count"] == 2


class SneakyName(str):
    """A keyword name whose comparison runs caller code."""

    calls = 0

    def __eq__(self, other):
        SneakyName.calls += 1
        return str.__eq__(self, other)

    __hash__ = str.__hash__


class ExplodingName(str):
    def __eq__(self, other):
        raise ZeroDivisionError("compare")

    __hash__ = str.__hash__


def test_str_subclass_keyword_names():
    t = CyStreamStats()
    t.add_values(**{SneakyName("values"): [1.0, 2.0]})
    assert t.result()["count"] == 2
    assert SneakyName.calls > 0
    with pytest.raises(ZeroDivisionError):
        t.add_values(**{ExplodingName("values"): [3.0]})
    with pytest.raises(ZeroDivisionError):
        CyGroupedStreamStats(**{ExplodingName("n_groups"): 1})
    assert t.result()["count"] == 2


# --- pickling ------------------------------------------------------------------

REFUSAL = "no default __reduce__ due to non-trivial __cinit__"


@pytest.mark.parametrize("t", TYPES, ids=lambda t: t.__name__)
def test_pickling_is_refused(t):
    obj = make(t)
    calls = [lambda p=p: pickle.dumps(obj, protocol=p) for p in range(6)]
    calls += [lambda: copy.copy(obj), lambda: copy.deepcopy(obj), obj.__reduce__, lambda: obj.__setstate__({})]
    calls += [lambda: obj.__setstate__(state={})]
    for call in calls:
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == REFUSAL


def test_subclass_may_define_its_own_pickling():
    class Picklable(CyStreamStats):
        def __reduce__(self):
            return (Picklable, ())

    assert type(copy.copy(Picklable())) is Picklable
