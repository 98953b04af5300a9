"""The order-free types against today's types and the peers: one stream of
10^7 float64 values on all threads and on one, and grouped adds of 10^7
random pairs over 16 and 1,000 groups on all threads, with the targets each
row is held to. `make bench` runs these rows as the section "order-free"
(benchmarks/run.py); alone:

    make python ARGS=benchmarks/exact.py

Inputs are made before the timing; every contender runs in turn, round after
round (timing.py); figures are medians in ns per value.
"""

import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import merovant  # noqa: E402
from peers import Peers, grouped_peers, stream_peers  # noqa: E402
from timing import measure  # noqa: E402

SECTION = "order-free"


def with_threads(n, fn):
    def run():
        before = merovant.get_num_threads()
        merovant.set_num_threads(n)
        try:
            fn()
        finally:
            merovant.set_num_threads(before)

    return run


def exact_cases(n, report=None, peers=None):
    """Times the rows; with a run.py Report, adds them and their targets to
    it. Returns [(what, ratio, goal)]."""
    peers = peers or Peers()
    threads = merovant.get_num_threads()
    x = np.random.default_rng(0).standard_normal(n)
    all_name, one_name = f"ExactStreamStats, {threads} threads", "ExactStreamStats, 1 thread"

    def exact_stream():
        merovant.ExactStreamStats().add_values(x)

    def welford_stream():
        merovant.StreamStats().add_values(x)

    polars = {k: v for k, v in stream_peers(peers, x).items() if k.startswith("polars")}
    stream = measure(
        {
            all_name: exact_stream,
            one_name: with_threads(1, exact_stream),
            "StreamStats add_values": welford_stream,
            **polars,
        },
        n,
    )
    targets = [
        (
            "order-free one stream, one thread / StreamStats.add_values",
            stream[one_name] / stream["StreamStats add_values"],
            "<= 1.5",
        )
    ]
    if polars:
        targets.append(
            (
                "order-free one stream, all threads / polars' seven statistics",
                stream[all_name] / stream[next(iter(polars))],
                "<= 0.5",
            )
        )
    rows = [(f"one stream, {n:,} N(0,1) values", stream)]
    for g in (16, 1000):
        ids = np.random.default_rng(g).integers(0, g, n)

        def exact_grouped(g=g, ids=ids):
            merovant.ExactGroupedStreamStats(g).add(ids, x)

        duck = {k: v for k, v in grouped_peers(peers, ids, x, g).items() if k.startswith("DuckDB")}
        got = measure(
            {
                f"ExactGroupedStreamStats, {threads} threads": exact_grouped,
                "ExactGroupedStreamStats, 1 thread": with_threads(1, exact_grouped),
                **duck,
            },
            n,
        )
        rows.append((f"grouped, G = {g:,}, {n:,} random pairs", got))
        if duck:
            targets.append(
                (
                    f"order-free grouped G = {g:,}, all threads / DuckDB GROUP BY",
                    got[f"ExactGroupedStreamStats, {threads} threads"] / got["DuckDB GROUP BY"],
                    "< 1",
                )
            )
    for what, per_group in table_bytes().items():
        print(f"{what}: {per_group:,.0f} bytes per group")
        if what.startswith("prices"):
            targets.append((f"order-free table of 10^6 groups, {what}: bytes per group", per_group, "<= 128"))
    for case, results in rows:
        if report is not None:
            report.add(SECTION, "value", case, results)
        print(case)
        for name, t in results.items():
            print(f"  {name:42} {t * 1e9:7.2f} ns")
    if report is not None:
        for what, value, goal in targets:
            report.target(what, value, goal)
    return targets


def table_bytes(groups=10**6, per_group=10):
    """Bytes per group of an ExactGroupedStreamStats of 10^6 groups, the
    table alone (its records and full forms, as merovant._exact.nbytes
    counts them), for data whose bits span few bits and for data over the
    whole double range."""
    r = np.random.default_rng(29)
    ids = np.repeat(np.arange(groups), per_group)
    data = {
        "prices in cents up to 10^6": np.round(r.uniform(0, 1e6, ids.size), 2),
        "delays, integer minutes": r.integers(-60, 1500, ids.size).astype(np.float64),
        "values over the whole double range": r.standard_normal(ids.size) * 10.0 ** r.integers(-300, 300, ids.size),
    }
    out = {}
    for what, vals in data.items():
        g = merovant.ExactGroupedStreamStats(groups)
        g.add(ids, vals)
        out[what] = merovant._exact.nbytes(g._table) / groups
    return out


def main():
    peers = Peers()
    targets = exact_cases(10**7, peers=peers)
    print("\ntargets (ratio of times)")
    for what, value, goal in targets:
        op, bound = goal.split()
        met = {"<=": value <= float(bound), "<": value < float(bound)}[op]
        print(f"  {'met   ' if met else 'MISSED'} {value:5.2f} {goal:>7}  {what}")
    for note in peers.notes():
        print("note:", note)


if __name__ == "__main__":
    main()
