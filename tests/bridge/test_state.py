"""The exact state through the Python layer: merovant.dumps/loads, pickling,
copy and deepcopy of the friendly types, and accumulators sent between
processes. Restored objects must hold the very same records: the same
read-outs bit for bit, and the same bits after further updates."""

import multiprocessing
import pickle
import struct
import threading
import zlib
from concurrent.futures import ProcessPoolExecutor

import numpy as np
import pytest

import merovant
from merovant import _bridge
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


@pytest.mark.parametrize(
    "data", [bytearray, memoryview, lambda b: np.frombuffer(b, np.uint8)], ids=["bytearray", "memoryview", "ndarray"]
)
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


def as_version_1(data):
    """The same state in version 1: no checksum."""
    return data[:4] + b"\x01\x00" + data[6:-4]


@pytest.mark.parametrize("kind", [StreamStats, GroupedStreamStats], ids=lambda k: k.__name__)
def test_states_end_in_a_crc32_of_header_and_records(kind):
    data = merovant.dumps(filled(kind))
    assert data[4:6] == b"\x02\x00"
    assert data[-4:] == zlib.crc32(data[:-4]).to_bytes(4, "little")
    # Version 1, without it, still loads to the very same records.
    old = as_version_1(data)
    assert records(merovant.loads(old)) == records(merovant.loads(data))
    assert merovant.dumps(merovant.loads(old)) == data


