"""The keyed kind of the state format: dumps/loads and pickle carry the keys
and the records exactly; damaged data is refused with what is wrong."""

import copy
import pickle
import struct
import zlib

import numpy as np
import pytest

import merovant
from merovant import KeyedStreamStats
from helpers import memory_error_text

STATS = ("count", "sum", "mean", "min", "max", "var", "std")


def _same(a, b):
    ta, tb = a.to_numpy(), b.to_numpy()
    for name in STATS:
        assert ta[name].tobytes() == tb[name].tobytes(), name
    ka, kb = ta["keys"], tb["keys"]
    ka, kb = (ka, kb) if isinstance(ka, tuple) else ((ka,), (kb,))
    for x, y in zip(ka, kb):
        assert x.dtype == y.dtype and x.tolist() == y.tolist()
    assert a.columns == b.columns and a._key_types == b._key_types


def _tables():
    rng = np.random.default_rng(1)
    out = {"empty": KeyedStreamStats(), "named-empty": KeyedStreamStats(columns=["a", "é"])}
    t = KeyedStreamStats()
    t.add(rng.integers(-5, 5, 100).astype(np.int8), rng.normal(size=100))
    out["int8"] = t
    t = KeyedStreamStats(columns=["x", "y"])
    t.add(
        (np.array(["a", None, "日本", "a", ""], dtype=object), np.array([1, 2, 3, 1, 2], dtype=np.uint64)),
        rng.normal(size=(5, 2)),
    )
    out["composite"] = t
    t = KeyedStreamStats()
    t.add(
        np.array(["2020-01-01", "NaT", "2020-01-01"], dtype="datetime64[ms]"), np.array([1.0, np.nan, 2.0]), skipna=True
    )
    out["datetime-nan"] = t
    t = KeyedStreamStats(3)
    t.add(np.array([b"x", b"", None], dtype=object), np.ones((3, 3)))
    t.add(np.array([True, False, True])[:0].astype(object), np.ones((0, 3)))
    out["bytes"] = t
    t = KeyedStreamStats()
    t.add(np.array([None, 5], dtype=object), np.ones(2))
    out["missing-int"] = t
    return out


@pytest.mark.parametrize("name", list(_tables()))
def test_round_trips(name):
    t = _tables()[name]
    data = merovant.dumps(t)
    back = merovant.loads(data)
    assert type(back) is KeyedStreamStats
    _same(back, t)
    assert merovant.dumps(back) == data
    _same(pickle.loads(pickle.dumps(t)), t)
    _same(copy.deepcopy(t), t)
    # A loaded table goes on as the original does.
    if t._key_types == ("int8",):
        more = np.array([4, 9], dtype=np.int8)
        t.add(more, np.ones(2))
        back.add(more, np.ones(2))
        _same(back, t)


# A subclass's pickling: tests/kinds/test_contract.py.


def _state():
    t = KeyedStreamStats()
    t.add(np.array(["ab", "c"]), np.array([1.0, 2.0]))
    return bytearray(merovant.dumps(t))


def _signed(body):
    """State bytes with the CRC-32 of `body` (all but the checksum) after it."""
    return bytes(body) + struct.pack("<I", zlib.crc32(bytes(body)))


def _set(data, offset, fmt, value):
    """The state with a field changed and its checksum made right again."""
    body = bytearray(data[:-4])
    struct.pack_into(fmt, body, offset, value)
    return _signed(body)


# Layout of _state(): header 16, description 12, type (1 + 3), offsets 3 x 8
# at 32, bytes "abc" at 56, flags at 59, records at 61.
@pytest.mark.parametrize(
    "mutate, message",
    [
        (lambda d: _set(d, 4, "<H", 9), "unsupported state format version 9"),
        (lambda d: _set(d, 8, "<Q", 2**40), "key count"),
        (lambda d: _set(d, 16, "<I", 0), "key column count 0"),
        (lambda d: _set(d, 20, "<I", 0), "value column count 0"),
        (lambda d: _set(d, 24, "<I", 4), "unknown flags"),
        (lambda d: _set(d, 29, "<3s", b"flt"), "unknown key type"),
        (lambda d: _set(d, 40, "<Q", 99), "bad offset at key 2"),
        (lambda d: _set(d, 56, "<B", 0xFF), "key 0 is not UTF-8"),
        (lambda d: _set(d, 59, "<B", 2), "bad missing-key flag"),
        (lambda d: _set(d, 61, "<q", -1), "negative count"),
        (lambda d: _set(d, 61, "<q", 2**62 + 1), "count above 2..62"),
        (lambda d: _set(d, 61 + 40, "<d", float("nan")), "cannot come from any values.*key 0 in value column 0"),
        (lambda d: _signed(d[:-5]), "truncated state data"),
        (lambda d: _signed(d[:-4] + b"\x00"), "trailing bytes: 1"),
        (lambda d: bytes(d[:-1]) + b"\x00", "corrupt state data: the header, keys and records have CRC-32 0x"),
        (lambda d: d[:18], "truncated state data: key count 2 needs at least 134 bytes, got 18"),
    ],
)
def test_damaged_states_are_refused(mutate, message):
    with pytest.raises(ValueError, match=message):
        merovant.loads(mutate(_state()))


def test_repeated_keys_are_refused():
    t = KeyedStreamStats()
    t.add(np.array(["ab", "cd"]), np.ones(2))
    data = merovant.dumps(t)
    at = data.index(b"abcd")
    with pytest.raises(ValueError, match="key 1 repeats key 0"):
        merovant.loads(_signed(data[:at] + b"abab" + data[at + 4 : -4]))


def test_pickled_state_of_another_kind_is_refused():
    from merovant._kinds.keyed import _restore
    from merovant import StreamStats

    with pytest.raises(ValueError, match="not a keyed state"):
        _restore(KeyedStreamStats, merovant.dumps(StreamStats()))


def test_dumps_refuses_a_count_above_what_a_state_holds():
    t = KeyedStreamStats()
    t.add(np.array([1, 1]), np.ones(2))
    for _ in range(61):
        t.merge(t)  # 2 * 2**61 = 2**62: the cap, still a state
    merovant.loads(merovant.dumps(t))
    t.add(np.array([1]), np.ones(1))
    with pytest.raises(OverflowError, match="key 0 in value column 0 has a count above 2..62"):
        merovant.dumps(t)


def test_out_of_memory_is_a_memory_error_naming_this_module():
    # dumps copies the value columns' names: one too long to copy is the
    # entry guard's MemoryError.
    setup = "from merovant import _keyed\ntable = _keyed.KeyTable(1, ('x' * 100_000_000,))"
    assert memory_error_text(setup, "_keyed.dumps(table)") == "merovant._keyed: out of memory"
