"""The order-free types against today's types and the peers: one stream of
10^7 float64 values on all threads and on one, and grouped adds of 10^7
random pairs over 16 and 1,000 groups on all threads, with the targets each
row is held to.

    make python ARGS=benchmarks/exact.py     (or: tools/py314 tools/dev python benchmarks/exact.py)

Inputs are made before the timing; every contender runs in turn, round after
round (timing.py), and the figures are medians in ns per value.
"""

import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import merovant  # noqa: E402
from peers import Peers, grouped_peers, stream_peers  # noqa: E402
from timing import measure  # noqa: E402

N = 10**7


def with_threads(n, fn):
    def run():
        before = merovant.get_num_threads()
        merovant.set_num_threads(n)
        try:
            fn()
        finally:
            merovant.set_num_threads(before)
    return run


def main():
    peers = Peers()
    threads = merovant.get_num_threads()
    x = np.random.default_rng(0).standard_normal(N)

    def exact_stream():
        merovant.ExactStreamStats().add_values(x)

    def welford_stream():
        merovant.StreamStats().add_values(x)

    cases = {
        f"ExactStreamStats, {threads} threads": exact_stream,
        "ExactStreamStats, 1 thread": with_threads(1, exact_stream),
        "StreamStats": welford_stream,
    }
    polars = {k: v for k, v in stream_peers(peers, x).items() if k.startswith("polars")}
    stream = measure({**cases, **polars}, N)
    targets = []
    print(f"one stream, {N:,} N(0,1) values (ns per value)")
    for name, t in stream.items():
        print(f"  {name:40} {t * 1e9:7.2f}")
    one = stream["ExactStreamStats, 1 thread"] / stream["StreamStats"]
    targets.append(("one thread ≤ 2.0 × StreamStats.add_values", one, one <= 2.0))
    if polars:
        ratio = stream[f"ExactStreamStats, {threads} threads"] / stream[next(iter(polars))]
        targets.append((f"all threads ≤ 0.5 × polars' seven statistics", ratio, ratio <= 0.5))
    for g in (16, 1000):
        ids = np.random.default_rng(g).integers(0, g, N)

        def exact_grouped(g=g, ids=ids):
            merovant.ExactGroupedStreamStats(g).add(ids, x)

        rows = {f"ExactGroupedStreamStats, {threads} threads": exact_grouped,
                "ExactGroupedStreamStats, 1 thread": with_threads(1, exact_grouped)}
        duck = {k: v for k, v in grouped_peers(peers, ids, x, g).items() if k.startswith("DuckDB")}
        got = measure({**rows, **duck}, N)
        print(f"grouped, {N:,} random pairs over {g:,} groups (ns per pair)")
        for name, t in got.items():
            print(f"  {name:40} {t * 1e9:7.2f}")
        if duck:
            ratio = got[f"ExactGroupedStreamStats, {threads} threads"] / got["DuckDB GROUP BY"]
            targets.append((f"grouped G = {g:,}, all threads: ahead of DuckDB GROUP BY", ratio, ratio < 1.0))
    print("\ntargets (ratio of times)")
    for what, ratio, met in targets:
        print(f"  {'met   ' if met else 'MISSED'} {ratio:5.2f}  {what}")
    for note in peers.notes():
        print("note:", note)


if __name__ == "__main__":
    main()
