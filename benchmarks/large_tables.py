"""Large grouped tables end to end, and the steps of it that run on the pool:
creating the table (its first touch), to_numpy, dumps and loads, on all the
pool's threads and on one, against polars group_by().agg of the seven
statistics (all its threads; left out if polars is missing) and against a
copy of the table's bytes.

Every contender of a case runs once per round, in turn, and each figure is
the median over the rounds. Prints a markdown table.

    tools/py314 sh -c 'tools/dev install && build/venv/bin/python benchmarks/large_tables.py'
    ... benchmarks/large_tables.py --groups 1000000 --pairs 10000000 --rounds 7
"""

import argparse
import statistics
import time

import numpy as np

import merovant

STATS = ["count", "sum", "mean", "min", "max", "var", "std"]


def race(contenders, rounds):
    times = {name: [] for name in contenders}
    for _ in range(rounds):
        for name, fn in contenders.items():
            t = time.perf_counter()
            fn()
            times[name].append(time.perf_counter() - t)
    return {name: statistics.median(ts) for name, ts in times.items()}


def threads(k, fn):
    def run():
        before = merovant.get_num_threads()
        merovant.set_num_threads(k)
        try:
            return fn()
        finally:
            merovant.set_num_threads(before)

    return run


def polars_seven(ids, x):
    try:
        import polars as pl
    except ImportError:
        return None
    frame = pl.DataFrame({"g": ids, "x": x})
    col = pl.col("x")
    aggs = [
        pl.len(),
        col.sum().alias("sum"),
        col.mean().alias("mean"),
        col.min().alias("min"),
        col.max().alias("max"),
        col.var(ddof=0).alias("var"),
        col.std(ddof=0).alias("std"),
    ]
    return lambda: frame.group_by("g").agg(aggs)


def case(g, n, rounds, all_threads):
    rng = np.random.default_rng(3)
    ids = rng.integers(0, g, n)
    x = rng.standard_normal(n)
    full = merovant.GroupedStreamStats(g)
    full.add(ids, x)
    state = merovant.dumps(full)
    table_bytes = np.frombuffer(state, dtype=np.uint8)

    def end_to_end():
        obj = merovant.GroupedStreamStats(g)
        obj.add(ids, x)
        return obj.to_numpy()

    rows = {}
    for label, k in ((f"{all_threads} threads", all_threads), ("1 thread", 1)):
        rows[f"end to end (new, add, to_numpy), {label}"] = threads(k, end_to_end)
        rows[f"create the table, {label}"] = threads(k, lambda: merovant.GroupedStreamStats(g))
        rows[f"to_numpy, {label}"] = threads(k, full.to_numpy)
        rows[f"dumps, {label}"] = threads(k, lambda: merovant.dumps(full))
        rows[f"loads, {label}"] = threads(k, lambda: merovant.loads(state))
    rows["a copy of the table's bytes (NumPy, one thread)"] = table_bytes.copy
    peer = polars_seven(ids, x)
    if peer is not None:
        rows["polars group_by().agg, 7 statistics"] = peer
    return race(rows, rounds)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--groups", type=int, nargs="*", default=[10**6, 10**7])
    ap.add_argument("--pairs", type=int, default=10**7)
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()
    k = merovant.get_num_threads()
    for g in args.groups:
        res = case(g, args.pairs, args.rounds, k)
        print(f"\n### G = {g:,}, {args.pairs:,} random pairs (medians of {args.rounds} rounds)\n")
        print("| step | ms | ratio |")
        print("|---|---:|---|")
        e2e = res[f"end to end (new, add, to_numpy), {k} threads"]
        polars = res.get("polars group_by().agg, 7 statistics")
        copy = res["a copy of the table's bytes (NumPy, one thread)"]
        for name, t in res.items():
            note = ""
            if name.startswith("end to end") and polars:
                note = f"{t / polars:.2f} × polars"
            elif name.startswith("loads"):
                note = f"{t / copy:.2f} × the copy"
            elif name.endswith("1 thread"):
                many = res[name.replace("1 thread", f"{k} threads")]
                note = f"{t / many:.2f} × {k} threads' time"
            print(f"| {name} | {t * 1e3:,.1f} | {note} |")
        if polars is None:
            print("\n(polars is not installed: no peer row)")
        del e2e


if __name__ == "__main__":
    main()
