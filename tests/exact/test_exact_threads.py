"""ExactStreamStats and ExactGroupedStreamStats shared by threads: a mixed
stress of every method for stress_seconds() loses no update, tears no read
and never crashes.

Every value is 1.0, so a record that saw every update it was given has
count == sum exactly (the sums are exact), mean, min and max 1.0 and var
0.0, in every snapshot.
"""

import time

import numpy as np
import pytest

import merovant
from merovant import ExactGroupedStreamStats, ExactStreamStats
from helpers import record_figures, stress, stress_seconds

pytestmark = pytest.mark.threads

GROUPS = 1_000  # a merge of this many records releases the interpreter lock
LARGE = 100_000
PART = 5_000
PAIR_MERGES = 12  # p.merge(q) and q.merge(p) each this often over the run: they compound


def whole_result(r):
    if r["count"]:
        assert r["sum"] == r["count"] and r["mean"] == r["min"] == r["max"] == 1.0 and r["var"] == 0.0
    return r["count"]


def whole_arrays(g):
    out = g.to_numpy()
    count = out["count"]
    assert np.array_equal(count, out["sum"])
    seen = count > 0
    for name in ("mean", "min", "max"):
        assert np.all(out[name][seen] == 1.0)
    assert np.all(out["var"][seen] == 0.0)
    return count


def test_mixed_stress_on_shared_accumulators():
    """Twelve threads for stress_seconds(): large (released) and small adds
    to `s` and `g`, parts merged into them and they into fresh ones, results,
    read-outs, states, copies and comparisons of them; beside, p.merge(q)
    and q.merge(p) on two grouped tables that a thread feeds. `s` and `g`
    get only adds and parts of known size, so their final counts are exact."""
    seconds = stress_seconds()
    s, g = ExactStreamStats(), ExactGroupedStreamStats(GROUPS)
    p, q = ExactGroupedStreamStats(GROUPS), ExactGroupedStreamStats(GROUPS)
    rows = {"s large": 0, "s small": 0, "g large": 0, "g small": 0, "parts": 0}  # each written by one thread
    ones = np.ones(LARGE)
    ids = np.random.default_rng(5).integers(0, GROUPS, LARGE)
    last_pair = {"p": 0.0, "q": 0.0}

    def s_large():
        s.add_values(ones)
        rows["s large"] += LARGE

    def s_small():
        s.add_values([1.0] * 10)
        rows["s small"] += 10

    def g_large():
        g.add(ids, ones)
        rows["g large"] += LARGE

    def g_small():
        g.add(ids[:50], ones[:50])
        rows["g small"] += 50

    def parts():
        part, gpart = ExactStreamStats(), ExactGroupedStreamStats(GROUPS)
        part.add_values(ones[:PART])
        gpart.add(ids[:PART], ones[:PART])
        s.merge(part)
        g.merge(gpart)
        rows["parts"] += PART

    def out_of():
        fresh, gfresh = ExactStreamStats(), ExactGroupedStreamStats(GROUPS)
        fresh.merge(s)
        gfresh.merge(g)
        whole_result(fresh.result())
        whole_arrays(gfresh)

    def feed_pair():
        p.add(ids, ones)
        q.add(ids[::-1].copy(), ones)

    def pair(name, into, source):
        def run():
            if time.monotonic() - last_pair[name] < seconds / PAIR_MERGES:
                time.sleep(0.02)
                return
            last_pair[name] = time.monotonic()
            into.merge(source)

        return run

    def results():
        whole_result(s.result())
        whole_arrays(g)
        whole_arrays(p)

    def states():
        whole_result(merovant.loads(merovant.dumps(s)).result())
        whole_arrays(merovant.loads(merovant.dumps(g)))

    def copies():
        whole_result(s.copy().result())
        whole_arrays((g + p).copy())
        assert s == s and g == g

    workers = {
        "large adds to s": s_large,
        "small adds to s": s_small,
        "large adds to g": g_large,
        "small adds to g": g_small,
        "merges of parts": parts,
        "merges out of": out_of,
        "adds to p, q": feed_pair,
        "p.merge(q)": pair("p", p, q),
        "q.merge(p)": pair("q", q, p),
        "result, to_numpy": results,
        "dumps, loads": states,
        "copy, +, ==": copies,
    }
    calls = stress(workers, seconds)
    assert whole_result(s.result()) == rows["s large"] + rows["s small"] + rows["parts"]
    assert whole_arrays(g).sum() == rows["g large"] + rows["g small"] + rows["parts"]
    assert all(calls.values()), calls
    record_figures(
        "threads.json",
        exact_stress_seconds=seconds,
        exact_stress_threads=len(workers),
        exact_stress_calls=sum(calls.values()),
    )
