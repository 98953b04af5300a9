"""The cases and the measurement of tests/vorizi/test_leaks.py, _vorizi's
types and _bridge's functions alike, run in a fresh interpreter per group:
python leak_cases.py GROUP prints one JSON line per case. Nothing here
imports the modules at load time, so that the import group can run in a
process where they never loaded.
"""

import array
import copy
import ctypes
import gc
import json
import pickle
import resource
import sys
import tracemalloc


# Calls per case, measured in two windows each; a leak grows in both, a
# one-off (a cache or a table of the interpreter resized meanwhile) in one at
# most, so the smaller growth of the two is what counts.
CALLS = 20_000  # per window, C heap and resident set
TRACED_CALLS = 5_000  # per window, under tracemalloc (three times slower)
IMPORT_CALLS = 2_000  # failed imports make a module object each: slow
TRACED_MARGIN = 16 * 1024  # bytes, interpreter heap: a 16-byte object a call makes 80 KB
HEAP_MARGIN = 64 * 1024  # bytes in use from malloc: a 32-byte block a call makes 640 KB
RSS_MARGIN = 1024 * 1024  # bytes, whole process: pages, so only a coarse net


# --- the cases -------------------------------------------------------------------
#
# A case is (name, call, exception or None, objects whose counts must hold).


class FloatReturnsInt:
    def __float__(self):
        return 1


class RaisingIterator:
    def __init__(self):
        self.n = 0

    def __iter__(self):
        return self

    def __next__(self):
        self.n += 1
        if self.n > 2:
            raise KeyError("stop")
        return 1.0


def stream_cases():
    import numpy as np

    from merovant._vorizi import CyGroupedStreamStats, CyStreamStats

    s = CyStreamStats()
    other = CyStreamStats()
    other.add_values([1.0, 2.0])
    g = CyGroupedStreamStats(2)
    arr = np.arange(64.0)
    lst = [1.0, 2.0, 3]
    tup = (1.0, 2, "3.5", b"4", True, np.float64(6.0))
    mv = memoryview(array.array("d", [1.0, 2.0]))
    two_d = np.zeros((2, 2))
    f32 = np.zeros(4, dtype=np.float32)
    ro = np.zeros(4)
    ro.flags.writeable = False
    big_endian = np.zeros(4, dtype=">f8")
    raw = b"12345678"
    ba = bytearray(8)
    bad_list = [1, "x", 3]
    huge = [2**1100]
    wrong_float = [FloatReturnsInt()]
    text = "123"
    t = CyStreamStats
    return [
        ("new", lambda: CyStreamStats(), None, ()),
        ("new, arguments ignored", lambda: CyStreamStats(1, 2, k=3), None, ()),
        ("add_values buffer", lambda: s.add_values(arr), None, (s, arr)),
        ("add_values reversed strided buffer", lambda: s.add_values(arr[::-3]), None, (s, arr)),
        ("add_values memoryview", lambda: s.add_values(mv), None, (mv,)),
        ("add_values list", lambda: s.add_values(lst), None, (lst, *lst)),
        ("add_values tuple of mixed items", lambda: s.add_values(tup), None, (tup, *tup)),
        ("add_values generator", lambda: s.add_values(x for x in lst), None, (lst,)),
        ("add_values str", lambda: s.add_values(text), None, (text,)),
        ("add_values None", lambda: s.add_values(None), None, ()),
        ("add_values keyword", lambda: s.add_values(values=lst), None, (lst,)),
        ("add_values no argument", lambda: s.add_values(), TypeError, (s,)),
        ("add_values two arguments", lambda: s.add_values(lst, lst), TypeError, (lst,)),
        ("add_values repeated keyword", lambda: s.add_values(lst, values=lst), TypeError, (lst,)),
        ("add_values unknown keyword", lambda: s.add_values(vals=lst), TypeError, (lst,)),
        ("add_values through the type, no self", lambda: t.add_values(), TypeError, ()),
        ("add_values through the type, wrong self", lambda: t.add_values(g, lst), TypeError, (g, lst)),
        ("add_values 2-D buffer", lambda: s.add_values(two_d), ValueError, (two_d,)),
        ("add_values float32 buffer", lambda: s.add_values(f32), ValueError, (f32,)),
        ("add_values read-only array", lambda: s.add_values(ro), ValueError, (ro,)),
        ("add_values big-endian array", lambda: s.add_values(big_endian), ValueError, (big_endian,)),
        ("add_values bytes", lambda: s.add_values(raw), BufferError, (raw,)),
        ("add_values bytearray", lambda: s.add_values(ba), ValueError, (ba,)),
        ("add_values unconvertible item", lambda: s.add_values(bad_list), ValueError, (bad_list, *bad_list)),
        ("add_values int too large", lambda: s.add_values(huge), OverflowError, (huge, huge[0])),
        ("add_values __float__ returns int", lambda: s.add_values(wrong_float), TypeError, (wrong_float[0],)),
        ("add_values not iterable", lambda: s.add_values(5.5), TypeError, ()),
        ("add_values iterator raises", lambda: s.add_values(RaisingIterator()), KeyError, ()),
        ("merge", lambda: s.merge(other), None, (s, other)),
        ("merge wrong type", lambda: s.merge(g), TypeError, (g,)),
        ("merge no argument", lambda: s.merge(), TypeError, ()),
        ("result", lambda: s.result(), None, (s,)),
        ("result argument", lambda: s.result(1), TypeError, ()),
        ("result keyword", lambda: s.result(x=1), TypeError, ()),
    ]


