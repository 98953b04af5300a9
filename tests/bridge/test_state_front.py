"""The one front of every state: merovant.loads reads the header, the kind
and the checksum in compiled code and hands each kind to its loader.
Every kind round-trips through it, old versions load to the same records,
and a wrong kind, version or checksum is refused with every kind named."""

import struct
import zlib
from pathlib import Path

import numpy as np
import pytest

import merovant
from merovant import (
    ExactGroupedStreamStats,
    ExactStreamStats,
    GroupedStreamStats,
    KeyedStreamStats,
    StreamStats,
    _bridge,
)
from merovant._kinds import exact, keyed, stream

ALL_KINDS = (
    "1: a single stream, 2: grouped, 3: keyed, 4: order-free single stream, 5: order-free grouped, "
    "7: quantile sketch, 8: grouped quantile sketch, 9: distinct count, 10: grouped distinct count"
)


def _stream():
    s = StreamStats()
    s.add_values(np.array([0.1, -0.0, 1e300, np.nan]))
    return s


def _grouped():
    g = GroupedStreamStats(3)
    g.add(np.array([0, 2, 2]), np.array([1.5, -2.0, np.inf]))
    return g


def _keyed():
    t = KeyedStreamStats(columns=["x", "y"], names=("city", "year"))
    t.add(
        (np.array(["oslo", "rome", "oslo"]), np.array([2023, 2024, 2023])),
        np.array([[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]]),
    )
    return t


def _exact_stream():
    e = ExactStreamStats()
    e.add_values(np.array([0.1, 0.2, -np.inf]))
    return e


def _exact_grouped():
    e = ExactGroupedStreamStats(2)
    e.add(np.array([1, 1, 0]), np.array([1e300, -3.0, 5e-324]))
    return e


def _distinct():
    d = merovant.DistinctSketch(5)
    d.add_values(["a", "b", 3.0, None, np.datetime64("2024-01-01")] + list(range(10)))
    return d


def _grouped_distinct():
    d = merovant.GroupedDistinctSketch(3, precision=4)
    d.add([0, 2, 2, 2, 2], ["a", "b", "c", "d", None])
    return d


# (kind number, maker, the kind's name in messages, versions read)
KINDS = [
    (1, _stream, "a single-stream state", "versions 1 and 2"),
    (2, _grouped, "a grouped state", "versions 1 and 2"),
    (3, _keyed, "a keyed state", "versions 2 and 3"),
    (4, _exact_stream, "an order-free single-stream state", "version 2"),
    (5, _exact_grouped, "an order-free grouped state", "version 2"),
    (9, _distinct, "a distinct-count state", "version 2"),
    (10, _grouped_distinct, "a grouped distinct-count state", "version 2"),
]
IDS = [k[2] for k in KINDS]


def _sealed(body):
    """The state with its checksum made right for `body` (all but the last four bytes)."""
    body = bytes(body)
    return body + struct.pack("<I", zlib.crc32(body))


@pytest.mark.parametrize("kind, make, name, versions", KINDS, ids=IDS)
def test_every_kind_round_trips_through_the_front(kind, make, name, versions):
    acc = make()
    data = merovant.dumps(acc)
    assert data[:4] == b"MRVS" and struct.unpack_from("<H", data, 6)[0] == kind
    assert zlib.crc32(data[:-4]) == struct.unpack("<I", data[-4:])[0]  # every kind ends in the CRC-32
    for form in (data, bytearray(data), memoryview(data), np.frombuffer(data, np.uint8)):
        back = merovant.loads(form)
        assert type(back) is type(acc) and back == acc
        assert merovant.dumps(back) == data


@pytest.mark.parametrize("kind", [0, 6, 99, 65535])
def test_an_unknown_kind_is_told_with_every_kind_named(kind):
    data = bytearray(merovant.dumps(_stream()))
    struct.pack_into("<H", data, 6, kind)
    with pytest.raises(ValueError, match=rf"^unknown state kind {kind} \({ALL_KINDS}\)$"):
        merovant.loads(_sealed(data[:-4]))


@pytest.mark.parametrize("kind, make, name, versions", KINDS, ids=IDS)
def test_a_version_the_kind_never_had_names_the_kind_and_its_versions(kind, make, name, versions):
    data = bytearray(merovant.dumps(make()))
    struct.pack_into("<H", data, 4, 9)
    with pytest.raises(ValueError) as info:
        merovant.loads(_sealed(data[:-4]))
    assert str(info.value) == f"unsupported state format version 9 of {name} (this merovant reads {versions})"


