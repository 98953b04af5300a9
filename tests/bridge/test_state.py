"""The exact state through the Python layer: merovant.dumps/loads, pickling,
copy and deepcopy of the friendly types, and accumulators sent between
processes. Restored objects must hold the very same records: the same
read-outs bit for bit, and the same bits after further updates."""

import copy
import multiprocessing
import pickle
from concurrent.futures import ProcessPoolExecutor

import numpy as np
import pytest

import merovant
from merovant import CyGroupedStreamStats, CyStreamStats, GroupedStreamStats, StreamStats
from helpers import records

NAN = float("nan")
INF = float("inf")

# Records with every kind of field: rounding in mean and m2, signed zeros,
# an infinity, a group of only NaN, an empty group.
TRICKY_IDS = [0, 1, 0, 2, 0, 3, 0, 1, 3]
TRICKY_VALUES = [0.1, -0.0, 0.2, NAN, 1e300, INF, 1e-300, 5e-324, -INF]


def filled(kind):
    if kind in (StreamStats, CyStreamStats):
        acc = kind()
        acc.add_values(np.array(TRICKY_VALUES[:5] + [3.0, 7.5]))
    else:
        acc = kind(5)
        acc.add(np.array(TRICKY_IDS), np.array(TRICKY_VALUES))
    return acc


def feed_more(acc):
    """The same further batch for any accumulator of either kind."""
    if isinstance(acc, CyStreamStats):
        acc.add_values(np.array([2.5, -1e10, 0.3]))
    else:
        acc.add(np.array([0, 2, 4]), np.array([2.5, -1e10, 0.3]))
    return acc


KINDS = [StreamStats, GroupedStreamStats, CyStreamStats, CyGroupedStreamStats]


@pytest.mark.parametrize("kind", KINDS, ids=lambda k: k.__name__)
def test_dumps_loads_restores_the_exact_records(kind):
    acc = filled(kind)
    data = merovant.dumps(acc)
    assert isinstance(data, bytes)
    back = merovant.loads(data)
    friendly = StreamStats if issubclass(kind, CyStreamStats) else GroupedStreamStats
    assert type(back) is friendly
    assert records(back) == records(acc)
    assert merovant.dumps(back) == data
    # Later updates and merges go on from the very same records.
    assert records(feed_more(back)) == records(feed_more(acc))
    back.merge(acc)
    acc.merge(acc)
    assert records(back) == records(acc)


@pytest.mark.parametrize("data", [bytearray, memoryview, lambda b: np.frombuffer(b, np.uint8)],
                         ids=["bytearray", "memoryview", "ndarray"])
def test_loads_takes_any_bytes_like(data):
    acc = filled(GroupedStreamStats)
    assert records(merovant.loads(data(merovant.dumps(acc)))) == records(acc)


@pytest.mark.parametrize(
    "mutate",
    [lambda b: b[:-1], lambda b: b + b"\0", lambda b: b"XXXX" + b[4:], lambda b: b""],
    ids=["truncated", "trailing", "magic", "empty"],
)
def test_loads_refuses_what_is_not_a_state(mutate):
    with pytest.raises(ValueError):
        merovant.loads(mutate(merovant.dumps(filled(GroupedStreamStats))))


def test_dumps_and_loads_refuse_other_objects():
    with pytest.raises(TypeError):
        merovant.dumps([1.0])
    with pytest.raises(TypeError):
        merovant.loads("not bytes")


# --- pickling and copying --------------------------------------------------------


COPIES = {f"pickle-{p}": (lambda p: lambda obj: pickle.loads(pickle.dumps(obj, protocol=p)))(p)
          for p in range(pickle.HIGHEST_PROTOCOL + 1)}
COPIES["copy"] = copy.copy
COPIES["deepcopy"] = copy.deepcopy


@pytest.mark.parametrize("how", COPIES)
@pytest.mark.parametrize("kind", [StreamStats, GroupedStreamStats], ids=lambda k: k.__name__)
def test_pickling_and_copies_are_exact_and_independent(kind, how):
    acc = filled(kind)
    twin = COPIES[how](acc)
    assert type(twin) is kind and twin is not acc
    assert records(twin) == records(acc)
    before = records(acc)
    feed_more(twin)
    assert records(acc) == before
    assert records(twin) == records(feed_more(acc))


class Labelled(GroupedStreamStats):
    """A subclass with an instance dictionary."""

    label = "none"


class Slotted(StreamStats):
    __slots__ = ("unit",)


@pytest.mark.parametrize("how", ["pickle-5", "deepcopy"])
def test_subclasses_keep_their_type_and_attributes(how):
    g = Labelled(3)
    g.label = "stations"
    g.add([0, 2], [1.0, 2.0])
    twin = COPIES[how](g)
    assert type(twin) is Labelled and twin.label == "stations"
    assert records(twin) == records(g)
    s = Slotted()
    s.unit = "K"
    s.add_values([4.0])
    twin = COPIES[how](s)
    assert type(twin) is Slotted and twin.unit == "K" and records(twin) == records(s)


@pytest.mark.parametrize("kind", [CyStreamStats, CyGroupedStreamStats], ids=lambda k: k.__name__)
def test_the_cy_types_still_refuse_pickling(kind):
    with pytest.raises(TypeError, match="no default __reduce__"):
        pickle.dumps(filled(kind))


# --- between processes ------------------------------------------------------------


def summarise(seed):
    """Runs in a worker process: one part of the data."""
    rng = np.random.default_rng(seed)
    g = GroupedStreamStats(10)
    g.add(rng.integers(0, 10, 5000), rng.normal(size=5000).astype(np.float32))
    return g


def test_accumulators_come_back_from_worker_processes_exactly():
    context = multiprocessing.get_context("spawn")
    with ProcessPoolExecutor(max_workers=2, mp_context=context) as pool:
        parts = list(pool.map(summarise, range(4)))
    local = [summarise(seed) for seed in range(4)]
    assert [merovant.dumps(p) for p in parts] == [merovant.dumps(p) for p in local]
    total = GroupedStreamStats(10)
    for part in parts:
        total.merge(part)
    assert sum(total.to_numpy()["count"]) == 20_000
