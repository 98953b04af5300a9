"""Generated data sets of files for the demo and the benchmark of the
merovant command: a string key, a date and float columns, written once into
a folder and kept (a marker file says the set is complete)."""

import os
from pathlib import Path

import numpy as np

ROWS_PER_FILE = 10_000_000


def generate(folder, rows, fmt="parquet", n_keys=10_000, n_floats=4, seed=1):
    """Writes `rows` rows in files of up to ROWS_PER_FILE into `folder`
    (parquet or csv) unless they are there already; returns the folder."""
    import pyarrow as pa
    import pyarrow.csv as pacsv
    import pyarrow.parquet as pq

    folder = Path(folder)
    marker = folder / f"_complete-{rows}-{n_keys}-{n_floats}"
    if marker.exists():
        return folder
    folder.mkdir(parents=True, exist_ok=True)
    for stale in folder.iterdir():
        stale.unlink()
    rng = np.random.default_rng(seed)
    names = pa.array([f"key-{i:0{len(str(n_keys))}d}-{'x' * (i % 13)}" for i in range(n_keys)])
    start = np.datetime64("2026-01-01")
    for index, lo in enumerate(range(0, rows, ROWS_PER_FILE)):
        n = min(ROWS_PER_FILE, rows - lo)
        columns = {
            "key": names.take(pa.array(rng.integers(0, n_keys, n))),
            "day": pa.array(start + rng.integers(0, 365, n).astype("timedelta64[D]")),
        }
        for j in range(n_floats):
            # Six decimals: the same numbers in every format, and short in CSV.
            columns[f"x{j}"] = np.round(rng.normal(100.0 * j, 1.0 + j, n), 6)
        table = pa.table(columns)
        path = folder / f"part-{index:04d}.{fmt}"
        if fmt == "parquet":
            pq.write_table(table, path)
        else:
            pacsv.write_csv(table, path)
    marker.touch()
    return folder


def files_of(folder, fmt):
    return sorted(str(p) for p in Path(folder).glob(f"*.{fmt}"))


def total_bytes(folder, fmt):
    return sum(os.path.getsize(p) for p in files_of(folder, fmt))


def generate_many_keys(folder, rows, fmt="parquet", n_keys=1_000_000, n_floats=4, files=10, seed=2):
    """Many keys: a string key drawn Zipf(1.1) over `n_keys` values (so
    that the keys present are fewer, the common ones much more common), 4
    float64 columns with 1 % NaN, in `files` files."""
    import pyarrow as pa
    import pyarrow.csv as pacsv
    import pyarrow.parquet as pq

    folder = Path(folder)
    marker = folder / f"_complete-zipf-{rows}-{n_keys}-{n_floats}-{files}"
    if marker.exists():
        return folder
    folder.mkdir(parents=True, exist_ok=True)
    for stale in folder.iterdir():
        stale.unlink()
    rng = np.random.default_rng(seed)
    names = pa.array([f"user-{i:07d}" for i in rng.permutation(n_keys)])
    weights = np.arange(1, n_keys + 1, dtype=np.float64) ** -1.1
    cdf = np.cumsum(weights / weights.sum())
    per_file = -(-rows // files)
    for index, lo in enumerate(range(0, rows, per_file)):
        n = min(per_file, rows - lo)
        ranks = np.minimum(np.searchsorted(cdf, rng.random(n)), n_keys - 1)
        columns = {"key": names.take(pa.array(ranks))}
        for j in range(n_floats):
            x = np.round(rng.normal(100.0 * j, 1.0 + j, n), 6)
            x[rng.random(n) < 0.01] = np.nan
            columns[f"x{j}"] = x
        table = pa.table(columns)
        path = folder / f"part-{index:04d}.{fmt}"
        if fmt == "parquet":
            pq.write_table(table, path)
        else:
            pacsv.write_csv(table, path)
    marker.touch()
    return folder
