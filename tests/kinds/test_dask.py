"""merovant.dask: one accumulator per block, merged by a fixed tree, so that
every scheduler (synchronous, threads, processes, a distributed cluster of
worker processes) gives the same bits as merging the block accumulators
locally in that tree's order, for every kind: one table of reductions."""

import warnings

import numpy as np
import pytest

import merovant
from merovant import ExactGroupedStreamStats, ExactStreamStats, GroupedStreamStats, KeyedStreamStats, StreamStats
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


def blocks(make, feed, *columns, chunk=CHUNK):
    """The local merge tree of one accumulator per block of `chunk` rows."""
    parts = []
    for lo in range(0, len(columns[0]), chunk):
        part = make()
        feed(part, *(c[lo : lo + chunk] for c in columns))
        parts.append(part)
    return mdask.merge_tree(parts)


def partitions(make, feed, ddf):
    return mdask.merge_tree([feed(make(), ddf.get_partition(i).compute()) for i in range(ddf.npartitions)])


@pytest.fixture(scope="module")
def frame():
    pd = pytest.importorskip("pandas")
    rng = np.random.default_rng(8)
    n = 20_000
    cities = np.array(["oslo", "rome", "lima", "kyiv", "baku"], dtype=object)
    values = rng.normal(0, 3, n)
    values[::97] = np.nan
    return pd.DataFrame(
        {
            "city": cities[rng.integers(0, 5, n)],
            "year": rng.integers(2000, 2030, n),
            "v": values,
            "w": rng.integers(0, 9, n).astype(np.int16),
        }
    )


def fed(acc, method, *args, **kwargs):
    getattr(acc, method)(*args, **kwargs)
    return acc


# name: (the reduction given compute's keywords, the local merge tree, the type), from the data.
def reductions(data, frame, dd):
    ids, values = data
    x, g = da.from_array(values, chunks=CHUNK), da.from_array(ids, chunks=CHUNK)
    y = da.from_array(values, chunks=3 * CHUNK)  # other chunks: rechunked to those of the ids
    ddf = dd.from_pandas(frame, npartitions=11, sort=False)
    rng = np.random.default_rng(1)
    keys, keyed_values = rng.integers(0, 50, 5000), rng.normal(size=5000)
    table = {}
    for skipna in (False, True):
        table[f"stream skipna={skipna}"] = (
            lambda kw, skipna=skipna: mdask.stream_stats(x, skipna=skipna, **kw),
            lambda skipna=skipna: blocks(StreamStats, lambda a, v: a.add_values(v, skipna=skipna), values),
            StreamStats,
        )
        table[f"grouped skipna={skipna}"] = (
            lambda kw, skipna=skipna: mdask.grouped_stats(g, y, GROUPS, skipna=skipna, **kw),
            lambda skipna=skipna: blocks(
                lambda: GroupedStreamStats(GROUPS), lambda a, i, v: a.add(i, v, skipna=skipna), ids, values
            ),
            GroupedStreamStats,
        )
    table["keyed by one column"] = (
        lambda kw: mdask.keyed_stats(ddf, "city", "v", skipna=True, **kw),
        lambda: partitions(KeyedStreamStats, lambda a, p: fed(a, "add", p["city"], p["v"], skipna=True), ddf),
        KeyedStreamStats,
    )
    table["keyed composite, two value columns"] = (
        lambda kw: mdask.keyed_stats(ddf, ["city", "year"], ["v", "w"], **kw),
        lambda: partitions(
            lambda: KeyedStreamStats(["v", "w"]), lambda a, p: fed(a, "add", (p["city"], p["year"]), p), ddf
        ),
        KeyedStreamStats,
    )
    table["keyed array pair"] = (
        lambda kw: mdask.keyed_stats(da.from_array(keys, chunks=700), da.from_array(keyed_values, chunks=1000), **kw),
        lambda: blocks(KeyedStreamStats, lambda a, k, v: a.add(k, v), keys, keyed_values, chunk=700),
        KeyedStreamStats,
    )
    table["exact"] = (
        lambda kw: mdask.exact_stream_stats(x, **kw),
        lambda: blocks(ExactStreamStats, lambda a, v: a.add_values(v), values),
        ExactStreamStats,
    )
    table["exact grouped"] = (
        lambda kw: mdask.exact_grouped_stats(g, y, GROUPS, skipna=True, **kw),
        lambda: blocks(lambda: ExactGroupedStreamStats(GROUPS), lambda a, i, v: a.add(i, v, skipna=True), ids, values),
        ExactGroupedStreamStats,
    )
    return table


REDUCTIONS = [
    "stream skipna=False",
    "stream skipna=True",
    "grouped skipna=False",
    "grouped skipna=True",
    "keyed by one column",
    "keyed composite, two value columns",
    "keyed array pair",
    "exact",
    "exact grouped",
]


@pytest.mark.parametrize("name", REDUCTIONS)
@pytest.mark.parametrize("scheduler", SCHEDULERS)
def test_every_scheduler_gives_the_local_bits(data, frame, dd, name, scheduler, request):
    reduce, local, kind = reductions(data, frame, dd)[name]
    got = run(scheduler, request, lambda **kw: reduce(kw))
    assert type(got) is kind
    assert merovant.dumps(got) == merovant.dumps(local())


def test_the_reductions_count_what_they_read(data, frame, dd):
    ids, values = data
    s = mdask.stream_stats(da.from_array(values, chunks=CHUNK), skipna=True, scheduler="synchronous")
    assert s.result()["count"] == N - len(values[::101])
    ddf = dd.from_pandas(frame, npartitions=11, sort=False)
    got = mdask.keyed_stats(ddf, ["city", "year"], ["v", "w"], scheduler="synchronous")
    assert got.columns == ("v", "w") and len(got) == len(frame.groupby(["city", "year"]))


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
    assert mdask.keyed_stats(kept, "g", "v", scheduler=cluster) == mdask.keyed_stats(
        frame, "g", "v", scheduler="threads"
    )


@pytest.fixture(scope="module")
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
        (lambda ddf: mdask.keyed_stats(ddf, "nope", "v"), ValueError, "no column 'nope'"),
        (lambda ddf: mdask.keyed_stats(ddf, "city"), TypeError, "needs on="),
        (lambda ddf: mdask.keyed_stats(ddf, [], "v"), TypeError, "non-empty list"),
        (lambda: mdask.keyed_stats(np.ones(3), "a", "b"), TypeError, "Dask DataFrame"),
        (lambda: mdask.keyed_stats(da.ones(3), np.ones(3)), TypeError, "two Dask arrays"),
    ],
    ids=[
        "2-D",
        "numpy",
        "complex",
        "float-ids",
        "lengths",
        "mixed",
        "no-groups",
        "keyed-no-column",
        "keyed-no-on",
        "keyed-empty-by",
        "keyed-numpy",
        "keyed-mixed",
    ],
)
def test_refusals_come_before_any_computation(call, error, message, frame, dd):
    takes_frame = call.__code__.co_argcount == 1
    with pytest.raises(error, match=message):
        call(dd.from_pandas(frame, npartitions=2)) if takes_frame else call()


def test_a_bad_id_in_a_block_is_raised_where_compute_is_called():
    ids = da.from_array(np.array([0, 1, 2, 9]), chunks=2)
    with pytest.raises(ValueError, match=r"group id 9 at position 1 is out of range \[0, 3\)") as info:
        mdask.grouped_stats(ids, da.ones(4, chunks=2), 3, scheduler="synchronous")
    assert info.value.__notes__ == ["in block 1 of the Dask collection (positions count from its start)"]