def grouped_cases(add):
    import numpy as np

    import merovant._vorizi as mod
    from merovant._vorizi import CyGroupedStreamStats, CyStreamStats

    g = CyGroupedStreamStats(4)
    other = CyGroupedStreamStats(4)
    other.add([0, 3], [1.0, 2.0])
    g5 = CyGroupedStreamStats(5)
    vals = np.arange(64.0)
    ids32 = (np.arange(64) % 4).astype(np.int32)
    ids64 = ids32.astype(np.int64)
    id_list = [int(i) for i in ids32]
    val_list = [float(v) for v in vals]
    short_ids = ids32[:-1].copy()
    bad32 = ids32.copy()
    bad32[10] = 4
    bad64 = ids64.copy()
    bad64[10] = -1
    f_ids = ids32.astype(np.float64)
    raw = b"\0" * 256
    f32 = vals.astype(np.float32)
    ro = vals.copy()
    ro.flags.writeable = False
    bad_id_list = [0, 1, 9]
    text_id_list = [0, "x"]
    huge_id_list = [0, 2**70]
    bad_vals = [1.0, "nope"]
    three = [1.0, 2.0, 3.0]
    two_ids = [0, 1]
    # The general path looks zip_longest up at each call.
    zip_longest = mod.zip_longest

    def without_zip_longest():
        del mod.zip_longest
        try:
            g.add(two_ids, three)
        finally:
            mod.zip_longest = zip_longest

    def new_in_limited_memory():
        CyGroupedStreamStats(2**31 - 1)

    n_ok = 4
    cases = [
        ("new", lambda: CyGroupedStreamStats(n_ok), None, ()),
        ("new keyword", lambda: CyGroupedStreamStats(n_groups=n_ok), None, ()),
        ("new from float", lambda: CyGroupedStreamStats(2.5), None, ()),
        ("new no argument", lambda: CyGroupedStreamStats(), TypeError, ()),
        ("new repeated keyword", lambda: CyGroupedStreamStats(2, n_groups=2), TypeError, ()),
        ("new zero groups", lambda: CyGroupedStreamStats(0), ValueError, ()),
        ("new too many groups", lambda: CyGroupedStreamStats(2**31), OverflowError, ()),
        ("new from str", lambda: CyGroupedStreamStats("3"), TypeError, ()),
        ("new table refused", new_in_limited_memory, MemoryError, ()),
        ("add int32 ids", lambda: g.add(ids32, vals), None, (g, ids32, vals)),
        ("add int64 ids", lambda: g.add(ids64, vals), None, (ids64, vals)),
        ("add strided", lambda: g.add(ids64[::-2], vals[::2]), None, (ids64, vals)),
        ("add lists", lambda: g.add(id_list, val_list), None, (id_list, val_list)),
        ("add id list, value buffer", lambda: g.add(id_list, vals), None, (id_list, vals)),
        ("add None, None", lambda: g.add(None, None), None, ()),
        ("add keywords", lambda: g.add(values=vals, group_ids=ids32), None, (ids32, vals)),
        ("add one argument", lambda: g.add(ids32), TypeError, (ids32,)),
        ("add three arguments", lambda: g.add(ids32, vals, vals), TypeError, (ids32, vals)),
        ("add unknown keyword", lambda: g.add(ids32, vals=vals), TypeError, (ids32, vals)),
        ("add float32 values", lambda: g.add(ids32, f32), ValueError, (ids32, f32)),
        ("add read-only values", lambda: g.add(ids32, ro), ValueError, (ids32, ro)),
        ("add float64 ids", lambda: g.add(f_ids, vals), ValueError, (f_ids, vals)),
        ("add bytes ids", lambda: g.add(raw, vals), BufferError, (raw, vals)),
        ("add length mismatch, buffers", lambda: g.add(short_ids, vals), ValueError, (short_ids, vals)),
        ("add length mismatch, lists", lambda: g.add(two_ids, three), ValueError, (two_ids, three)),
        ("add length mismatch, None", lambda: g.add(None, vals), ValueError, (vals,)),
        ("add bad int32 id", lambda: g.add(bad32, vals), ValueError, (bad32, vals)),
        ("add bad int64 id", lambda: g.add(bad64, vals), ValueError, (bad64, vals)),
        ("add bad id, lists", lambda: g.add(bad_id_list, three), ValueError, (bad_id_list, three)),
        ("add bad id, value buffer", lambda: g.add(bad_id_list, vals), ValueError, (bad_id_list, vals)),
        ("add id int() refuses", lambda: g.add(text_id_list, three), ValueError, (text_id_list, three)),
        ("add id too large", lambda: g.add(huge_id_list, three), OverflowError, (huge_id_list, three)),
        ("add value unconvertible", lambda: g.add(two_ids, bad_vals), ValueError, (two_ids, bad_vals)),
        ("add not iterable", lambda: g.add(5, three), TypeError, (three,)),
        ("add values None, id list", lambda: g.add(two_ids, None), TypeError, (two_ids,)),
        ("add zip_longest missing", without_zip_longest, NameError, (zip_longest,)),
        ("merge", lambda: g.merge(other), None, (g, other)),
        ("merge wrong type", lambda: g.merge(CyStreamStats), TypeError, ()),
        ("merge n_groups mismatch", lambda: g.merge(g5), ValueError, (g5,)),
        ("to_dict", lambda: g.to_dict(), None, (g,)),
        ("to_dict argument", lambda: g.to_dict(1), TypeError, ()),
        ("result_arrays", lambda: g.result_arrays(), None, (g,)),
        ("result_arrays keyword", lambda: g.result_arrays(k=1), TypeError, ()),
    ]
    adding = [c for c in cases if c[0].startswith("add ")]
    return adding if add else [c for c in cases if c not in adding]


