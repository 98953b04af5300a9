"""KeyedStreamStats against polars group_by and DuckDB GROUP BY (all threads),
end to end: a new table, add, to_numpy(); the inputs are made before the
timing. Rows as a Markdown table on stdout (and JSON with --json-out).

    tools/py314 tools/dev python benchmarks/keyed.py [--quick] [--json-out PATH]
"""

import argparse
import json
import sys

import numpy as np

sys.path.insert(0, __import__("os").path.dirname(__file__))

from timing import measure  # noqa: E402

from merovant import GroupedStreamStats, KeyedStreamStats  # noqa: E402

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


def keyed(keys, values, columns=1):
    def run():
        t = KeyedStreamStats(columns)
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="10^6 rows instead of 10^7")
    parser.add_argument("--json-out")
    args = parser.parse_args()
    n = 10**6 if args.quick else 10**7
    rng = np.random.default_rng(0)
    values = rng.normal(0, 1, n)
    rows = []
    con = duckdb.connect() if duckdb is not None else None

    def row(case, contenders, target=None):
        times = measure({k: v for k, v in contenders.items() if v is not None}, 1)
        entry = {"case": case, "ms": {k: 1e3 * t for k, t in times.items()}, "target": target}
        rows.append(entry)
        ms = entry["ms"]
        parts = [f"{k} {v:.1f} ms" for k, v in ms.items()]
        base = ms["keyed"]
        rel = [f"keyed/{k} {ratio(base, v)}" for k, v in ms.items() if k != "keyed"]
        print(
            f"| {case} | "
            + " | ".join(parts)
            + " | "
            + ", ".join(rel)
            + (f" | goal: {target}" if target else "")
            + " |",
            flush=True,
        )

    for distinct in (10**3, 10**6):
        pool = rng.integers(0, 1 << 62, distinct, dtype=np.int64)
        keys = pool[rng.integers(0, distinct, n)]
        contenders = {"keyed": keyed(keys, values)}
        if pl is not None:
            contenders["polars"] = polars_group_by(pl.DataFrame({"k": keys, "v": values}))
        if con is not None:
            con.register(
                f"ints{distinct}",
                pa.table({"k": keys, "v": values}) if pa is not None else pd.DataFrame({"k": keys, "v": values}),
            )
            contenders["duckdb"] = duckdb_group_by(con, f"ints{distinct}")
        row(f"int64 keys over 2^62, {distinct:.0e} distinct", contenders, "<= 1.0 x polars, ahead of DuckDB")

    if pa is not None:
        for distinct in (10**3, 10**6):
            lengths = rng.integers(8, 25, distinct)
            letters = np.frombuffer(b"abcdefghijklmnopqrstuvwxyz0123456789", dtype=np.uint8)
            pool = np.array(["".join(map(chr, letters[rng.integers(0, 36, m)])) for m in lengths], dtype=object)
            # Distinct strings: a running number in the first characters.
            pool = np.array([f"{i:07d}{s}"[: max(8, len(s))] for i, s in enumerate(pool)], dtype=object)
            keys = pa.array(pool[rng.integers(0, distinct, n)], type=pa.string())
            contenders = {"keyed": keyed(keys, values)}
            if pl is not None:
                contenders["polars"] = polars_group_by(pl.DataFrame({"k": pl.from_arrow(keys), "v": values}))
            if con is not None:
                con.register(f"strs{distinct}", pa.table({"k": keys, "v": values}))
                contenders["duckdb"] = duckdb_group_by(con, f"strs{distinct}")
            row(f"string keys (8-24 bytes, Arrow), {distinct:.0e} distinct", contenders, "<= 1.0 x polars")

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
            "within 1.2 x GroupedStreamStats on the codes",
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
        row("8 value columns, categorical key", contenders, "<= 0.5 x 8 separate adds")

    t = KeyedStreamStats()
    pool = rng.integers(0, 1 << 62, 10**6, dtype=np.int64)
    t.add(pool, np.ones(10**6))
    print(f"\nmemory at 10^6 int64 keys, one value column: {t._memory() / 10**6:.1f} bytes per key")
    s = KeyedStreamStats(columns=8)
    s.add(pool, np.ones((10**6, 8)))
    print(f"memory at 10^6 int64 keys, 8 value columns: {s._memory() / 10**6:.1f} bytes per key")
    if args.json_out:
        with open(args.json_out, "w") as f:
            json.dump(rows, f, indent=1)


if __name__ == "__main__":
    main()
