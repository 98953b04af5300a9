"""What every accumulator kind promises, one table for all of them: copies,
reset, ==, + and sum(parts), pickling that keeps a subclass's attributes,
dumps/loads, ddof, merge refusing another kind, and the Dask reductions on
the synchronous and the process scheduler giving the bits of the local merge
tree. A kind added later joins by one entry in KINDS."""

import copy
import pickle
import re
import warnings
from dataclasses import dataclass
from typing import Any, Callable

import numpy as np
import pytest

import merovant
from merovant import (
    DistinctSketch,
    ExactGroupedStreamStats,
    ExactStreamStats,
    GroupedQuantileSketch,
    GroupedDistinctSketch,
    GroupedStreamStats,
    KeyedStreamStats,
    QuantileSketch,
    StreamStats,
)

N = 3_000
CHUNK = 250  # 12 blocks: a merge tree of two levels
GROUPS = 5

_rng = np.random.default_rng(28)
VALUES = _rng.normal(40.0, 9.0, N)
VALUES[::113] = np.nan
# The values whose bits a state must keep: both zeros, both infinities, the
# smallest subnormal, the largest doubles.
VALUES[200:207] = [-0.0, 0.0, np.inf, -np.inf, 5e-324, 1.7976931348623157e308, -1.7976931348623157e308]
IDS = _rng.integers(0, GROUPS, N).astype(np.int16)
KEYS = np.array(["oslo", "rome", "lima", "kyiv", "baku", "quito"], dtype=object)[_rng.integers(0, 6, N)]


@dataclass(frozen=True)
class Kind:
    cls: type
    args: tuple  # what makes an empty one
    feed: Callable[[Any, slice], None]  # rows of the data above into an accumulator
    read: Callable[..., dict]  # the statistics, given the read-out's keywords (ddof=)
    dask: Callable[..., Any]  # the Dask reduction of the rows, given the collections and compute's kwargs
    other_shape: tuple | None  # args of the same kind that another shape makes, merge refuses
    order_free: bool = False
    keywords: tuple = ()  # (name, value) pairs that make an empty one, with args
    ddof: bool = True  # whether its read-out takes ddof= (the moments' kinds)

    def make(self):
        return self.cls(*self.args, **dict(self.keywords))

    def fed(self, rows=slice(None)):
        acc = self.make()
        self.feed(acc, rows)
        return acc