def pickling_cases():
    from merovant._vorizi import CyGroupedStreamStats, CyStreamStats

    s = CyStreamStats()
    g = CyGroupedStreamStats(3)
    state = {}
    cases = []
    for name, obj in (("stream", s), ("grouped", g)):
        cases += [
            (f"pickle.dumps {name}", lambda o=obj: pickle.dumps(o, 2), TypeError, (obj,)),
            (f"copy.copy {name}", lambda o=obj: copy.copy(o), TypeError, (obj,)),
            (f"__reduce__ {name}", lambda o=obj: o.__reduce__(), TypeError, (obj,)),
            (f"__reduce__ argument {name}", lambda o=obj: o.__reduce__(1), TypeError, (obj,)),
            (f"__setstate__ {name}", lambda o=obj: o.__setstate__(state), TypeError, (obj, state)),
            (f"__setstate__ no argument {name}", lambda o=obj: o.__setstate__(), TypeError, (obj,)),
        ]
    return cases


def import_cases():
    # The module never loads in this process: NumPy is blocked, so every
    # import runs creation and a failing execution, and must drop it all.
    import importlib

    sys.modules["numpy"] = None

    def failed_import():
        try:
            importlib.import_module("merovant._vorizi")
        finally:
            sys.modules.pop("merovant._vorizi", None)
            sys.modules.pop("merovant", None)

    return [("import without NumPy", failed_import, ModuleNotFoundError, ())]


