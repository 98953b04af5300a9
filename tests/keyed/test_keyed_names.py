"""The names of a keyed table's key columns: given, taken from named keys or
from a named table merged in, one rule for unnamed keys (key, key_0, ...),
used by every read-out, kept in the state, and checked on merge."""

import pickle
import struct

import numpy as np
import pytest

import merovant
from merovant import KeyedStreamStats

pd = pytest.importorskip("pandas")
pl = pytest.importorskip("polars")
pa = pytest.importorskip("pyarrow")

CITIES = ["oslo", "rome", "oslo"]
YEARS = [2023, 2024, 2023]
VALUES = np.array([1.0, 2.0, 4.0])


@pytest.mark.parametrize(
    "keys, names",
    [
        (np.array(CITIES), ("key",)),
        ((np.array(CITIES), np.array(YEARS)), ("key_0", "key_1")),
        (pa.chunked_array([CITIES]), ("key",)),  # Arrow columns have no names
        (pd.Series(CITIES), ("key",)),
        (pl.Series(CITIES), ("key",)),  # polars' unnamed Series is named ""
        (pd.Series(CITIES, name="city"), ("city",)),
        (pl.Series("city", CITIES), ("city",)),
        ((pd.Series(CITIES, name="city"), pd.Series(YEARS, name="year")), ("city", "year")),
        ((pd.Series(CITIES, name="city"), np.array(YEARS)), ("key_0", "key_1")),  # all named or none
        (pd.DataFrame({"city": CITIES, "year": YEARS}), ("city", "year")),
        (pl.DataFrame({"city": CITIES, "year": YEARS}), ("city", "year")),
        (pa.table({"city": CITIES}), ("city",)),
    ],
)
def test_names_come_from_the_keys_or_the_rule(keys, names):
    t = KeyedStreamStats()
    t.add(keys, VALUES)
    assert t.names == names
    assert t.to_polars().columns[: len(names)] == list(names)
    assert t.to_arrow().column_names[: len(names)] == list(names)
    assert list(t.to_pandas().index.names) == list(names)
    # The rule's names are not stored: the table stays unnamed.
    assert (t._key_names is None) == names[0].startswith("key")


def test_given_names_name_the_read_outs_before_and_after_keys():
    t = KeyedStreamStats(columns=["x"], names=("city", "year"))
    assert t.names == ("city", "year") and t.to_polars().columns[:2] == ["city", "year"]
    assert KeyedStreamStats(names="city").names == ("city",)
    t.add((np.array(CITIES), np.array(YEARS)), {"x": VALUES})
    assert t.to_pandas().index.names == ["city", "year"]
    with pytest.raises(ValueError, match=r"^keys named \['town', 'year'\] do not match the table's key names"):
        t.add(pd.DataFrame({"town": CITIES, "year": YEARS}), {"x": VALUES})
    with pytest.raises(ValueError, match=r"^the table's keys are named \['city', 'year'\], but the keys have 1"):
        t.add(np.array(CITIES), {"x": VALUES})
    assert len(t) == 2 and t.result(("oslo", 2023))["x"]["count"] == 2  # nothing was added


@pytest.mark.parametrize(
    "names, error, message",
    [
        ((), ValueError, "names must name at least one key column"),
        (("a", "a"), ValueError, r"key names must be distinct, got \['a', 'a'\]"),
        ((1,), TypeError, "key names must be str, got int"),
        (3, TypeError, "names must be a str or a sequence of str, not int"),
    ],
)
def test_bad_names_are_refused(names, error, message):
    with pytest.raises(error, match=message):
        KeyedStreamStats(names=names)


def _table(names=None, keys=("oslo", "rome")):
    t = KeyedStreamStats(names=names)
    t.add(np.array(keys), np.ones(len(keys)))
    return t


@pytest.mark.parametrize(
    "mine, theirs, merged",
    [
        ("city", "city", ("city",)),
        (None, "city", ("city",)),  # an unnamed table takes the other's names
        ("city", None, ("city",)),
        (None, None, ("key",)),
    ],
)
def test_merge_keeps_or_takes_the_names(mine, theirs, merged):
    a, b = _table(mine), _table(theirs, ("rome", "bern"))
    total = a + b
    a.merge(b)
    assert a.names == total.names == sum([_table(mine), b]).names == merged
    assert a == total and len(a) == 3


def test_merge_refuses_other_names_and_changes_nothing():
    a, b = _table("city"), _table("town", ("bern",))
    before = merovant.dumps(a)
    with pytest.raises(
        ValueError,
        match=r"^cannot merge a table whose keys are named \['town'\] into one whose keys are named \['city'\]; "
        r"rename them, or leave one side unnamed$",
    ):
        a.merge(b)
    assert merovant.dumps(a) == before


def test_names_are_kept_by_the_state_pickle_and_copy():
    t = KeyedStreamStats(columns=["x", "y"], names=("city", "year"))
    t.add((np.array(CITIES), np.array(YEARS)), np.ones((3, 2)))
    data = merovant.dumps(t)
    assert struct.unpack_from("<H", data, 4)[0] == 3  # the version that holds key names
    for back in (merovant.loads(data), pickle.loads(pickle.dumps(t)), t.copy()):
        assert back.names == ("city", "year") and back == t
    # A table named before it took any key keeps its names too.
    empty = KeyedStreamStats(names=("a", "b", "c"))
    assert merovant.loads(merovant.dumps(empty)).names == ("a", "b", "c")
    t.reset()
    assert t.names == ("city", "year")
    # Unnamed and named tables of the same keys differ only in the names.
    assert _table("city") != _table()


def test_a_state_whose_key_names_do_not_fit_its_keys_is_refused():
    import zlib

    data = bytearray(merovant.dumps(_table("city"))[:-4])
    at = data.index(b"city") - 8  # the count of key names, then the name's length
    struct.pack_into("<I", data, at, 2)
    data = bytes(data) + struct.pack("<I", zlib.crc32(data))
    with pytest.raises(ValueError, match="^key name count 2 does not fit 1 key column$"):
        merovant.loads(data)