KINDS = {
    "stream": Kind(
        StreamStats,
        (),
        lambda acc, rows: acc.add_values(VALUES[rows]),
        lambda acc, **kw: acc.result(**kw),
        lambda arrays, **kw: pytest.importorskip("merovant.dask").stream_stats(arrays["values"], **kw),
        None,
    ),
    "grouped": Kind(
        GroupedStreamStats,
        (GROUPS,),
        lambda acc, rows: acc.add(IDS[rows], VALUES[rows]),
        lambda acc, **kw: acc.to_numpy(**kw),
        lambda arrays, **kw: pytest.importorskip("merovant.dask").grouped_stats(
            arrays["ids"], arrays["values"], GROUPS, **kw
        ),
        (GROUPS + 1,),
    ),
    "keyed": Kind(
        KeyedStreamStats,
        (),
        lambda acc, rows: acc.add(KEYS[rows], VALUES[rows]),
        lambda acc, **kw: {k: v for k, v in acc.to_numpy(**kw).items() if k != "keys"},
        lambda arrays, **kw: pytest.importorskip("merovant.dask").keyed_stats(arrays["keys"], arrays["values"], **kw),
        (["a", "b"],),
    ),
    "keyed, named keys": Kind(
        KeyedStreamStats,
        (),
        lambda acc, rows: acc.add(KEYS[rows], VALUES[rows]),
        lambda acc, **kw: {k: v for k, v in acc.to_numpy(**kw).items() if k != "keys"},
        # Named by the frame's key column, as the local tables are by names=.
        lambda arrays, **kw: pytest.importorskip("merovant.dask").keyed_stats(arrays["frame"], "city", "v", **kw),
        (["a", "b"],),
        keywords=(("names", ("city",)),),
    ),
    "exact": Kind(
        ExactStreamStats,
        (),
        lambda acc, rows: acc.add_values(VALUES[rows]),
        lambda acc, **kw: acc.result(**kw),
        lambda arrays, **kw: pytest.importorskip("merovant.dask").exact_stream_stats(arrays["values"], **kw),
        None,
        order_free=True,
    ),
    "exact grouped": Kind(
        ExactGroupedStreamStats,
        (GROUPS,),
        lambda acc, rows: acc.add(IDS[rows], VALUES[rows]),
        lambda acc, **kw: acc.to_numpy(**kw),
        lambda arrays, **kw: pytest.importorskip("merovant.dask").exact_grouped_stats(
            arrays["ids"], arrays["values"], GROUPS, **kw
        ),
        (GROUPS + 1,),
        order_free=True,
    ),
    "quantiles": Kind(
        QuantileSketch,
        (),
        lambda acc, rows: acc.add_values(VALUES[rows]),
        lambda acc: {"q": acc.quantiles([0, 0.5, 1]), "count": acc.count},
        lambda arrays, **kw: pytest.importorskip("merovant.dask").quantile_sketch(arrays["values"], **kw),
        (0.02,),
        order_free=True,
        ddof=False,
    ),
    "grouped quantiles": Kind(
        GroupedQuantileSketch,
        (GROUPS,),
        lambda acc, rows: acc.add(IDS[rows], VALUES[rows]),
        lambda acc: {"q": acc.quantiles([0, 0.5, 1]), **acc.summary()},
        lambda arrays, **kw: pytest.importorskip("merovant.dask").grouped_quantile_sketch(
            arrays["ids"], arrays["values"], GROUPS, **kw
        ),
        (GROUPS + 1,),
        order_free=True,
        ddof=False,
    ),
    "distinct": Kind(
        DistinctSketch,
        (),
        lambda acc, rows: acc.add_values(VALUES[rows]),
        lambda acc: acc.result(),
        lambda arrays, **kw: pytest.importorskip("merovant.dask").distinct_sketch(arrays["values"], **kw),
        (13,),
        order_free=True,
        ddof=False,
    ),
    "distinct grouped": Kind(
        GroupedDistinctSketch,
        (GROUPS,),
        lambda acc, rows: acc.add(IDS[rows], VALUES[rows]),
        lambda acc: acc.to_numpy(),
        lambda arrays, **kw: pytest.importorskip("merovant.dask").grouped_distinct_sketch(
            arrays["ids"], arrays["values"], GROUPS, **kw
        ),
        (GROUPS + 1,),
        order_free=True,
        ddof=False,
    ),
}


# Subclasses, at module level so that pickle finds them by name.
class TaggedStream(StreamStats):
    pass


class TaggedGrouped(GroupedStreamStats):
    pass


class TaggedKeyed(KeyedStreamStats):
    pass


class TaggedExact(ExactStreamStats):
    pass


class TaggedExactGrouped(ExactGroupedStreamStats):
    pass


class TaggedQuantiles(QuantileSketch):
    pass


class TaggedGroupedQuantiles(GroupedQuantileSketch):
    pass


class TaggedDistinct(DistinctSketch):
    pass


class TaggedDistinctGrouped(GroupedDistinctSketch):
    pass


class SlottedStream(StreamStats):
    __slots__ = ("tag",)


class SlottedGrouped(GroupedStreamStats):
    __slots__ = ("tag",)


class SlottedKeyed(KeyedStreamStats):
    __slots__ = ("tag",)


class SlottedExact(ExactStreamStats):
    __slots__ = ("tag",)


class SlottedExactGrouped(ExactGroupedStreamStats):
    __slots__ = ("tag",)


class SlottedQuantiles(QuantileSketch):
    __slots__ = ("tag",)


class SlottedGroupedQuantiles(GroupedQuantileSketch):
    __slots__ = ("tag",)


class SlottedDistinct(DistinctSketch):
    __slots__ = ("tag",)


class SlottedDistinctGrouped(GroupedDistinctSketch):
    __slots__ = ("tag",)


# An attribute in an instance dictionary, and one in a slot.
SUBCLASSES = {
    StreamStats: (TaggedStream, SlottedStream),
    GroupedStreamStats: (TaggedGrouped, SlottedGrouped),
    KeyedStreamStats: (TaggedKeyed, SlottedKeyed),
    ExactStreamStats: (TaggedExact, SlottedExact),
    ExactGroupedStreamStats: (TaggedExactGrouped, SlottedExactGrouped),
    QuantileSketch: (TaggedQuantiles, SlottedQuantiles),
    GroupedQuantileSketch: (TaggedGroupedQuantiles, SlottedGroupedQuantiles),
    DistinctSketch: (TaggedDistinct, SlottedDistinct),
    GroupedDistinctSketch: (TaggedDistinctGrouped, SlottedDistinctGrouped),
}