# merovant._bridge: its functions on _vorizi's types.


class Raises:
    """A type whose construction raises."""

    def __init__(self, *args):
        raise KeyError("refused")


def makes_two_tables():
    """A grouped type whose __new__ creates another table of the same size
    first, so that loads's fill as the table is created goes to the other."""
    from merovant._vorizi import CyGroupedStreamStats

    class MakesTwo(CyGroupedStreamStats):
        def __new__(cls, n):
            CyGroupedStreamStats(n)
            return super().__new__(cls, n)

    return MakesTwo


def ingestion_cases():
    import numpy as np

    from merovant import _bridge
    from merovant._vorizi import CyGroupedStreamStats, CyStreamStats

    s = CyStreamStats()
    g = CyGroupedStreamStats(4)
    x32 = np.arange(8, dtype=np.float32)
    x = np.arange(8.0)
    frozen = np.arange(8.0)
    frozen.flags.writeable = False
    ids = np.arange(8, dtype=np.uint8) % 4
    bad_ids = ids.copy()
    bad_ids[5] = 9
    wide = np.zeros((2, 2))
    complex_values = np.zeros(3, dtype=complex)
    dates = np.zeros(3, dtype="M8[ns]")
    values_list = [1.0, 2.0]
    skip = object()  # any true object
    mixed_items = [1.0, 2, "3.5", float("nan"), np.float32(0.5)]
    id_items = [0, 1, 2, 3, 1]
    bad_items = [1.0, "x"]

    def raising():
        yield 1.0
        raise KeyError("source")

    return [
        ("add_values float32", lambda: _bridge.add_values(s, x32, False), None, (s, x32)),
        ("add_values read-only float64, skipna", lambda: _bridge.add_values(s, frozen, skip), None, (s, frozen, skip)),
        ("add_values without a buffer", lambda: _bridge.add_values(s, values_list, False), None, (s, values_list)),
        ("add_values complex", lambda: _bridge.add_values(s, complex_values, False), ValueError, (s, complex_values)),
        ("add_values 2-D", lambda: _bridge.add_values(s, wide, False), ValueError, (s, wide)),
        ("add_values datetime64", lambda: _bridge.add_values(s, dates, False), ValueError, (s, dates)),
        ("add_values on a grouped object", lambda: _bridge.add_values(g, x, False), TypeError, (g, x)),
        ("add uint8 ids", lambda: _bridge.add(g, ids, x32, False, False, False), None, (g, ids, x32)),
        ("add, skipna", lambda: _bridge.add(g, ids, x, True, False, False), None, (g, ids, x)),
        ("add a bad id", lambda: _bridge.add(g, bad_ids, x, False, False, False), ValueError, (g, bad_ids, x)),
        ("add lengths", lambda: _bridge.add(g, ids[:3], x, False, False, False), ValueError, (g, x)),
        ("add float ids", lambda: _bridge.add(g, x, x, False, False, False), ValueError, (g, x)),
        (
            "add without a buffer",
            lambda: _bridge.add(g, values_list, x, False, False, False),
            None,
            (g, values_list, x),
        ),
        ("check_ids", lambda: _bridge.check_ids(g, ids, 0, False), None, (g, ids)),
        ("check_ids a bad id", lambda: _bridge.check_ids(g, bad_ids, 10, True), ValueError, (g, bad_ids)),
        ("check_dtype by name", lambda: _bridge.check_dtype("datetime64[ns]", True), ValueError, ()),
        ("check_dtype complex", lambda: _bridge.check_dtype(complex_values, False), ValueError, (complex_values,)),
        ("check_lengths", lambda: _bridge.check_lengths(3, 4), ValueError, ()),
        ("add_items", lambda: _bridge.add_items(s, mixed_items, skip), None, (s, mixed_items)),
        ("add_items a bad item", lambda: _bridge.add_items(s, bad_items, False), ValueError, (s, bad_items)),
        ("add_items a raising iterator", lambda: _bridge.add_items(s, raising(), False), KeyError, (s,)),
        (
            "add_pairs lists",
            lambda: _bridge.add_pairs(g, id_items, mixed_items, True, False),
            None,
            (g, id_items, mixed_items),
        ),
        ("add_pairs ids buffer", lambda: _bridge.add_pairs(g, ids, x.tolist(), False, False), None, (g, ids)),
        ("add_pairs a text id", lambda: _bridge.add_pairs(g, ["x"], [1.0], False, False), ValueError, (g,)),
        ("add_pairs a huge id", lambda: _bridge.add_pairs(g, [2**70], [1.0], False, False), ValueError, (g,)),
        ("add_pairs a bad id", lambda: _bridge.add_pairs(g, [0, 9], [1.0, 2.0], False, True), ValueError, (g,)),
        (
            "add_pairs lengths",
            lambda: _bridge.add_pairs(g, ids, values_list, False, False),
            ValueError,
            (g, ids, values_list),
        ),
        ("reset", lambda: _bridge.reset(g), None, (g,)),
    ]


