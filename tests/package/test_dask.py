"""merovant.dask: one accumulator per block, merged by a fixed tree, so that
every scheduler (synchronous, threads, processes, a distributed cluster of
worker processes) gives the same bits as merging the block accumulators
locally in that tree's order."""

import warnings

import numpy as np
import pytest

import merovant
from merovant import GroupedStreamStats, StreamStats
from model import exact_items

# Process pools and a local cluster are started.
pytestmark = pytest.mark.slow

da = pytest.importorskip("dask.array")
dask = pytest.importorskip("dask")
mdask = pytest.importorskip("merovant.dask")

N = 100_003
CHUNK = 2_000  # 51 blocks: a tree of three levels
GROUPS = 37


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(7)
    values = rng.normal(50.0, 10.0, N).astype(np.float32)
    values[::101] = np.nan
    ids = rng.integers(0, GROUPS, N).astype(np.int16)
    return ids, values


def local_parts(ids, values, chunk, skipna=False, grouped=True):
    parts = []
    for lo in range(0, len(values), chunk):
        if grouped:
            part = GroupedStreamStats(GROUPS)
            part.add(ids[lo : lo + chunk], values[lo : lo + chunk], skipna=skipna)
        else:
            part = StreamStats()
            part.add_values(values[lo : lo + chunk], skipna=skipna)
        parts.append(part)
    return parts


def fold(parts):
    total = GroupedStreamStats(GROUPS) if isinstance(parts[0], GroupedStreamStats) else StreamStats()
    for part in parts:
        total.merge(part)
    return total


def test_the_tree_is_groups_of_eight_level_by_level():
    values = np.random.default_rng(8).normal(1e3, 1.0, 2000)
    parts = local_parts(None, values, 100, grouped=False)  # 20 blocks
    by_hand = fold([fold(parts[0:8]), fold(parts[8:16]), fold(parts[16:20])])
    assert mdask.FAN_IN == 8
    assert merovant.dumps(mdask.merge_tree(parts)) == merovant.dumps(by_hand)
    # The tree rounds differently from a left-to-right fold of the blocks.
    assert merovant.dumps(by_hand) != merovant.dumps(fold(parts))
    x = da.from_array(values, chunks=100)
    assert merovant.dumps(mdask.stream_stats(x)) == merovant.dumps(by_hand)


def test_merge_tree_leaves_its_parts_alone():
    part = StreamStats()
    part.add_values([1.0, 2.0])
    before = merovant.dumps(part)
    for parts in ([part], [part, part, part]):
        total = mdask.merge_tree(parts)
        assert total is not part and merovant.dumps(part) == before
    with pytest.raises(ValueError):
        mdask.merge_tree([])


@pytest.fixture(scope="module")
def cluster():
    distributed = pytest.importorskip("distributed")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with distributed.LocalCluster(
            n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1", dashboard_address=None
        ) as c:
            # Not the global default, so that the other tests keep their schedulers.
            with distributed.Client(c, set_as_default=False) as client:
                yield client


SCHEDULERS = ["synchronous", "threads", "processes", "distributed"]


def run(scheduler, request, compute):
    if scheduler == "distributed":
        client = request.getfixturevalue("cluster")
        assert len(client.scheduler_info()["workers"]) == 2
        return compute(scheduler=client)
    return compute(scheduler=scheduler)


@pytest.mark.parametrize("scheduler", SCHEDULERS)
def test_every_scheduler_gives_the_local_bits(data, scheduler, request):
    ids, values = data
    x = da.from_array(values, chunks=CHUNK)
    g = da.from_array(ids, chunks=CHUNK)
    # Values in other chunks are rechunked to those of the ids.
    y = da.from_array(values, chunks=3 * CHUNK)
    for skipna in (False, True):
        s = run(scheduler, request, lambda **kw: mdask.stream_stats(x, skipna=skipna, **kw))
        expected = mdask.merge_tree(local_parts(ids, values, CHUNK, skipna, grouped=False))
        assert type(s) is StreamStats
        assert merovant.dumps(s) == merovant.dumps(expected)
        grouped = run(scheduler, request, lambda **kw: mdask.grouped_stats(g, y, GROUPS, skipna=skipna, **kw))
        expected = mdask.merge_tree(local_parts(ids, values, CHUNK, skipna))
        assert type(grouped) is GroupedStreamStats
        assert merovant.dumps(grouped) == merovant.dumps(expected)
    assert s.result()["count"] == N - len(values[::101])


def test_the_current_client_is_used_by_default(data, cluster):
    ids, values = data
    x = da.from_array(values, chunks=CHUNK)
    expected = mdask.merge_tree(local_parts(ids, values, CHUNK, grouped=False))
    with cluster.as_current():
        assert dask.base.get_scheduler() == cluster.get
        assert merovant.dumps(mdask.stream_stats(x)) == merovant.dumps(expected)