@pytest.mark.parametrize("kind, make, name, versions", KINDS, ids=IDS)
def test_a_damaged_byte_is_caught_by_the_checksum_first(kind, make, name, versions):
    data = bytearray(merovant.dumps(make()))
    data[len(data) // 2] ^= 0x40
    with pytest.raises(ValueError, match=r"^corrupt state data: the header.* have CRC-32 0x[0-9a-f]{8}, but the "):
        merovant.loads(data)


@pytest.mark.parametrize(
    "restore, data, message",
    [
        (
            lambda d: keyed._restore(KeyedStreamStats, d),
            merovant.dumps(_stream()),
            "not a keyed state: a single-stream state (kind 1)",
        ),
        (
            lambda d: exact._restore(ExactStreamStats, d),
            merovant.dumps(_exact_grouped()),
            "not an order-free single-stream state: an order-free grouped state (kind 5)",
        ),
        (
            lambda d: exact._restore(ExactGroupedStreamStats, d),
            merovant.dumps(_keyed()),
            "not an order-free grouped state: a keyed state (kind 3)",
        ),
        (
            lambda d: stream._restore(StreamStats, d),
            merovant.dumps(_exact_stream()),
            "not a single-stream state or a grouped state: an order-free single-stream state (kind 4)",
        ),
    ],
)
def test_a_kind_loaded_as_another_is_refused_with_both_named(restore, data, message):
    with pytest.raises(ValueError) as info:
        restore(data)
    assert str(info.value) == message


# Written before this version of the front: a keyed state of version 2 (no
# key names) of two named value columns and a composite (str, int16) key,
# and the order-free kinds (still version 2).
KEYED_V2 = bytes.fromhex(
    "4d5256530200030002000000000000000200000002000000010000000373747205696e7431360300000064657003000000617272"
    "00000000000000000100000000000000020000000000000061620000010000000000000002000000000000000000020000000000"
    "0000000000000000f87f000000000000f87f000000000000f87f000000000000f03f000000000000f03f01000000000000000000"
    "00000000084000000000000008400000000000000000000000000000084000000000000008400200000000000000000000000000"
    "1e400000000000000e40000000000080184000000000000000400000000000001640010000000000000000000000000000000000"
    "000000000000000000000000000000000000000000800000000000000080b56ef170"
)
EXACT_STREAM_V2 = bytes.fromhex(
    "4d52565302000400010000000000000003000000000000000000000000000000010000000000000000000000000000009a999999"
    "9999b93f000000000000f07f200002000000000000cecccccccccc4c4000040000000000000034333333333333cdcccccccccc0c"
    "10490284"
)


def _keyed_as_written():
    t = KeyedStreamStats(columns=["dep", "arr"])
    keys = (np.array(["a", "b", "a"]), np.array([1, 2, 1], dtype=np.int16))
    t.add(keys, np.array([[1.0, 2.0], [3.0, -0.0], [np.nan, 5.5]]))
    return t


def _exact_as_written():
    s = ExactStreamStats()
    s.add_values(np.array([0.1, 0.2, np.inf]))
    return s


def test_a_keyed_state_of_version_2_loads_to_the_same_records_unnamed():
    old = merovant.loads(KEYED_V2)
    fresh = _keyed_as_written()
    assert old == fresh and old._key_names is None and old.names == ("key_0", "key_1")
    for name, a in fresh.to_numpy().items():
        b = old.to_numpy()[name]
        for x, y in zip(a if isinstance(a, tuple) else (a,), b if isinstance(b, tuple) else (b,)):
            assert np.asarray(x).tobytes() == np.asarray(y).tobytes()
    # Written again it is version 3: the same bytes but for the version and the checksum.
    again = merovant.dumps(old)
    assert struct.unpack_from("<H", again, 4)[0] == 3
    assert again[:4] + again[6:-4] == KEYED_V2[:4] + KEYED_V2[6:-4]


def test_an_order_free_state_written_before_loads_to_the_same_records():
    old = merovant.loads(EXACT_STREAM_V2)
    assert old == _exact_as_written() and merovant.dumps(old) == EXACT_STREAM_V2


def test_a_keyed_state_of_version_2_never_had_key_names():
    data = bytearray(KEYED_V2[:-4])
    struct.pack_into("<I", data, 24, 3)  # the flags: value names and key names
    with pytest.raises(ValueError, match="^unknown flags 3 in a keyed state$"):
        merovant.loads(_sealed(data))


def test_the_bytes_of_a_state_file_load_as_a_saved_state():
    from merovant._kinds import saved

    keyed = _keyed()
    data = saved.to_bytes(("x", "y"), ("city", "year"), [merovant.dumps(keyed)])
    state = merovant.loads(data)
    assert isinstance(state, merovant.SavedState)
    assert (state.columns, state.by, state.streams) == (("x", "y"), ("city", "year"), None)
    assert state.keyed == keyed and state.keyed.names == ("city", "year")
    streams = saved.to_bytes(("a", "b"), None, [merovant.dumps(_stream()), merovant.dumps(StreamStats())])
    state = merovant.loads(bytearray(streams))
    assert state.keyed is None and state.streams == {"a": _stream(), "b": StreamStats()}
    # _bridge.loads alone (the plain kinds' unpickling) hands nothing on.
    with pytest.raises(ValueError, match="^not merovant state data: wrong magic"):
        _bridge.loads(data, StreamStats, GroupedStreamStats)


@pytest.mark.parametrize(
    "cut, message",
    [
        (lambda d: d[:10], "^truncated state file$"),
        (
            lambda d: d[:4] + b"\x03" + d[5:],
            r"^unsupported state file version 3 \(this merovant reads versions 1 and 2\)$",
        ),
        (lambda d: d[:4] + b"\x02" + d[5:], "^its header does not give its rows$"),  # version 2 has them
        (lambda d: d[:-1], "^truncated state file$"),
        (lambda d: d[:-4] + bytes(4), "^corrupt state data"),  # an inner state, through the front again
    ],
)
def test_a_damaged_state_file_is_refused(cut, message):
    from merovant._kinds import saved

    data = saved.to_bytes(("a",), None, [merovant.dumps(_stream())])
    with pytest.raises(ValueError, match=message):
        merovant.loads(cut(data))


CORPUS = Path(__file__).resolve().parents[2] / "fuzz" / "keyed_state_corpus"


@pytest.mark.skipif(not CORPUS.is_dir(), reason="needs the fuzzer's corpus of the source tree")
@pytest.mark.parametrize("seed", sorted(p.name for p in CORPUS.glob("seed*")) if CORPUS.is_dir() else [])
def test_the_keyed_seeds_of_every_version_load_and_write_back(seed):
    data = (CORPUS / seed).read_bytes()
    again = merovant.dumps(merovant.loads(data))
    assert again[:4] + again[6:-4] == data[:4] + data[6:-4] and struct.unpack_from("<H", again, 4)[0] == 3
