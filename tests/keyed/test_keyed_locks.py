"""One KeyedStreamStats shared by threads while large adds grow its table
with the interpreter lock released: a state, a merge or a read-out taken
meanwhile is whole (never sized before an add and filled after it), and a
mixed stress of every method on shared tables loses nothing and never
crashes.

Every value is 1.0, so a record that saw every update it was given has
count == sum exactly; a table fed whole batches of new keys holds, in any
snapshot, a whole number of batches, each key counted once.
"""

import threading
import time

import numpy as np
import pytest

import merovant
from merovant import ExactKeyedStreamStats, KeyedStreamStats
from helpers import record_figures, run_together, stress, stress_seconds

pytestmark = pytest.mark.threads

BATCH = 200_000  # new int64 keys per large add: far above the release threshold
BATCHES = 8


def whole(t):
    """t's read-out holds all-ones records, count == sum and mean 1.0, and
    one key for each."""
    out = t.to_numpy()
    count = out["count"]
    assert np.array_equal(count, out["sum"])
    assert np.all(out["mean"][count > 0] == 1.0)
    assert len(out["keys"]) == len(count)
    return out


def new_keys(t, start, n=BATCH):
    t.add(np.arange(start, start + n, dtype=np.int64), np.ones(n))


# Both record kinds share the table's sections; the order-free one sizes its
# state in the section that writes it.
KINDS = pytest.mark.parametrize("kind", [KeyedStreamStats, ExactKeyedStreamStats], ids=["welford", "order-free"])


def while_growing(read, kind=KeyedStreamStats):
    """Adds BATCHES batches of new keys on one thread while another calls
    read(table) until the last is in; returns the table and read's calls."""
    t = kind()
    new_keys(t, 0)
    calls = [0]
    added = threading.Event()  # not len(t), which would wait for each add to end

    def add():
        for k in range(1, BATCHES):
            new_keys(t, k * BATCH)
        added.set()

    def reads():
        while not added.is_set():
            read(t)
            calls[0] += 1

    run_together([add, reads])
    return t, calls[0]


@KINDS
def test_dumps_during_large_adds_writes_whole_states(kind):
    states = []

    def read(t):
        states.append(merovant.dumps(t))
        del states[:-4]  # the last few, checked below

    assert while_growing(read, kind)[1]
    for state in states:
        back = merovant.loads(state)  # checks the state through and through
        assert len(back) % BATCH == 0
        assert np.all(whole(back)["count"] == 1)


@KINDS
def test_merge_of_a_growing_table_takes_whole_batches(kind):
    def read(t):
        fresh = kind()
        fresh.merge(t)
        assert len(fresh) % BATCH == 0
        assert np.all(whole(fresh)["count"] == 1)

    t, calls = while_growing(read, kind)
    assert calls
    assert np.all(whole(t)["count"] == 1)


@KINDS
def test_read_outs_during_large_adds_are_whole(kind):
    def read(t):
        assert len(whole(t)["count"]) % BATCH == 0
        assert len(t.keys(sort=True)) % BATCH == 0

    assert while_growing(read, kind)[1]


SMALL = np.random.default_rng(27).integers(0, 1_000, 100)  # the small adds' keys
PART = 5_000  # the parts merged in: a released merge
SPAN = 400_000  # the growing table is reset at this many keys
STEP = 20_000  # its new keys a call
PAIR_MERGES = 12  # a.merge(b) and b.merge(a) each this often over the run: they compound


def test_mixed_stress_on_shared_tables():
    """Twelve threads on four shared tables for stress_seconds(): large
    adds of new keys (released) to `growing`, reset by its adder at SPAN
    keys, with states, merges and read-outs of it beside; small adds and
    merged parts into `a` and `fed`; large adds to `b`, resets of `b`, and
    a.merge(b) beside b.merge(a); results, read-outs, states and copies of
    `a`. Every snapshot holds whole all-ones records; `fed` gets only the
    small adds and the parts, so its final count is exact."""
    seconds = stress_seconds()
    growing, a, b, fed = (KeyedStreamStats() for _ in range(4))
    rows = {"small": 0, "parts": 0}  # each written by one thread
    cursor = [0]
    last_pair = {"a": 0.0, "b": 0.0}
    rng_b = np.random.default_rng(3)

    def grow():
        if len(growing) >= SPAN:
            growing.reset()
        new_keys(growing, cursor[0], STEP)
        cursor[0] += STEP

    def growing_states():
        back = merovant.loads(merovant.dumps(growing))
        assert len(back) % STEP == 0
        assert np.all(whole(back)["count"] == 1)

    def growing_merged():
        fresh = KeyedStreamStats()
        fresh.merge(growing)
        assert len(fresh) % STEP == 0
        assert np.all(whole(fresh)["count"] == 1)

    def small():
        for t in (a, fed):
            t.add(SMALL, np.ones(len(SMALL)))
        rows["small"] += len(SMALL)

    def parts():
        part = KeyedStreamStats()
        part.add(np.random.default_rng().integers(0, 2 * SPAN, PART), np.ones(PART))
        a.merge(part)
        fed.merge(part)
        rows["parts"] += PART

    def large_b():
        b.add(rng_b.integers(0, 50_000, 100_000), np.ones(100_000))

    def pair(name, into, source):
        def run():
            if time.monotonic() - last_pair[name] < seconds / PAIR_MERGES:
                time.sleep(0.02)
                return
            last_pair[name] = time.monotonic()
            into.merge(source)

        return run

    def reset_b():
        time.sleep(0.2)
        b.reset()

    def results():
        for key in SMALL[:10].tolist():
            try:
                r = a.result(key)
            except KeyError:  # not added yet
                continue
            assert r["count"] == r["sum"] and r["mean"] == 1.0

    def read_outs():
        # Of the tables no thread resets: a read-out takes several calls,
        # and a reset between them leaves the later ones no key column.
        whole(a)
        whole(fed)

    def a_states_and_copies():
        whole(merovant.loads(merovant.dumps(a)))
        whole(a.copy())
        assert len(a.keys(sort=True)) <= len(a)

    workers = {
        "large adds of new keys": grow,
        "dumps, loads of the growing table": growing_states,
        "merges of the growing table": growing_merged,
        "small adds": small,
        "merges of parts": parts,
        "large adds to b": large_b,
        "a.merge(b)": pair("a", a, b),
        "b.merge(a)": pair("b", b, a),
        "resets of b": reset_b,
        "result": results,
        "to_numpy": read_outs,
        "dumps, copy, keys of a": a_states_and_copies,
    }
    calls = stress(workers, seconds)
    assert whole(fed)["count"].sum() == rows["small"] + rows["parts"]
    assert all(calls.values()), calls
    record_figures(
        "threads.json",
        keyed_stress_seconds=seconds,
        keyed_stress_threads=len(workers),
        keyed_stress_calls=sum(calls.values()),
        keyed_stress_new_keys=cursor[0],
    )