def read_out_cases():
    import numpy as np

    from merovant import _bridge
    from merovant._vorizi import CyGroupedStreamStats, CyStreamStats

    g = CyGroupedStreamStats(5)
    g.add(np.array([0, 1, 1, 4]), np.array([1.0, np.nan, 2.0, 3.0]))
    s = CyStreamStats()
    s.add_values(np.arange(3.0))
    grouped_state = _bridge.dumps(g)
    stream_state = _bridge.dumps(s)
    truncated = grouped_state[:-1]
    negative = bytearray(grouped_state)
    negative[16:24] = (-1).to_bytes(8, "little", signed=True)
    negative = bytes(negative)
    two = makes_two_tables()
    return [
        ("n_groups", lambda: _bridge.n_groups(g), None, (g,)),
        ("to_numpy", lambda: _bridge.to_numpy(g, 0), None, (g,)),
        ("to_numpy on a stream", lambda: _bridge.to_numpy(s, 0), TypeError, (s,)),
        ("to_numpy, ddof", lambda: _bridge.to_numpy(g, 1), None, (g,)),
        ("spread", lambda: _bridge.spread(s, 1), None, (s,)),
        ("spread of an empty stream", lambda: _bridge.spread(CyStreamStats(), 1), None, ()),
        ("dumps grouped", lambda: _bridge.dumps(g), None, (g,)),
        ("dumps stream", lambda: _bridge.dumps(s), None, (s,)),
        (
            "loads grouped",
            lambda: _bridge.loads(grouped_state, CyStreamStats, CyGroupedStreamStats),
            None,
            (grouped_state, CyGroupedStreamStats),
        ),
        (
            "loads stream",
            lambda: _bridge.loads(stream_state, CyStreamStats, CyGroupedStreamStats),
            None,
            (stream_state, CyStreamStats),
        ),
        (
            "loads truncated",
            lambda: _bridge.loads(truncated, CyStreamStats, CyGroupedStreamStats),
            ValueError,
            (truncated,),
        ),
        (
            "loads a negative count",
            lambda: _bridge.loads(negative, CyStreamStats, CyGroupedStreamStats),
            ValueError,
            (negative,),
        ),
        (
            "loads into a type that makes two tables",
            lambda: _bridge.loads(grouped_state, CyStreamStats, two),
            None,
            (grouped_state, two),
        ),
        (
            "loads a negative count into a type that makes two tables",
            lambda: _bridge.loads(negative, CyStreamStats, two),
            ValueError,
            (negative, two),
        ),
        (
            "loads into the wrong type",
            lambda: _bridge.loads(stream_state, CyGroupedStreamStats, None),
            TypeError,
            (stream_state,),
        ),
        (
            "loads with a raising type",
            lambda: _bridge.loads(grouped_state, None, Raises),
            KeyError,
            (grouped_state, Raises),
        ),
        ("loads a str", lambda: _bridge.loads("MRVS", None, None), TypeError, ()),
    ]


