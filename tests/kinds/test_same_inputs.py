"""The exact kinds take their inputs as the streaming kinds take them: the
same dtypes, strides, read-only arrays, columns of every library, categorical
codes and iterables, and the same messages for what is refused."""

import numpy as np
import pytest

from helpers import REAL_DTYPES, read_only
from merovant import ExactGroupedStreamStats, ExactStreamStats, GroupedStreamStats, StreamStats

pd = pytest.importorskip("pandas")
pl = pytest.importorskip("polars")
pa = pytest.importorskip("pyarrow")

SMALL = [3.0, 0.0, 1.0, 2.0, 1.0]  # exact in every dtype: sums agree between the kinds

VALUES = {
    **{dtype: lambda dtype=dtype: np.array(SMALL).astype(dtype) for dtype in REAL_DTYPES},
    "read-only": lambda: read_only(np.array(SMALL)),
    "strided": lambda: np.repeat(np.array(SMALL), 2)[::2],
    "list": lambda: list(SMALL),
    "generator": lambda: (x for x in SMALL),
    "memoryview": lambda: memoryview(np.array(SMALL, dtype=np.float32)),
    "pandas nullable": lambda: pd.Series([3, None, 1, 2], dtype="Int64"),
    "polars with nulls": lambda: pl.Series([3.0, None, 1.0]),
    "arrow chunks": lambda: pa.chunked_array([[3.0, 0.5], [1.0, None]]),
    "None": lambda: None,
}

REFUSED_VALUES = {
    "text": lambda: "abc",
    "2-D": lambda: np.ones((2, 2)),
    "complex": lambda: np.ones(3, complex),
    "datetime": lambda: np.array(["2024-01-01"], "M8[D]"),
    "big-endian": lambda: np.ones(3, ">f8"),
    "bad item": lambda: [1.0, "a"],
    "None item": lambda: iter([1.0, None]),
    "not iterable": lambda: 5,
    "frame": lambda: pd.DataFrame({"a": [1.0]}),
}


def summary(acc):
    r = acc.result()
    return r["count"], r["sum"], r["min"], r["max"]


@pytest.mark.parametrize("make", VALUES.values(), ids=VALUES.keys())
def test_values_are_taken_alike(make):
    plain, exact = StreamStats(), ExactStreamStats()
    plain.add_values(make())
    exact.add_values(make())
    assert repr(summary(exact)) == repr(summary(plain))  # repr: NaN equal to NaN


def raised(call):
    with pytest.raises(Exception) as info:
        call()
    return type(info.value), str(info.value)


@pytest.mark.parametrize("make", REFUSED_VALUES.values(), ids=REFUSED_VALUES.keys())
def test_values_are_refused_alike(make):
    assert raised(lambda: ExactStreamStats().add_values(make())) == raised(lambda: StreamStats().add_values(make()))


IDS = [2, 0, 1, 1, 0]
PAIRS = {
    "int64": lambda: (np.array(IDS), SMALL),
    **{dtype: lambda dtype=dtype: (np.array(IDS, dtype=dtype), SMALL) for dtype in ("int8", "uint16", "uint64")},
    "read-only": lambda: (read_only(np.array(IDS)), read_only(np.array(SMALL))),
    "iterators": lambda: (iter(IDS), iter(SMALL)),
    "floats as ids": lambda: ([2.0, 0.5, 1.0], [1.0, 2.0, 3.0]),
    "pandas Categorical": lambda: (pd.Categorical(["c", "a", "b", "b", "a"]), SMALL),
    "categorical Series": lambda: (pd.Series(["c", "a", "b"], dtype="category"), [1.0, 2.0, 3.0]),
    "pandas nullable": lambda: (pd.Series(IDS, dtype="Int8"), pd.Series(SMALL)),
    "polars Enum": lambda: (pl.Series(["c", "a", "b"], dtype=pl.Enum(["a", "b", "c"])), [1.0, 2.0, 3.0]),
    "arrow dictionary": lambda: (pa.array(["c", "a", "b"]).dictionary_encode(), [1.0, 2.0, 3.0]),
    "arrow chunks": lambda: (pa.chunked_array([[2, 0], [1]]), pa.chunked_array([[1.0], [2.0, None]])),
}

REFUSED_PAIRS = {
    "out of range": lambda: (np.array([0, 3, 1]), [1.0, 2.0, 3.0]),
    "negative item": lambda: ([0, -1], [1.0, 2.0]),
    "huge uint64": lambda: (np.array([1, 2**63], np.uint64), [1.0, 2.0]),
    "huge item": lambda: ([0, 2**70], [1.0, 2.0]),
    "missing label": lambda: (pd.Categorical(["a", None, "b"]), [1.0, 2.0, 3.0]),
    "missing nullable": lambda: (pd.Series([0, None], dtype="Int64"), [1.0, 2.0]),
    "float dtype": lambda: (np.array([0.0, 1.0]), [1.0, 2.0]),
    "text id": lambda: ([0, "x"], [1.0, 2.0]),
    "None id": lambda: ([0, None], [1.0, 2.0]),
    "lengths": lambda: (np.array([0, 1]), np.array([1.0])),
    "lengths of lists": lambda: ([0, 1, 2], [1.0, 2.0]),
    "2-D ids": lambda: (np.zeros((2, 2), np.int64), [1.0, 2.0]),
    "text values": lambda: ([0, 1], "ab"),
}


def grouped_summary(acc):
    r = acc.to_numpy()
    return [r[name].tolist() for name in ("count", "sum", "min", "max")]


@pytest.mark.parametrize("make", PAIRS.values(), ids=PAIRS.keys())
def test_pairs_are_taken_alike(make):
    plain, exact = GroupedStreamStats(3), ExactGroupedStreamStats(3)
    plain.add(*make())
    exact.add(*make())
    assert repr(grouped_summary(exact)) == repr(grouped_summary(plain))


@pytest.mark.parametrize("make", REFUSED_PAIRS.values(), ids=REFUSED_PAIRS.keys())
def test_pairs_are_refused_alike(make):
    exact = ExactGroupedStreamStats(3)
    assert raised(lambda: exact.add(*make())) == raised(lambda: GroupedStreamStats(3).add(*make()))
    assert exact.to_numpy()["count"].tolist() == [0, 0, 0]  # nothing added before the refusal
