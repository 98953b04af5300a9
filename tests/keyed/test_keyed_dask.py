"""merovant.dask.keyed_stats: one table per partition merged by the fixed
tree, the same bits on every scheduler as the tree of the local tables."""

import warnings

import numpy as np
import pytest

da = pytest.importorskip("dask.array")
pd = pytest.importorskip("pandas")

import merovant  # noqa: E402
import merovant.dask as mdask  # noqa: E402
from merovant import KeyedStreamStats  # noqa: E402

pytestmark = pytest.mark.slow

N = 20_000
PARTS = 11


@pytest.fixture(scope="module")
def frame():
    rng = np.random.default_rng(8)
    cities = np.array(["oslo", "rome", "lima", "kyiv", "baku"], dtype=object)
    values = rng.normal(0, 3, N)
    values[::97] = np.nan
    return pd.DataFrame(
        {
            "city": cities[rng.integers(0, 5, N)],
            "year": rng.integers(2000, 2030, N),
            "v": values,
            "w": rng.integers(0, 9, N).astype(np.int16),
        }
    )


@pytest.fixture(scope="module")
def dd():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)
        import dask.dataframe as dd
    return dd


def _local(pieces, by, on, skipna):
    parts = []
    for p in pieces:
        t = KeyedStreamStats(on if isinstance(on, list) else 1)
        keys = tuple(p[c] for c in by) if isinstance(by, list) else p[by]
        t.add(keys, p if isinstance(on, list) else p[on], skipna=skipna)
        parts.append(t)
    return mdask.merge_tree(parts)


@pytest.fixture(scope="module")
def cluster():
    distributed = pytest.importorskip("distributed")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with distributed.LocalCluster(
            n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1", dashboard_address=None
        ) as c:
            with distributed.Client(c, set_as_default=False) as client:
                yield client


@pytest.mark.parametrize("scheduler", ["synchronous", "threads", "processes", "distributed"])
def test_every_scheduler_gives_the_local_bits(frame, dd, scheduler, request):
    ddf = dd.from_pandas(frame, npartitions=PARTS, sort=False)
    pieces = [ddf.get_partition(i).compute() for i in range(ddf.npartitions)]
    kw = {"scheduler": request.getfixturevalue("cluster") if scheduler == "distributed" else scheduler}
    for by, on, skipna in (("city", "v", True), (["city", "year"], ["v", "w"], False)):
        got = mdask.keyed_stats(ddf, by, on, skipna=skipna, **kw)
        assert type(got) is KeyedStreamStats
        assert merovant.dumps(got) == merovant.dumps(_local(pieces, by, on, skipna))
    assert got.columns == ("v", "w") and len(got) == len(frame.groupby(["city", "year"]))


def test_dask_array_pair():
    rng = np.random.default_rng(1)
    keys = rng.integers(0, 50, 5000)
    values = rng.normal(size=5000)
    got = mdask.keyed_stats(da.from_array(keys, chunks=700), da.from_array(values, chunks=1000), scheduler="threads")
    parts = []
    for lo in range(0, 5000, 700):
        t = KeyedStreamStats()
        t.add(keys[lo : lo + 700], values[lo : lo + 700])
        parts.append(t)
    assert merovant.dumps(got) == merovant.dumps(mdask.merge_tree(parts))


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda ddf: mdask.keyed_stats(ddf, "nope", "v"), ValueError, "no column 'nope'"),
        (lambda ddf: mdask.keyed_stats(ddf, "city"), TypeError, "needs on="),
        (lambda ddf: mdask.keyed_stats(ddf, [], "v"), TypeError, "non-empty list"),
        (lambda ddf: mdask.keyed_stats(np.ones(3), "a", "b"), TypeError, "Dask DataFrame"),
        (lambda ddf: mdask.keyed_stats(da.ones(3), np.ones(3)), TypeError, "two Dask arrays"),
    ],
)
def test_refusals_come_before_any_computation(frame, dd, call, error, message):
    with pytest.raises(error, match=message):
        call(dd.from_pandas(frame, npartitions=2))