COPIES = {
    **{
        f"pickle-{p}": (lambda p: lambda obj: pickle.loads(pickle.dumps(obj, p)))(p)
        for p in range(pickle.HIGHEST_PROTOCOL + 1)
    },
    "copy()": lambda obj: obj.copy(),
    "copy.copy": copy.copy,
    "copy.deepcopy": copy.deepcopy,
}


@pytest.fixture(params=list(KINDS), ids=list(KINDS))
def kind(request):
    return KINDS[request.param]


def state(acc):
    return merovant.dumps(acc)


def parts_of(kind, n=3):
    bounds = np.linspace(0, N, n + 1).astype(int)
    return [kind.fed(slice(lo, hi)) for lo, hi in zip(bounds[:-1], bounds[1:])]


@pytest.mark.parametrize("how", COPIES)
def test_copies_are_exact_independent_and_of_the_same_type(kind, how):
    a = kind.fed(slice(0, 1000))
    before = state(a)
    b = COPIES[how](a)
    assert type(b) is type(a) and b is not a
    assert b == a and state(b) == before
    kind.feed(b, slice(1000, 1100))  # a copy goes on as the original would
    assert b != a and state(a) == before
    kind.feed(a, slice(1000, 1100))
    assert state(b) == state(a)


def test_reset_empties_in_place_and_keeps_the_shape(kind):
    a, b = kind.fed(), kind.fed()
    a.reset()
    assert a == kind.make() and state(a) == state(kind.make())
    assert b == kind.fed()  # only the one reset
    kind.feed(a, slice(0, 500))
    assert a == kind.fed(slice(0, 500))


def test_plus_and_sum_are_merges_in_order(kind):
    parts = parts_of(kind)
    before = [state(p) for p in parts]
    by_hand = kind.make()
    for p in parts:
        by_hand.merge(p)
    for total in (parts[0] + parts[1] + parts[2], sum(parts), sum(parts, kind.make())):
        assert type(total) is kind.cls
        assert state(total) == state(by_hand)
    assert [state(p) for p in parts] == before  # the parts are only read
    if kind.order_free:
        assert state(sum(reversed(parts))) == state(kind.fed())


def test_equality_is_the_exact_state(kind):
    a, b = kind.fed(slice(0, 700)), kind.fed(slice(0, 700))
    assert a == b and not a != b
    kind.feed(b, slice(700, 701))
    assert a != b
    for other in (None, 0, "x", *(k.make() for k in KINDS.values() if k.cls is not kind.cls)):
        assert (a == other) is False
    with pytest.raises(TypeError, match="unhashable"):
        hash(a)


@pytest.mark.parametrize("how", ["pickle-2", f"pickle-{pickle.HIGHEST_PROTOCOL}", "copy()", "copy.deepcopy"])
@pytest.mark.parametrize("where", ["dict", "slot"])
def test_a_subclass_keeps_its_type_and_attributes(kind, where, how):
    sub = SUBCLASSES[kind.cls][where == "slot"](*kind.args, **dict(kind.keywords))
    kind.feed(sub, slice(0, 900))
    sub.tag = {"source": "contract", "n": [1, 2]}
    back = COPIES[how](sub)
    assert type(back) is type(sub)
    assert back.tag == sub.tag and state(back) == state(sub)
    assert (back.tag is sub.tag) == (how == "copy()")  # a copy is shallow, a deep copy deep


def test_dumps_and_loads_give_the_same_records(kind):
    for acc in (kind.make(), kind.fed()):
        data = merovant.dumps(acc)
        back = merovant.loads(data)
        assert type(back) is kind.cls
        assert back == acc and merovant.dumps(back) == data


def _same(x, y):
    """Values equal to the bit (NaN equal to NaN), None to None."""
    if x is None or y is None:
        return x is y
    x, y = np.asarray(x), np.asarray(y)
    return x.dtype == y.dtype and x.shape == y.shape and x.tobytes() == y.tobytes()