class _StreamCapsule:
    """Only __arrow_c_stream__, as a third-party column may offer it."""

    def __init__(self, chunked):
        self.chunked = chunked

    def __arrow_c_stream__(self, requested_schema=None):
        return self.chunked.__arrow_c_stream__(requested_schema)


def keyed_cases():
    import numpy as np

    from merovant import _keyed
    from merovant._kinds.keyed import KeyedStreamStats

    ints = np.array([3, 1, 3, 7], dtype=np.int16)
    texts = np.array(["a", "bb", None, "a"], dtype=object)
    values = np.array([1.0, 2.0, np.nan, 4.0])
    t = KeyedStreamStats(columns=["x", "y"])
    t.add((ints, texts), np.column_stack([values, values]))
    u = KeyedStreamStats()
    u.add(texts, values)
    state = _keyed.dumps(t)
    bad = state[:-1]
    fixed = (("fixed", ints, None),)
    objects = (("object", texts.tolist()),)
    cases = [
        ("add ints", lambda: t._add(("int16", "str"), (fixed, objects), (values, values), True), None, (t, ints)),
        (
            "add a length mismatch",
            lambda: t._add(("int16", "str"), (fixed, objects), (values[:2], values), False),
            ValueError,
            (t, ints),
        ),
        (
            "add of other types",
            lambda: t._add(("int8", "str"), (fixed, objects), (values, values), False),
            TypeError,
            (t,),
        ),
        ("find", lambda: t._find(("int16", "str"), (fixed, objects)), None, (t,)),
        ("keys", lambda: t._keys(1), None, (t,)),
        ("key words", lambda: t._keys(0), None, (t,)),
        ("order", lambda: t._order(), None, (t,)),
        ("stats", lambda: t._stats(1), None, (t,)),
        ("merge", lambda: _keyed.KeyTable(1, None)._merge(u), None, (u,)),
        ("merge of other columns", lambda: u._merge(t), ValueError, (u, t)),
        ("dumps", lambda: _keyed.dumps(t), None, (t,)),
        ("loads", lambda: _keyed.loads(state, lambda n, names: _keyed.KeyTable(n, names)), None, (state,)),
        ("loads damaged", lambda: _keyed.loads(bad, _keyed.KeyTable), ValueError, (bad,)),
        ("new and free", lambda: _keyed.KeyTable(3, None), None, ()),
    ]
    try:
        import pyarrow as pa
    except ImportError:
        return cases
    column = _StreamCapsule(
        pa.chunked_array(
            [pa.array(["x", None, "y" * 20]).dictionary_encode(), pa.array(["z", "x"]).dictionary_encode()]
        )
    )
    cases.append(("arrow column", lambda: _keyed.arrow_column(column), None, (column,)))
    # Refused in its second array (offsets that decrease): the first, the
    # schema and the stream are given back all the same.
    decreasing = pa.py_buffer(np.array([0, 3, 1, 4], dtype=np.int32))
    broken = _StreamCapsule(
        pa.chunked_array(
            [pa.array(["x", "y"]), pa.Array.from_buffers(pa.string(), 3, [None, decreasing, pa.py_buffer(b"abcd")])]
        )
    )
    cases.append(("arrow column refused", lambda: _keyed.arrow_column(broken), ValueError, (broken,)))
    cases.append(("arrow check", lambda: _keyed.arrow_check(column), None, (column,)))
    cases.append(("arrow check refused", lambda: _keyed.arrow_check(broken), ValueError, (broken,)))
    return cases


