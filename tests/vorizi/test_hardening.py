"""Faults found in review, each pinned by a test that failed before its mend:
buffers released at another address
than they were filled at, a values buffer kept past add(), a keyword value
freed while binding ran caller code, and the interpreter lock given up for
work too small to gain from it."""

import array

import numpy as np
import pytest

import merovant._vorizi as vorizi
from merovant._vorizi import CyGroupedStreamStats, CyStreamStats
from helpers import Ticker, run_python

# The lock-release pins run a helper thread beside the call.
pytestmark = pytest.mark.threads


# --- out of memory in C++ code -------------------------------------------------

# The format check running out of memory is a MemoryError with a message (and
# the buffer given back): test_format_check.py drives that under an
# address-space limit, since the check itself no longer needs more than a few
# bytes per format byte.


# --- buffers: released at the address they were filled at, and on time ------


def test_buffers_are_released_where_they_were_filled(Exporter):
    def doubles(n=3):
        return Exporter(bytes(8 * n), format=b"d", itemsize=8, shape=(n,), strides=(8,))

    def ids(fmt=b"q", n=3, size=8):
        return Exporter(bytes(size * n), format=fmt, itemsize=size, shape=(n,), strides=(size,))

    s, g = CyStreamStats(), CyGroupedStreamStats(2)
    calls = [
        lambda e: s.add_values(e[0]),
        lambda e: g.add(e[1], e[0]),
        lambda e: g.add(e[2], e[0]),
        lambda e: g.add([0, 1, 0], e[0]),  # general path over the values' buffer
        lambda e: g.add(e[3], e[0]),  # both id views refused
        lambda e: s.add_values(e[4]),  # refused: float32
    ]
    for call in calls:
        exporters = [
            doubles(),
            ids(),
            ids(b"i", size=4),
            ids(b"f", size=4),
            Exporter(bytes(12), format=b"f", itemsize=4, shape=(3,)),
        ]
        try:
            call(exporters)
        except ValueError:
            pass
        assert [(e.foreign_releases, e.exports) for e in exporters] == [(0, 0)] * 5


@pytest.fixture
def replaced_zip_longest():
    """Puts a zip_longest into the module that keeps its arguments."""
    kept = []
    original = vorizi.zip_longest

    def keeping(*args, **kwargs):
        kept.append(args)
        return original(*args, **kwargs)

    vorizi.zip_longest = keeping
    yield kept
    vorizi.zip_longest = original


@pytest.mark.parametrize("ids, fails", [([0, 1, 0], False), ([0, 7, 0], True)])
def test_values_buffer_is_released_when_add_returns(replaced_zip_longest, ids, fails):
    # array.array refuses to grow while it exports a buffer: after add()
    # returns or fails, it must grow, though zip_longest keeps the iterator
    # over it (and the caller keeps the exception).
    values = array.array("d", [1.0, 2.0, 3.0])
    g = CyGroupedStreamStats(2)
    kept_error = None
    try:
        g.add(ids, values)
    except ValueError as e:
        kept_error = e
    assert (kept_error is not None) == fails
    assert replaced_zip_longest  # the iterator is still referenced
    values.append(4.0)
    # The iterator kept is cut loose: it yields nothing more.
    assert list(replaced_zip_longest[0][1]) == []
    assert g.result_arrays()["count"] == ([1, 0] if fails else [2, 1])


# --- binding: values bound from the caller's keyword dict stay alive ---------


def test_keyword_value_outlives_a_dict_cleared_during_binding():
    # A str subclass key runs its own __eq__ during binding; this one empties
    # the keyword dict, which held the only reference to the value, and then
    # says it names the parameter. The value must still be there for its
    # conversion (before the mend it was freed first).
    code = """
        import gc
        from merovant._vorizi import CyGroupedStreamStats
        events = []

        class Value:
            def __index__(self):
                events.append("converted")
                return 3
            __int__ = __index__
            def __del__(self):
                events.append("freed")

        class Key(str):
            def __eq__(self, other):
                for d in gc.get_referrers(self):
                    if isinstance(d, dict):
                        d.clear()
                gc.collect()
                return str.__eq__(self, other)
            __hash__ = str.__hash__

        def call():
            return CyGroupedStreamStats(**{Key("n_groups"): Value()})

        g = call()
        gc.collect()
        print(len(g.to_dict()), events)
    """
    assert run_python(code).strip() == "3 ['converted', 'freed']"


# --- the interpreter lock: kept for small work, released for large ----------


def small_calls():
    s, t = CyStreamStats(), CyStreamStats()
    g, h = CyGroupedStreamStats(100), CyGroupedStreamStats(100)
    vals, ids = np.ones(400), np.zeros(400, np.int64)
    t.add_values(vals)
    return [lambda: s.add_values(vals), lambda: g.add(ids, vals), lambda: s.merge(t), lambda: g.merge(h)]


def large_calls():
    s = CyStreamStats()
    g, h = CyGroupedStreamStats(2_000_000), CyGroupedStreamStats(2_000_000)
    vals, ids = np.ones(2_000_000), np.zeros(2_000_000, np.int64)
    return [lambda: s.add_values(vals), lambda: g.add(ids, vals), lambda: g.merge(h)]


@pytest.mark.parametrize(
    "calls, released",
    [(small_calls, False), (large_calls, True)],
    ids=["small work keeps the lock", "large work releases it"],
)
def test_interpreter_lock_is_released_only_for_large_work(long_switch_interval, calls, released):
    with Ticker() as ticker:
        for call in calls():
            steps = 0
            for _ in range(200 if not released else 20):
                before = ticker.count
                call()
                steps += ticker.count - before
                if released and steps:
                    break
            assert (steps > 0) == released
