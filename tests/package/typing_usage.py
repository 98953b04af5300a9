"""Typical uses of merovant, checked with mypy --strict by test_typing.py and
also run as a script there, so that every line is true at run time too.

assert_type pins what the stubs promise. The misuses at the bottom carry
``# type: ignore[code]``; mypy runs with --warn-unused-ignores, so a stub
that lets one of them through fails the check.
"""

from __future__ import annotations

import array
import math
from collections.abc import Iterable, Iterator
from typing import TYPE_CHECKING, assert_type

import pickle
from collections.abc import Callable

import dask.array
import numpy as np
import numpy.typing as npt

import merovant
import merovant.dask
from merovant import (
    CyGroupedStreamStats,
    CyStreamStats,
    DistinctSketch,
    GroupedDistinctSketch,
    ExactGroupedStreamStats,
    ExactStreamStats,
    GroupedQuantileSketch,
    GroupedStreamStats,
    KeyedStreamStats,
    QuantileSketch,
    SavedState,
    StreamStats,
)

if TYPE_CHECKING:
    # The result dictionaries' types exist for type checkers only.
    # Named in strings only (assert_type), so linters see no use.
    from merovant._kinds.stream import StatsNumpy  # noqa: F401
    from merovant._vorizi import StatsArrays, StatsResult  # noqa: F401


def floats(n: int) -> Iterator[float]:
    for i in range(n):
        yield i / 2


def summarise(chunks: list[npt.NDArray[np.float64]]) -> StatsResult:
    """Per-chunk accumulators, merged: the pattern for threads and chunks."""
    total = StreamStats()
    for chunk in chunks:
        part = CyStreamStats()
        part.add_values(chunk)
        total.merge(part)
    return total.result()


class Tracked(CyStreamStats):
    """A Python subclass is still accepted by merge."""

    batches: int = 0

    def add_batch(self, values: Iterable[float]) -> None:
        self.batches += 1
        self.add_values(values)


def main() -> None:
    assert_type(merovant.__version__, str)

    s = CyStreamStats()
    assert_type(s.add_values(np.array([1.0, 2.0, 3.0])), None)
    s.add_values(memoryview(array.array("d", [4.0])))
    s.add_values(array.array("d", [5.0]))
    s.add_values([6, 7.5, "8"])
    s.add_values((9.0,))
    s.add_values(floats(3))
    s.add_values(np.arange(3.0)[::-1])
    s.add_values(values=None)
    CyStreamStats("ignored", key="ignored").merge(other=s)

    r = s.result()
    assert_type(r, "StatsResult")
    assert_type(r["count"], int)
    assert_type(r["sum"], float)
    assert_type(r["mean"], float | None)
    assert_type(r["var"], float | None)
    mean = r["mean"]
    if mean is not None:
        assert_type(mean, float)
        assert math.isfinite(mean + 1.0)
    assert CyStreamStats().result()["mean"] is None

    whole = summarise([np.ones(4), np.zeros(4)])
    assert whole["count"] == 8 and whole["mean"] == 0.5

    t = Tracked()
    t.add_batch([1.0])
    s.merge(t)
    assert t.batches == 1

    g = CyGroupedStreamStats(3)
    g.add(np.array([0, 1, 0], dtype=np.int32), np.array([1.0, 2.0, 3.0]))
    g.add(np.array([2, 2], dtype=np.int64), [4.0, 5.0])
    g.add([0, 1.9, "2"], (1, 2, 3))
    g.add(group_ids=None, values=None)
    g.merge(GroupedStreamStats(n_groups=3.5))

    per_group = g.to_dict()
    assert_type(per_group, "dict[int, StatsResult]")
    assert_type(per_group[0]["max"], float | None)

    arrays = g.result_arrays()
    assert_type(arrays, "StatsArrays")
    assert_type(arrays["count"], list[int])
    assert_type(arrays["mean"], list[float])
    means: npt.NDArray[np.float64] = np.asarray(arrays["mean"])
    assert means.shape == (3,)
    assert math.isnan(CyGroupedStreamStats(1).result_arrays()["var"][0])


# dask.array's constructors carry no types: give the one used here its type.
from_array: Callable[..., dask.array.core.Array] = getattr(dask.array, "from_array")