def test_every_flipped_bit_is_refused():
    data = merovant.dumps(filled(GroupedStreamStats))
    for bit in range(8 * len(data)):
        bad = bytearray(data)
        bad[bit // 8] ^= 1 << bit % 8
        with pytest.raises(ValueError):
            merovant.loads(bad)


@pytest.mark.parametrize(
    "mutate, message",
    [
        (
            lambda b: b[:20] + bytes([b[20] ^ 4]) + b[21:],
            r"^corrupt state data: the header and records have CRC-32 "
            r"0x[0-9a-f]{8}, but the checksum stored after them is 0x",
        ),
        (lambda b: b[:-4] + bytes(4), r"^corrupt state data: .* stored after them is 0x00000000$"),
        (
            lambda b: b[:4] + b"\x03\x00" + b[6:],
            r"^unsupported state format version 3 of a grouped state \(this merovant reads versions 1 "
            r"and 2\)$",
        ),
        (lambda b: b[:-2], r"^truncated state data: group count 5 needs 260 bytes, got 258$"),
        (lambda b: b + b"\0", r"^trailing bytes: 1 after the checksum after 5 records$"),
        (lambda b: as_version_1(b) + b"\0", r"^trailing bytes: 1 after the last of 5 records$"),
    ],
)
def test_loads_says_what_is_wrong(mutate, message):
    with pytest.raises(ValueError, match=message):
        merovant.loads(mutate(merovant.dumps(filled(GroupedStreamStats))))


def test_a_count_no_state_can_hold_is_refused_by_dumps_too():
    s = StreamStats()
    s.add_values([1.0])
    for _ in range(62):
        s.merge(s)
    data = merovant.dumps(s)
    s.add_values([2.0])
    with pytest.raises(OverflowError, match=r"^dumps: record 0 has a count above 2\*\*62 \(4611686018427387905\)"):
        merovant.dumps(s)
    with pytest.raises(OverflowError):
        pickle.dumps(s)
    count = struct.pack("<q", 2**62 + 1)
    with pytest.raises(ValueError, match=r"^record 0 has a count above 2\*\*62 \(4611686018427387905\)$"):
        merovant.loads(as_version_1(data)[:16] + count + as_version_1(data)[24:])


def test_pickle_refuses_a_state_no_values_make():
    s = StreamStats()
    s.add_values([1.0])
    data = merovant.dumps(s)
    forged = data[:40] + struct.pack("<d", 5.0) + data[48:-4]  # m2 5 from one value
    forged += zlib.crc32(forged).to_bytes(4, "little")
    with pytest.raises(ValueError, match=r"^record 0 cannot come from any values: a record of one value has m2 0.0"):
        pickle.loads(pickle.dumps(s).replace(data, forged))


def test_loads_checks_the_copy_it_loads():
    """A thread that flips a count in the caller's bytearray while a large
    state loads: whatever each load copied is what it checked, so no negative
    count ever gets into a loaded table."""
    one = struct.pack("<q5d", 1, 1.0, 1.0, 0.0, 1.0, 1.0)
    data = bytearray(b"MRVS" + struct.pack("<HHQ", 1, 2, 20_000) + one * 20_000)
    at = 16 + 48 * 12_345
    good, bad = bytes(data[at : at + 8]), struct.pack("<q", -7)
    stop = threading.Event()

    def flip():
        while not stop.is_set():
            data[at : at + 8] = bad
            data[at : at + 8] = good

    flipper = threading.Thread(target=flip)
    flipper.start()
    refused = 0
    try:
        for _ in range(300):
            try:
                back = merovant.loads(data)
            except ValueError as e:
                assert str(e) == "record 12,345 has a negative count (-7)"
                refused += 1
            else:
                assert back.to_numpy()["count"].min() == 1
    finally:
        stop.set()
        flipper.join()


@pytest.mark.parametrize(
    "make",
    [
        lambda d: np.frombuffer(d * 2, np.uint8)[::2],
        lambda d: np.frombuffer(d * 2, np.uint8).reshape(2, -1).T,
        lambda d: memoryview(d * 2)[::2],
    ],
    ids=["strided", "fortran", "memoryview"],
)
def test_a_non_contiguous_buffer_is_a_buffer_error(make):
    with pytest.raises(BufferError, match=r"^loads: the state data must be a contiguous buffer \(pass bytes\(data\)\)"):
        merovant.loads(make(merovant.dumps(filled(GroupedStreamStats))))


def test_dumps_and_loads_refuse_other_objects():
    with pytest.raises(TypeError):
        merovant.dumps([1.0])
    with pytest.raises(TypeError):
        merovant.loads("not bytes")


# --- large tables: filled as they are created -------------------------------------

BIG = 300_000  # records: several of the pool's pieces


@pytest.fixture(scope="module")
def big_state():
    rng = np.random.default_rng(5)
    acc = GroupedStreamStats(BIG)
    acc.add(rng.integers(0, BIG, 10**6), rng.standard_normal(10**6))
    return merovant.dumps(acc)


def on_threads(k, fn):
    before = merovant.get_num_threads()
    merovant.set_num_threads(k)
    try:
        return fn()
    finally:
        merovant.set_num_threads(before)


class WithInit(CyGroupedStreamStats):
    """An __init__ sees the object before loads returns it: filled afterwards."""

    def __init__(self, n):
        self.seen = merovant.dumps(self)


class MakesTwo(CyGroupedStreamStats):
    """A __new__ that creates another table of the same size first, and keeps
    every object it makes."""

    made = []

    def __new__(cls, n):
        cls.made.append(CyGroupedStreamStats(n))
        obj = super().__new__(cls, n)
        cls.made.append(obj)
        return obj


def empty_state(n):
    return merovant.dumps(CyGroupedStreamStats(n))


@pytest.mark.threads
@pytest.mark.parametrize("threads", [1, 3, 16])
@pytest.mark.parametrize("grouped", [GroupedStreamStats, CyGroupedStreamStats, WithInit, MakesTwo])
def test_large_states_load_back_byte_for_byte_on_any_threads(big_state, threads, grouped):
    MakesTwo.made.clear()
    back = on_threads(threads, lambda: _bridge.loads(big_state, StreamStats, grouped))
    assert type(back) is grouped
    assert merovant.dumps(back) == big_state
    if grouped is WithInit:
        assert back.seen == empty_state(BIG)
    if grouped is MakesTwo:
        stray, made = MakesTwo.made
        assert made is back
        assert merovant.dumps(stray) == empty_state(BIG)  # as created, not loaded


def version_1(state):
    return state[:4] + struct.pack("<H", 1) + state[6:-4]


def with_count(state, record, count):
    at = 16 + 48 * record
    return state[:at] + struct.pack("<q", count) + state[at + 8 :]


@pytest.mark.threads
@pytest.mark.parametrize(
    "spoil, message",
    [
        (lambda d: with_count(d, 250_000, -7), r"^corrupt state data: the header and records have CRC-32 0x"),
        (lambda d: with_count(version_1(d), 250_000, -7), r"^record 250,000 has a negative count \(-7\)$"),
        (lambda d: with_count(version_1(d), 70_000, 0), r"^record 70,000 "),
        (lambda d: d[:-1], r"^truncated state data: group count 300,000 needs 14,400,020 bytes, got 14,400,019$"),
    ],
    ids=["crc", "negative count, version 1", "count 0 with values, version 1", "truncated"],
)
def test_a_refused_large_state_leaves_no_filled_object(big_state, spoil, message):
    """The same refusal on any number of threads, and every object the types
    made on the way holds a reset table."""
    bad = spoil(big_state)
    said = set()
    for threads in (1, 16):
        for grouped in (CyGroupedStreamStats, MakesTwo):
            MakesTwo.made.clear()
            with pytest.raises(ValueError, match=message) as e:
                on_threads(threads, lambda: _bridge.loads(bad, StreamStats, grouped))
            said.add(str(e.value))
            assert all(merovant.dumps(o) == empty_state(BIG) for o in MakesTwo.made)
    assert len(said) == 1


# --- pickling ----------------------------------------------------------------------

# Pickles and copies of every kind, subclasses too: tests/kinds/test_contract.py.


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