def test_persisted_collections_are_read_by_their_keys(data, cluster, dd):
    # Persisted, the collection's keys hold the computed blocks on the
    # workers; the graph must name those keys, not rebuild the blocks.
    import pandas as pd

    ids, values = data
    x = da.from_array(values, chunks=CHUNK)
    g = da.from_array(ids, chunks=CHUNK)
    xp, gp = cluster.persist(x), cluster.persist(g)
    expected = mdask.merge_tree(local_parts(ids, values, CHUNK, grouped=False))
    assert mdask.stream_stats(xp, scheduler=cluster) == expected
    grouped = mdask.merge_tree(local_parts(ids, values, CHUNK))
    assert mdask.grouped_stats(gp, xp, GROUPS, scheduler=cluster) == grouped
    frame = dd.from_pandas(pd.DataFrame({"g": ids, "v": values}), npartitions=4)
    kept = cluster.persist(frame)
    assert mdask.stream_stats(kept["v"], scheduler=cluster) == mdask.stream_stats(frame["v"], scheduler="threads")
    assert mdask.grouped_stats(kept["g"], kept["v"], GROUPS, scheduler=cluster) == mdask.grouped_stats(
        frame["g"], frame["v"], GROUPS, scheduler="threads"
    )


@pytest.fixture
def dd():
    pytest.importorskip("pandas")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)
        import dask.dataframe as dd
    return dd


def test_dask_dataframe_columns(data, dd):
    import pandas as pd

    ids, values = data
    frame = pd.DataFrame({"g": ids, "v": values, "label": pd.Categorical(ids % 3)})
    ddf = dd.from_pandas(frame, npartitions=5)
    pieces = [ddf.get_partition(i).compute() for i in range(ddf.npartitions)]

    def per_partition(make):
        return [make(piece) for piece in pieces]

    def stream(part):
        acc = StreamStats()
        acc.add_values(part["v"])
        return acc

    def grouped(part, column="g", n=GROUPS):
        acc = GroupedStreamStats(n)
        acc.add(part[column], part["v"], skipna=True)
        return acc

    s = mdask.stream_stats(ddf["v"], scheduler="threads")
    assert merovant.dumps(s) == merovant.dumps(mdask.merge_tree(per_partition(stream)))
    g = mdask.grouped_stats(ddf["g"], ddf["v"], GROUPS, skipna=True, scheduler="threads")
    assert merovant.dumps(g) == merovant.dumps(mdask.merge_tree(per_partition(grouped)))
    # A categorical column with known categories groups by its codes.
    by_label = mdask.grouped_stats(ddf["label"], ddf["v"], 3, skipna=True, scheduler="threads")
    expected = mdask.merge_tree(per_partition(lambda p: grouped(p, "label", 3)))
    assert merovant.dumps(by_label) == merovant.dumps(expected)
    with pytest.raises(ValueError, match="as_known"):
        mdask.grouped_stats(ddf["label"].cat.as_unknown(), ddf["v"], 3)


def test_datetime_columns_are_refused_when_the_graph_is_built(dd):
    import pandas as pd

    times = dd.from_pandas(pd.Series(pd.date_range("2024", periods=6)), npartitions=2)
    with pytest.raises(ValueError, match=r"^values has dtype datetime64\[ns\]; .*integer ticks"):
        mdask.stream_stats(times)
    with pytest.raises(ValueError, match="group_ids has dtype datetime64"):
        mdask.grouped_stats(times, times, 2)
    with pytest.raises(ValueError, match="timedelta64"):
        mdask.stream_stats(da.zeros(4, dtype="m8[s]", chunks=2))


def test_empty_and_single_block_arrays():
    empty = mdask.stream_stats(da.zeros(0, chunks=5))
    assert type(empty) is StreamStats and empty.result()["count"] == 0
    g = mdask.grouped_stats(da.zeros(0, dtype=np.int8, chunks=5), da.zeros(0, chunks=5), 3)
    assert g.n_groups == 3 and list(g.to_numpy()["count"]) == [0, 0, 0]
    one = mdask.stream_stats(da.from_array(np.array([1.0, 2.0]), chunks=2), scheduler="synchronous")
    assert exact_items(one.result())[0] == ("count", ("int", 2))


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: mdask.stream_stats(da.ones((4, 4), chunks=2)), ValueError, "ndim 2"),
        (lambda: mdask.stream_stats(np.ones(4)), TypeError, "Dask array"),
        (lambda: mdask.stream_stats(da.ones(4, dtype=np.complex128, chunks=2)), ValueError, "complex128"),
        (lambda: mdask.grouped_stats(da.ones(4, chunks=2), da.ones(4, chunks=2), 2), ValueError, "float64"),
        (
            lambda: mdask.grouped_stats(da.zeros(4, dtype=int, chunks=2), da.ones(5, chunks=2), 2),
            ValueError,
            "same length",
        ),
        (lambda: mdask.grouped_stats(da.zeros(4, dtype=int, chunks=2), np.ones(4), 2), TypeError, "both"),
        (
            lambda: mdask.grouped_stats(da.zeros(4, dtype=int, chunks=2), da.ones(4, chunks=2), 0),
            ValueError,
            "n_groups",
        ),
    ],
    ids=["2-D", "numpy", "complex", "float-ids", "lengths", "mixed", "no-groups"],
)
def test_refusals_come_before_any_computation(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_a_bad_id_in_a_block_is_raised_where_compute_is_called():
    ids = da.from_array(np.array([0, 1, 2, 9]), chunks=2)
    with pytest.raises(ValueError, match=r"group id 9 at position 1 is out of range \[0, 3\)") as info:
        mdask.grouped_stats(ids, da.ones(4, chunks=2), 3, scheduler="synchronous")
    assert info.value.__notes__ == ["in block 1 of the Dask collection (positions count from its start)"]