def friendly() -> None:
    s = StreamStats()
    assert_type(s.add_values(np.arange(4, dtype=np.int8), skipna=True), None)
    frozen = np.ones(3, dtype=np.float32)
    frozen.flags.writeable = False
    s.add_values(frozen)
    s.add_values([1.0, float("nan")], skipna=False)
    s.merge(CyStreamStats())
    CyStreamStats().merge(s)
    assert_type(s.result(), "StatsResult")

    g = GroupedStreamStats(3)
    g.add(np.array([0, 2], dtype=np.uint8), np.array([1.0, 2.0], dtype=np.float16), skipna=True)
    g.add([1], [5])
    assert_type(g.n_groups, int)
    arrays = g.to_numpy()
    assert_type(arrays, "StatsNumpy")
    assert_type(arrays["count"], npt.NDArray[np.int64])
    assert_type(arrays["std"], npt.NDArray[np.float64])
    assert int(arrays["count"].sum()) == 3
    assert g.to_pandas()["count"].tolist() == [1, 1, 1]

    data = merovant.dumps(g)
    assert_type(data, bytes)
    back = merovant.loads(data)
    assert_type(
        back,
        StreamStats
        | GroupedStreamStats
        | KeyedStreamStats
        | ExactStreamStats
        | ExactGroupedStreamStats
        | QuantileSketch
        | GroupedQuantileSketch
        | DistinctSketch
        | GroupedDistinctSketch
        | SavedState,
    )
    assert_type(merovant.dumps(ExactStreamStats()), bytes)
    assert isinstance(back, GroupedStreamStats) and back.n_groups == 3
    ks = KeyedStreamStats(columns=["a", "b"])
    ks.add((np.array(["x", "y"]), np.array([1, 2])), np.ones((2, 2)), skipna=True)
    assert_type(ks.names, tuple[str, ...])
    assert_type(KeyedStreamStats(names=("city", "year")).names, tuple[str, ...])
    saved = SavedState(("a", "b"), ("key",), None, ks)
    assert_type(saved.keyed, KeyedStreamStats | None)
    assert_type(saved.streams, dict[str, StreamStats] | None)
    assert_type(len(ks), int)
    table = ks.to_numpy(sort=True)
    assert_type(table["count"], npt.NDArray[np.int64])
    assert table["count"].shape == (2, 2) and ("x", 1) in ks
    assert isinstance(merovant.loads(merovant.dumps(ks)), KeyedStreamStats)
    twin = pickle.loads(pickle.dumps(s))
    assert isinstance(twin, StreamStats)

    # Read-outs with another divisor; the accumulator as a value.
    assert_type(s.result(ddof=1)["var"], float | None)
    assert_type(g.to_numpy(ddof=1)["var"], npt.NDArray[np.float64])
    assert g.to_pandas(ddof=1, labels=["a", "b", "c"]).index.tolist() == ["a", "b", "c"]
    assert_type(s + s, StreamStats)
    assert_type(sum([s, s], StreamStats()), StreamStats)
    assert_type(g.copy(), GroupedStreamStats)
    assert s.copy() == s and (g + g) != g
    g.reset()
    assert int(g.to_numpy()["count"].sum()) == 0

    x = from_array(np.arange(10.0), chunks=4)
    total = merovant.dask.stream_stats(x, skipna=True, scheduler="synchronous")
    assert_type(total, StreamStats)
    ids = from_array(np.arange(10) % 3, chunks=4)
    per_group = merovant.dask.grouped_stats(ids, x, 3, scheduler="synchronous")
    assert_type(per_group, GroupedStreamStats)
    assert_type(merovant.dask.merge_tree([total, s]), StreamStats)
    assert_type(merovant.dask.merge_tree([per_group]), GroupedStreamStats)

    # Distinct counts: one stream, and per group.
    d = DistinctSketch(precision=10)
    d.add_values(["a", "b"], skipna=True)
    assert_type(d.estimate(), float)
    assert_type(d.result()["distinct"], int)
    assert_type(d + d, DistinctSketch)
    per = GroupedDistinctSketch(3)
    per.add([0, 2], np.array([1.5, 2.5]))
    assert_type(per.estimates(), npt.NDArray[np.float64])
    assert_type(per.to_numpy()["exact"], npt.NDArray[np.bool_])
    assert_type(merovant.dask.distinct_sketch(x, scheduler="synchronous"), DistinctSketch)
    assert isinstance(merovant.loads(merovant.dumps(per)), GroupedDistinctSketch)


def _misuse() -> None:
    """Never run: each line is an error the stubs must report."""
    s = CyStreamStats()
    g = CyGroupedStreamStats(2)
    s.merge(g)  # type: ignore[arg-type]
    g.merge(s)  # type: ignore[arg-type]
    s.add_values(3.0)  # type: ignore[arg-type]
    s.add_values([object()])  # type: ignore[list-item]
    s.result(1)  # type: ignore[call-arg]
    CyGroupedStreamStats()  # type: ignore[call-arg]
    CyGroupedStreamStats("3")  # type: ignore[arg-type]
    g.add([0, 1])  # type: ignore[call-arg]
    r = s.result()
    r["mean"] + 1.0  # type: ignore[operator]
    r["median"]  # type: ignore[typeddict-item]
    g.to_dict()["0"]  # type: ignore[index]
    g.result_arrays()["count"].append(None)  # type: ignore[arg-type]
    f = StreamStats()
    fg = GroupedStreamStats(2)
    f.add_values([1.0], True)  # type: ignore[call-arg]
    fg.add([0], [1.0], skipna="yes")  # type: ignore[arg-type]
    fg.n_groups = 3  # type: ignore[misc]
    fg.to_numpy()["median"]  # type: ignore[typeddict-item]
    f.to_numpy()  # type: ignore[attr-defined]
    f.result(ddof="1")  # type: ignore[arg-type]
    f + fg  # type: ignore[operator]
    fg.to_pandas(1)  # type: ignore[call-arg]
    merovant.dumps([1.0])  # type: ignore[arg-type]
    merovant.loads("state")  # type: ignore[arg-type]
    merovant.dask.stream_stats(np.ones(3), True)  # type: ignore[call-arg]
    merovant.dask.grouped_stats(np.ones(3), np.ones(3))  # type: ignore[call-arg]
    KeyedStreamStats(columns=1.5)  # type: ignore[arg-type]
    KeyedStreamStats().to_numpy()["median"]  # type: ignore[typeddict-item]


if __name__ == "__main__":
    main()
    friendly()
    print("typing_usage: ok")