GROUPS = {
    "stream": (stream_cases, CALLS, TRACED_CALLS),
    "grouped": (lambda: grouped_cases(add=False), CALLS, TRACED_CALLS),
    "grouped add": (lambda: grouped_cases(add=True), CALLS, TRACED_CALLS),
    "pickling": (pickling_cases, CALLS, TRACED_CALLS),
    "import": (import_cases, IMPORT_CALLS, IMPORT_CALLS),
    "bridge ingestion": (ingestion_cases, CALLS, TRACED_CALLS),
    "bridge read-outs": (read_out_cases, CALLS, TRACED_CALLS),
    "keyed": (keyed_cases, CALLS, TRACED_CALLS),
}


# --- measuring, in the subprocess ------------------------------------------------


class _Mallinfo2(ctypes.Structure):
    _fields_ = [
        (name, ctypes.c_size_t)
        for name in (
            "arena",
            "ordblks",
            "smblks",
            "hblks",
            "hblkhd",
            "usmblks",
            "fsmblks",
            "uordblks",
            "fordblks",
            "keepcost",
        )
    ]


_libc = ctypes.CDLL(None)
_libc.mallinfo2.restype = _Mallinfo2


def heap_bytes():
    """Bytes in use from the C allocator (the C++ heap goes there too)."""
    info = _libc.mallinfo2()
    return info.uordblks + info.hblkhd


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize()


def repeat(call, exc, n):
    if exc is None:
        for _ in range(n):
            call()
        return
    for _ in range(n):
        try:
            call()
        except exc:
            pass
        else:
            raise AssertionError("no exception")


def check_once(name, call, exc):
    try:
        call()
    except Exception as e:  # noqa: BLE001 - the class is what is checked
        if exc is None or type(e) is not exc:
            raise AssertionError(f"{name}: raised {type(e).__name__}: {e}") from e
    else:
        if exc is not None:
            raise AssertionError(f"{name}: raised nothing, expected {exc.__name__}")


def growth(window, sizes, n):
    """Per measure in sizes, the smaller growth over two windows of n calls."""
    window(n // 10)
    grown = []
    for _ in range(2):
        gc.collect()
        before = [size() for size in sizes]
        window(n)
        gc.collect()
        grown.append([size() - b for size, b in zip(sizes, before)])
    return [min(pair) for pair in zip(*grown)]


def measure(name, call, exc, keep, calls, traced_calls):
    check_once(name, call, exc)
    refs = [sys.getrefcount(o) for o in keep]
    heap_growth, rss_growth = growth(lambda n: repeat(call, exc, n), (heap_bytes, rss_bytes), calls)
    refs_after = [sys.getrefcount(o) for o in keep]
    tracemalloc.start()
    try:
        (traced_growth,) = growth(
            lambda n: repeat(call, exc, n), (lambda: tracemalloc.get_traced_memory()[0],), traced_calls
        )
    finally:
        tracemalloc.stop()
    return {
        "case": name,
        "calls": 2 * (calls + traced_calls) + (calls + traced_calls) // 10 + 1,
        "heap_window": calls,
        "traced_window": traced_calls,
        "heap_growth": heap_growth,
        "rss_growth": rss_growth,
        "traced_growth": traced_growth,
        "refs_before": refs,
        "refs_after": refs_after,
    }


def run_group(group):
    # A table of 2**31 - 1 records must be refused by the allocator here,
    # whatever this machine could supply.
    limit = 16 * 1024**3
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    make, calls, traced_calls = GROUPS[group]
    for name, call, exc, keep in make():
        print(json.dumps(measure(name, call, exc, keep, calls, traced_calls)), flush=True)


def check_no_growth(row):
    """Asserts that a measured case left the arguments' reference counts as
    they were and grew no heap and no resident set beyond the margins."""
    assert row["refs_after"] == row["refs_before"], "reference counts of the arguments changed"
    assert row["traced_growth"] < TRACED_MARGIN, f"interpreter heap grew by {row['traced_growth']} bytes"
    assert row["heap_growth"] < HEAP_MARGIN, f"C heap grew by {row['heap_growth']} bytes"
    assert row["rss_growth"] < RSS_MARGIN, f"resident set grew by {row['rss_growth']} bytes"


if __name__ == "__main__":
    run_group(sys.argv[1])