@pytest.mark.parametrize("kind", [k for k in KINDS.values() if k.ddof], ids=[n for n, k in KINDS.items() if k.ddof])
def test_ddof(kind):
    acc = kind.fed(slice(1, 113))  # no NaN among these rows
    zero, one = kind.read(acc, ddof=0), kind.read(acc, ddof=1)
    assert all(_same(zero[k], v) for k, v in kind.read(acc).items())  # the default divisor
    for name in ("count", "sum", "mean", "min", "max"):
        assert _same(zero[name], one[name])
    counts = np.asarray(zero["count"], dtype=float)
    var0, var1 = np.asarray(zero["var"], dtype=float), np.asarray(one["var"], dtype=float)
    assert np.allclose(var1, var0 * counts / (counts - 1), rtol=1e-12, equal_nan=True)
    assert np.allclose(np.asarray(one["std"], dtype=float) ** 2, var1, rtol=1e-12, equal_nan=True)
    small = kind.fed(slice(1, 3))  # two values per record at most: ddof 2 leaves no divisor
    spread = kind.read(small, ddof=2)
    assert np.isnan(np.asarray(spread["var"], dtype=float)).all()
    with pytest.raises(ValueError, match="^ddof must be 0 or more, got -1$"):
        kind.read(acc, ddof=-1)
    with pytest.raises(TypeError, match="^ddof must be an int, not float$"):
        kind.read(acc, ddof=1.0)


def test_merge_refuses_another_kind_clearly(kind):
    acc = kind.fed(slice(0, 100))
    before = state(acc)
    others = [None, 3, [1.0], *(k.make() for k in KINDS.values() if k.cls is not kind.cls)]
    for other in others:
        name = re.escape(type(other).__name__)
        with pytest.raises(TypeError, match=rf"^cannot merge an? {name} into an? {kind.cls.__name__}: merge\(\) takes"):
            acc.merge(other)
        with pytest.raises(TypeError):
            acc + other
    if kind.other_shape is not None:
        with pytest.raises(ValueError, match="cannot merge"):
            acc.merge(kind.cls(*kind.other_shape))
        with pytest.raises(ValueError, match="cannot merge"):
            acc + kind.cls(*kind.other_shape)
    assert state(acc) == before


@pytest.mark.parametrize("kind", [KINDS["grouped"], KINDS["exact grouped"]], ids=["grouped", "exact grouped"])
def test_grouped_kinds_read_out_into_pandas_alike(kind):
    pytest.importorskip("pandas")
    acc = kind.fed()
    frame = acc.to_pandas(ddof=1, labels=list("abcde"))
    assert list(frame.index) == list("abcde") and frame.index.name == "group"
    assert list(frame.columns) == ["count", "sum", "mean", "min", "max", "var", "std"]
    assert frame["var"].to_numpy().tobytes() == acc.to_numpy(ddof=1)["var"].tobytes()
    assert acc.to_pandas().index.name == "group" and len(acc.to_pandas()) == GROUPS
    with pytest.raises(ValueError, match="^labels must name every group: 2 labels for 5 groups$"):
        acc.to_pandas(labels=["a", "b"])


def test_repr_names_the_type(kind):
    for acc in (kind.make(), kind.fed(), SUBCLASSES[kind.cls][0](*kind.args, **dict(kind.keywords))):
        assert re.fullmatch(rf"<{type(acc).__name__} [^<>]+>", repr(acc))


@pytest.fixture(scope="module")
def arrays():
    da = pytest.importorskip("dask.array")
    pd = pytest.importorskip("pandas")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)
        import dask.dataframe as dd
    frame = dd.from_pandas(pd.DataFrame({"city": KEYS, "v": VALUES}), chunksize=CHUNK, sort=False)
    assert frame.npartitions == N // CHUNK
    return {
        "values": da.from_array(VALUES, chunks=CHUNK),
        "ids": da.from_array(IDS, chunks=CHUNK),
        "keys": da.from_array(KEYS, chunks=CHUNK),
        "frame": frame,
    }


@pytest.mark.parametrize("scheduler", ["synchronous", pytest.param("processes", marks=pytest.mark.slow)])
def test_dask_gives_the_bits_of_the_local_merge_tree(kind, arrays, scheduler):
    mdask = pytest.importorskip("merovant.dask")
    got = kind.dask(arrays, scheduler=scheduler)
    local = [kind.fed(slice(lo, lo + CHUNK)) for lo in range(0, N, CHUNK)]
    assert type(got) is kind.cls
    assert state(got) == state(mdask.merge_tree(local))
    if kind.order_free:
        assert state(got) == state(kind.fed())


def test_dask_reads_persisted_collections_by_their_keys(kind, arrays):
    # A persisted collection's keys hold computed blocks: the reduction names those keys.
    mdask = pytest.importorskip("merovant.dask")
    persisted = {name: a.persist(scheduler="synchronous") for name, a in arrays.items()}
    assert state(kind.dask(persisted, scheduler="synchronous")) == state(kind.dask(arrays, scheduler="synchronous"))
    assert state(mdask.merge_tree([kind.fed()])) == state(kind.fed())
