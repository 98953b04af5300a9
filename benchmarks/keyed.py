"""KeyedStreamStats against polars group_by and DuckDB GROUP BY (all threads),
and ExactKeyedStreamStats against KeyedStreamStats, end to end: a new
table, add, to_numpy(); the inputs are made before the timing. Rows as a Markdown table on stdout (and JSON with --json-out).

    tools/py314 tools/dev python benchmarks/keyed.py [--quick] [--json-out PATH]
"""

import argparse
import json
import sys

import numpy as np

sys.path.insert(0, __import__("os").path.dirname(__file__))

from timing import measure  # noqa: E402

from merovant import ExactKeyedStreamStats, GroupedStreamStats, KeyedStreamStats  # noqa: E402

STATS = ("count", "sum", "mean", "min", "max", "var", "std")


def _optional(name):
    try:
        return __import__(name)
    except ImportError:
        return None


pl = _optional("polars")
pa = _optional("pyarrow")
duckdb = _optional("duckdb")
pd = _optional("pandas")


def keyed(keys, values, columns=1, kind=KeyedStreamStats):
    def run():
        t = kind(columns)
        t.add(keys, values)
        return t.to_numpy()

    return run


def polars_group_by(df, on=("v",)):
    aggs = []
    for c in on:
        col = pl.col(c)
        aggs += [
            col.count().alias(f"{c}_count"),
            col.sum().alias(f"{c}_sum"),
            col.mean().alias(f"{c}_mean"),
            col.min().alias(f"{c}_min"),
            col.max().alias(f"{c}_max"),
            col.var(ddof=0).alias(f"{c}_var"),
            col.std(ddof=0).alias(f"{c}_std"),
        ]

    def run():
        return df.group_by("k").agg(aggs)

    return run


def duckdb_group_by(con, table):
    sql = f"SELECT k, count(v), sum(v), avg(v), min(v), max(v), var_pop(v), stddev_pop(v) FROM {table} GROUP BY k"

    def run():
        return con.execute(sql).fetchnumpy()

    return run


def ratio(a, b):
    return f"{a / b:.2f}" if b else "-"


