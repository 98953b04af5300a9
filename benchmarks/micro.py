"""merovant's own rows: calls of the public API only, each on data from
cases.py, so that the same row can run in another build of the package.

The main run (run.py) times these next to the floor and the peers. In a
baseline run (run.py --baseline REF) every row runs in two interpreters, one
with this checkout's build and one with REF's, as worker processes of this
file:

    python micro.py --worker --scale S

reads one row name per line on stdin and answers each with one line of JSON:
{"seconds": ..., "per": ...}, the median of a few timed calls (after a
warm-up call when the row is new), or {"missing": reason} when that build lacks what the row
calls. Rows use only what both builds are expected to have, and look up
anything newer by name.
"""

import argparse
import json
import statistics
import sys
from dataclasses import dataclass
from typing import Callable

import numpy as np

import cases
import merovant
from merovant import CyGroupedStreamStats, CyStreamStats
from timing import once


@dataclass
class Row:
    fn: Callable[[], object]
    per: int  # elements (values, pairs, calls or groups) per call of fn
    unit: str  # what per counts
    data: tuple = ()  # the arrays fn works on, for the floor and the peers


class Missing(Exception):
    """This build of the package lacks what the row calls."""


def thread_control():
    """merovant's own (get_num_threads, set_num_threads), or None where the
    build has no thread control."""
    pair = getattr(merovant, "get_num_threads", None), getattr(merovant, "set_num_threads", None)
    if None in pair:
        try:
            from merovant._threads import get_num_threads, set_num_threads
        except ImportError:
            return None
        pair = get_num_threads, set_num_threads
    return pair


def grouped_type():
    """The type users should reach for, GroupedStreamStats; its to_numpy
    when it has one, else result_arrays (lists) as the read-out."""
    t = merovant.GroupedStreamStats
    read = "to_numpy" if hasattr(t, "to_numpy") else "result_arrays"
    return t, read


def _stream(kind, n):
    x = cases.stream(kind, n)
    s = CyStreamStats()
    return Row(lambda: s.add_values(x), n, "value", (x,))


def _calls_of_1000(n):
    x = cases.stream("N(0,1)", n)
    views = [x[i : i + 1000] for i in range(0, n, 1000)]
    s = CyStreamStats()
    add = s.add_values

    def run():
        for v in views:
            add(v)

    return Row(run, n, "value", (x,))


def _one_value(calls):
    a = np.array([0.5])
    s = CyStreamStats()
    add = s.add_values

    def run():
        for _ in range(calls):
            add(a)

    return Row(run, calls, "call", (a,))


def _list(make, n):
    values = make(n)

    def run():
        t = CyStreamStats()
        t.add_values(values)
        return t.result()

    return Row(run, n, "value", (values,))


def _grouped(g, n, sorted_ids):
    ids, x = cases.grouped(g, n, sorted_ids)
    obj = CyGroupedStreamStats(g)
    return Row(lambda: obj.add(ids, x), n, "pair", (ids, x))


def _parallel(n):
    from merovant.parallel import add_values_parallel

    x = cases.stream("N(0,1)", n)
    return Row(lambda: add_values_parallel(CyStreamStats(), x), n, "value", (x,))


def _filled(g, n):
    t, _ = grouped_type()
    obj = t(g)
    obj.add(*cases.grouped(g, n))
    return obj


def _read_out(name, g, n):
    obj = _filled(g, n)
    if not hasattr(obj, name):
        raise Missing(f"no {type(obj).__name__}.{name}")
    return Row(getattr(obj, name), g, "group")


def _state(which, g, n):
    if not hasattr(merovant, "dumps"):
        raise Missing("no merovant.dumps/loads")
    obj = _filled(g, n)
    data = merovant.dumps(obj)
    fn = (lambda: merovant.dumps(obj)) if which == "dumps" else (lambda: merovant.loads(data))
    return Row(fn, g, "group")


def _table_copy(g):
    table = np.zeros(6 * g)  # the bytes of g records of 48 bytes
    return Row(table.copy, g, "group")


# Table sizes of the grouped rows, at full scale; a quick run divides those
# above 10**4 by ten.
GROUPED_SIZES = (16, 10**3, 10**4, 10**5, 10**6, 10**7)


def grouped_key(nominal: int, scale: int, sorted_ids: bool) -> tuple[str, int]:
    """The name of a grouped add row and its number of groups."""
    g = nominal if nominal <= 10**4 else nominal // scale
    return f"add, G = {g:,}, {'sorted' if sorted_ids else 'random'} ids", g


def rows(scale: int) -> dict[str, Callable[[], Row]]:
    """Every row by name; scale divides the sizes (10 for a quick run)."""
    n, n_list = 10**7 // scale, 10**6 // scale
    out = {}
    for kind in cases.STREAM_KINDS:
        out[f"add_values, {kind}"] = lambda kind=kind: _stream(kind, n)
    out["add_values, calls of 1,000 values"] = lambda: _calls_of_1000(n)
    out["add_values of 1 value (per call)"] = lambda: _one_value(20_000 // scale)
    out["add_values of a list of exact floats"] = lambda: _list(cases.exact_floats, n_list)
    out["add_values of a list of np.float64 items"] = lambda: _list(cases.numpy_scalars, n_list)
    for nominal in GROUPED_SIZES:
        for sorted_ids in (False, True):
            key, g = grouped_key(nominal, scale, sorted_ids)
            out[key] = lambda g=g, s=sorted_ids: _grouped(g, n, s)
    out["add_values_parallel, default threads"] = lambda: _parallel(n)
    for g in (10**6 // scale, 10**7 // scale):
        for name in ("result_arrays", "to_numpy"):
            out[f"{name}, G = {g:,}"] = lambda name=name, g=g: _read_out(name, g, n)
    g = 10**6 // scale
    out[f"dumps, G = {g:,}"] = lambda: _state("dumps", g, n)
    out[f"loads, G = {g:,}"] = lambda: _state("loads", g, n)
    out[f"copy of the table's bytes, G = {g:,}"] = lambda: _table_copy(g)
    return out


def worker(scale: int) -> None:
    table = rows(scale)
    current, row, missing = None, None, {}
    for line in sys.stdin:
        name = line.strip()
        if not name:
            continue
        try:
            if name in missing:
                raise Missing(missing[name])
            if name != current:
                current, row = None, None  # drop the last row's data first
                row = table[name]()
                current = name
                # The warm-up call also sets how many calls make one answer:
                # about a tenth of a second of them, so that quick rows are
                # not one noisy call each.
                reps = min(15, max(1, int(0.1 / once(row.fn))))
            seconds = statistics.median(once(row.fn) for _ in range(reps))
            answer = {"seconds": seconds, "per": row.per, "unit": row.unit}
        except (Missing, ImportError, AttributeError) as why:
            missing[name] = str(why)
            answer = {"missing": str(why)}
        print(json.dumps(answer), flush=True)


if __name__ == "__main__":
    ap = argparse.ArgumentParser(description="merovant's own benchmark rows, as a worker process")
    ap.add_argument("--worker", action="store_true", required=True)
    ap.add_argument("--scale", type=int, default=1)
    worker(ap.parse_args().scale)
