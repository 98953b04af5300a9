"""The distinct-count sketch: add of 10^7 float64 values and of 10^7 strings
(NumPy StringDType, pyarrow), on one thread and on all, beside DuckDB's
approx_count_distinct and polars' n_unique on the same data where they are
installed; then the estimate's error against the exact count at 10^3 to
10^7 distinct values (10^8 with --large), beside DuckDB's. One run:

    make python ARGS=benchmarks/distinct.py

Inputs are made before the timing; contenders run in turn, round after
round (timing.py); figures are medians in ns per value.
"""

import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import merovant  # noqa: E402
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


def sketch_add(values):
    def run():
        merovant.DistinctSketch().add_values(values)

    return run


def duckdb_count(values):
    try:
        import duckdb
        import pyarrow as pa
    except ImportError:
        return {}
    con = duckdb.connect()
    con.register("t", pa.table({"x": values}))
    return {"DuckDB approx_count_distinct": lambda: con.execute("select approx_count_distinct(x) from t").fetchone()}


def polars_count(values):
    try:
        import polars as pl
    except ImportError:
        return {}
    series = pl.Series(values)
    return {"polars n_unique (exact)": lambda: series.n_unique()}


def speed(name, values, arrow_values=None):
    threads = merovant.get_num_threads()
    contenders = {
        f"DistinctSketch, {threads} threads": sketch_add(values),
        "DistinctSketch, 1 thread": with_threads(1, sketch_add(values)),
    }
    if arrow_values is not None:
        contenders["DistinctSketch, pyarrow input"] = sketch_add(arrow_values)
    contenders.update(duckdb_count(arrow_values if arrow_values is not None else values))
    contenders.update(polars_count(arrow_values if arrow_values is not None else values))
    times = measure(contenders, len(values))
    print(f"\n{name}: ns per value")
    for what, t in times.items():
        print(f"  {what:40s} {t * 1e9:8.2f}")


def errors(large):
    print("\nrelative error of the estimate (distinct float64 values, default precision 12, SE 1.6 %)")
    try:
        import duckdb
        import pyarrow as pa
    except ImportError:
        duckdb = None
    sizes = [10**3, 10**4, 10**5, 10**6, 10**7] + ([10**8] if large else [])
    for n in sizes:
        x = np.random.default_rng(n).permutation(n).astype(np.float64) * 0.5
        s = merovant.DistinctSketch()
        s.add_values(x)
        line = f"  {n:>11,}  merovant {s.estimate() / n - 1:+.4%}"
        if duckdb is not None:
            con = duckdb.connect()
            con.register("t", pa.table({"x": x}))
            got = con.execute("select approx_count_distinct(x) from t").fetchone()[0]
            line += f"   DuckDB {got / n - 1:+.4%}"
        print(line)


def memory():
    print("\nbytes held per sketch (exact set: 8 per distinct value up to 2**precision / 8; registers: 2**precision)")
    for p in (4, 10, 12, 14, 18):
        for n in (10, (1 << p) // 8, 10**6):
            s = merovant.DistinctSketch(p)
            s.add_values(np.arange(n))
            print(f"  precision {p:2d}, {n:>9,} distinct: {s.nbytes:>7,} bytes ({'exact' if s.exact else 'registers'})")


def main():
    rng = np.random.default_rng(0)
    floats = rng.standard_normal(N)
    speed("10^7 float64 (all distinct)", floats)
    words = rng.integers(0, N, N).astype(str).astype(np.dtypes.StringDType())
    try:
        import pyarrow as pa

        arrow_words = pa.array(words.astype(object))
    except ImportError:
        arrow_words = None
    speed("10^7 strings (StringDType; ~6.3 million distinct)", words, arrow_words)
    errors("--large" in sys.argv)
    memory()


if __name__ == "__main__":
    main()
