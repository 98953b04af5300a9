"""CyGroupedStreamStats.add on several threads against one thread (the
sequential loop), timed in one interleaved run, with the tables compared.

    tools/py314 tools/dev install
    tools/py314 build/venv/bin/python benchmarks/grouped_threads.py [--rounds 5] [--threads 16] [--n 10000000]

Every round runs every case once with each thread count, in turn, so that
all of them see the same state of the machine; a speedup is the median over
rounds of the ratio taken within a round. Each timed add goes into a fresh
table, made (and its pages touched) before the clock starts. After the
rounds, the table of each thread count is compared byte for byte with the
sequential one (memcmp of the records).
"""

import argparse
import ctypes
import statistics
import time

import numpy as np

import merovant
from merovant import CyGroupedStreamStats

RECORD = 48  # bytes of one record: count, total, mean, m2, minimum, maximum


def table_bytes(g, ng):
    """The record table of g as bytes. Benchmark-only: reads the object's
    layout (after the object header: n_groups, then the table pointer)."""
    ptr = ctypes.c_void_p.from_address(id(g) + 24).value
    return ctypes.string_at(ptr, ng * RECORD)


def make_ids(kind, ng, n, rng):
    ids = rng.integers(0, ng, n, dtype=np.int64)
    if kind == "sorted":
        ids.sort()
    elif kind == "clustered":
        # Blocks of consecutive ids, the blocks in shuffled order.
        ids.sort()
        blocks = np.array_split(ids, 64)
        order = rng.permutation(len(blocks))
        ids = np.concatenate([blocks[k] for k in order])
    return ids


def run_once(ng, ids, vals, threads):
    g = CyGroupedStreamStats(ng)
    merovant.set_num_threads(threads)
    t = time.perf_counter()
    g.add(ids, vals)
    return time.perf_counter() - t, g


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--threads", type=int, nargs="*", default=[16])
    ap.add_argument("--n", type=int, default=10_000_000)
    ap.add_argument("--cases", nargs="*", default=None, help="e.g. random:100000 sorted:1000")
    args = ap.parse_args()
    n = args.n
    cases = [
        ("random", 16),
        ("random", 1000),
        ("random", 10**4),
        ("random", 10**5),
        ("random", 10**6),
        ("random", 10**7),
        ("sorted", 16),
        ("sorted", 1000),
        ("sorted", 10**5),
        ("sorted", 10**6),
        ("sorted", 10**7),
        ("clustered", 10**6),
    ]
    if args.cases:
        cases = [(c.split(":")[0], int(c.split(":")[1])) for c in args.cases]
    rng = np.random.default_rng(7)
    data = {c: (make_ids(c[0], c[1], n, rng), rng.standard_normal(n)) for c in cases}
    counts = [1, *args.threads]
    times = {(c, t): [] for c in cases for t in counts}
    ratios = {(c, t): [] for c in cases for t in args.threads}
    tables = {}
    for r in range(args.rounds):
        for c in cases:
            ids, vals = data[c]
            round_times = {}
            for t in counts:
                sec, g = run_once(c[1], ids, vals, t)
                round_times[t] = sec
                times[(c, t)].append(sec)
                if r == 0:
                    tables[(c, t)] = table_bytes(g, c[1])
                del g
            for t in args.threads:
                ratios[(c, t)].append(round_times[1] / round_times[t])
    merovant.set_num_threads(max(counts))

    print(f"n = {n:,} int64 ids, float64 N(0,1) values; {args.rounds} rounds; ns per pair (median)")
    head = "| ids | groups | 1 thread | " + " | ".join(f"{t} threads | speedup" for t in args.threads) + " | tables |"
    print(head)
    print("|" + "---|" * (head.count("|") - 1))
    for c in cases:
        same = all(tables[(c, t)] == tables[(c, 1)] for t in args.threads)
        cells = [c[0], f"{c[1]:,}", f"{statistics.median(times[(c, 1)]) / n * 1e9:.2f}"]
        for t in args.threads:
            rs = ratios[(c, t)]
            cells += [
                f"{statistics.median(times[(c, t)]) / n * 1e9:.2f}",
                f"{statistics.median(rs):.2f} ({min(rs):.2f}-{max(rs):.2f})",
            ]
        cells.append("identical" if same else "DIFFER")
        print("| " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