def keyed_cases(n, report=None):
    """The rows: (case, {contender: seconds per row}, target ratio (of the
    first contender over the one named), goal) for each case; with a
    run.py Report, added to it as the section "keyed tables"."""
    rng = np.random.default_rng(0)
    values = rng.normal(0, 1, n)
    con = duckdb.connect() if duckdb is not None else None
    out = []

    def row(case, contenders, target=None):
        per_row = measure({k: v for k, v in contenders.items() if v is not None}, n)
        out.append((case, per_row, target))
        if report is not None:
            report.add("keyed tables", "row", case, per_row)
            if target is not None:
                peer, goal = target
                if peer in per_row:
                    report.target(f"keyed: {case}, x {peer}", per_row["keyed"] / per_row[peer], goal)
        ms = {k: 1e3 * t * n for k, t in per_row.items()}
        parts = [f"{k} {v:.1f} ms" for k, v in ms.items()]
        rel = [f"keyed/{k} {ratio(ms['keyed'], v)}" for k, v in ms.items() if k != "keyed"]
        goal = f" | goal: {target[1]} x {target[0]}" if target else ""
        print(f"| {case} | " + " | ".join(parts) + " | " + ", ".join(rel) + goal + " |", flush=True)

    for distinct in (10**3, 10**6):
        pool = rng.integers(0, 1 << 62, distinct, dtype=np.int64)
        keys = pool[rng.integers(0, distinct, n)]
        contenders = {"keyed": keyed(keys, values)}
        if pl is not None:
            contenders["polars"] = polars_group_by(pl.DataFrame({"k": keys, "v": values}))
        if con is not None and pa is not None:
            con.register(f"ints{distinct}", pa.table({"k": keys, "v": values}))
            contenders["duckdb"] = duckdb_group_by(con, f"ints{distinct}")
        row(f"int64 keys over 2^62, {distinct:.0e} distinct", contenders, ("polars", "<= 1.0"))
        exact = {"keyed": keyed(keys, values, kind=ExactKeyedStreamStats), "welford": contenders["keyed"]}
        row(f"order-free records: int64 keys, {distinct:.0e} distinct", exact, ("welford", "<= 1.1"))

    if pa is not None:
        for distinct in (10**3, 10**6):
            pool = np.array([f"{i:07d}abcdefghijklmnopq"[: 8 + i % 17] for i in range(distinct)], dtype=object)
            keys = pa.array(pool[rng.integers(0, distinct, n)], type=pa.string())
            contenders = {"keyed": keyed(keys, values)}
            if pl is not None:
                contenders["polars"] = polars_group_by(pl.DataFrame({"k": pl.from_arrow(keys), "v": values}))
            if con is not None:
                con.register(f"strs{distinct}", pa.table({"k": keys, "v": values}))
                contenders["duckdb"] = duckdb_group_by(con, f"strs{distinct}")
            row(f"string keys (8-24 bytes, Arrow), {distinct:.0e} distinct", contenders, ("polars", "<= 1.0"))
            exact = {"keyed": keyed(keys, values, kind=ExactKeyedStreamStats), "welford": contenders["keyed"]}
            row(f"order-free records: string keys, {distinct:.0e} distinct", exact, ("welford", "<= 1.1"))

    if pd is not None:
        codes = rng.integers(0, 1000, n).astype(np.int16)
        cat = pd.Categorical.from_codes(codes, categories=[f"c{i}" for i in range(1000)])

        def grouped():
            g = GroupedStreamStats(1000)
            g.add(codes, values)
            return g.to_numpy()

        row(
            "pandas Categorical key, 1e3 categories",
            {"keyed": keyed(cat, values), "grouped on codes": grouped},
            ("grouped on codes", "<= 1.2"),
        )
        wide = rng.normal(0, 1, (n, 8))

        def separate():
            out = []
            for j in range(8):
                t = KeyedStreamStats()
                t.add(cat, wide[:, j])
                out.append(t.to_numpy())
            return out

        contenders = {"keyed": keyed(cat, wide, 8), "8 separate adds": separate}
        if pl is not None:
            df = pl.DataFrame(
                {"k": pl.Series(cat.astype(str)).cast(pl.Categorical), **{f"v{j}": wide[:, j] for j in range(8)}}
            )
            contenders["polars"] = polars_group_by(df, [f"v{j}" for j in range(8)])
        row("8 value columns, categorical key", contenders, ("8 separate adds", "<= 0.5"))
    return out


def memory_per_key():
    """Bytes per key at 10^6 int64 keys, for one and for eight value columns,
    of the Welford records and of the order-free ones."""
    rng = np.random.default_rng(1)
    pool = rng.integers(0, 1 << 62, 10**6, dtype=np.int64)
    figures = {}
    for kind, label in ((KeyedStreamStats, ""), (ExactKeyedStreamStats, "order-free, ")):
        for k in (1, 8):
            t = kind(k)
            t.add(pool, rng.normal(0, 1, (10**6, k)) if k > 1 else rng.normal(0, 1, 10**6))
            figures[f"{label}{k} value column(s)"] = t._memory() / 10**6
    return figures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="10^6 rows instead of 10^7")
    parser.add_argument("--json-out")
    args = parser.parse_args()
    n = 10**6 if args.quick else 10**7
    rows = keyed_cases(n)
    memory = memory_per_key()
    for k, b in memory.items():
        print(f"memory at 10^6 int64 keys, {k}: {b:.1f} bytes per key")
    if args.json_out:
        with open(args.json_out, "w") as f:
            json.dump(
                {
                    "rows": [
                        {"case": c, "ms": {k: 1e3 * t * n for k, t in r.items()}, "target": g} for c, r, g in rows
                    ],
                    "memory": memory,
                },
                f,
                indent=1,
            )


if __name__ == "__main__":
    main()
