"""merovant demo: a few million values through both types, next to NumPy, and
the friendly types on a read-only float32 array with int8 ids.

Run with `make demo` (it builds the Python 3.14 environment and installs the
package first).
"""

import time

import numpy as np

import merovant
from merovant import CyGroupedStreamStats, CyStreamStats

KEYS = ("count", "sum", "mean", "min", "max", "var", "std")


def numpy_stats(x):
    return {
        "count": x.size,
        "sum": float(x.sum()),
        "mean": float(x.mean()),
        "min": float(x.min()),
        "max": float(x.max()),
        "var": float(x.var()),
        "std": float(x.std()),
    }


def show(title, ours, theirs):
    print(f"\n{title}")
    print(f"  {'':6} {'merovant':>24} {'NumPy':>24} {'rel. diff':>10}")
    for k in KEYS:
        a, b = ours[k], theirs[k]
        rel = abs(a - b) / abs(b) if b else abs(a - b)
        print(f"  {k:6} {a!r:>24} {b!r:>24} {rel:10.1e}")


def timed(f):
    t = time.perf_counter()
    f()
    return time.perf_counter() - t


def main():
    rng = np.random.default_rng(2026)
    n = 4_000_000
    values = rng.normal(loc=1e6, scale=25.0, size=n)
    print(f"merovant {merovant.__version__}: {n:,} values, normal(1e6, 25)")

    # One stream, fed from an array in four chunks, in place and without the
    # interpreter lock.
    s = CyStreamStats()
    t = timed(lambda: [s.add_values(chunk) for chunk in np.array_split(values, 4)])
    show(f"CyStreamStats over a float64 array, 4 chunks ({t * 1e3:.1f} ms)", s.result(), numpy_stats(values))

    # The same values as a Python list take the iterable path; merging two
    # halves gives the statistics of the whole.
    as_list = values[: n // 4].tolist()
    left, right = CyStreamStats(), CyStreamStats()
    t = timed(lambda: (left.add_values(as_list[: n // 8]), right.add_values(as_list[n // 8 :])))
    left.merge(right)
    show(
        f"CyStreamStats over a list of {len(as_list):,} floats, two halves merged ({t * 1e3:.1f} ms)",
        left.result(),
        numpy_stats(values[: n // 4]),
    )

    # Every second element: a strided view, read through its stride.
    strided = CyStreamStats()
    strided.add_values(values[::2])
    show("CyStreamStats over values[::2] (strided view)", strided.result(), numpy_stats(values[::2]))

    # Grouped: many streams at once, addressed by int64 group ids.
    n_groups = 1000
    ids = rng.integers(0, n_groups, size=n)
    g = CyGroupedStreamStats(n_groups)
    t = timed(lambda: g.add(ids, values))
    arrays = g.result_arrays()
    print(f"\nCyGroupedStreamStats: {n:,} values in {n_groups} groups ({t * 1e3:.1f} ms); a sample of groups")
    print(
        f"  {'group':>5} {'count':>6} {'mean (merovant)':>20} {'mean (NumPy)':>20} {'var (merovant)':>18} {'var (NumPy)':>18}"
    )
    for gid in (0, 1, 17, 500, 999):
        x = values[ids == gid]
        print(
            f"  {gid:5d} {arrays['count'][gid]:6d} {arrays['mean'][gid]:20.10f} {x.mean():20.10f}"
            f" {arrays['var'][gid]:18.10f} {x.var():18.10f}"
        )
    total = sum(arrays["count"])
    print(f"  counts add up to {total:,}; empty groups: {sum(c == 0 for c in arrays['count'])}")

    # The friendly types: any real dtype, read-only arrays, NumPy read-outs,
    # and the exact state as bytes.
    readings = values.astype(np.float32)
    readings.flags.writeable = False  # as pandas and polars hand columns out
    f = merovant.StreamStats()
    f.add_values(readings)
    same = merovant.CyStreamStats()
    same.add_values(readings.astype(np.float64))
    print(f"\n{f!r}: a read-only float32 array, the same bits as converting first: {f.result() == same.result()}")
    codes = (ids % 7).astype(np.int8)  # category codes, say
    fg = merovant.GroupedStreamStats(7)
    fg.add(codes, readings)
    table = fg.to_numpy()
    t_np = timed(fg.to_numpy)
    print(
        f"{fg!r}: int8 ids; to_numpy() in {t_np * 1e6:.0f} us -> "
        f"{', '.join(f'{k} {v.dtype}' for k, v in table.items())}"
    )
    state = merovant.dumps(fg)
    back = merovant.loads(state)
    print(
        f"dumps: {len(state):,} bytes; loads gives back the same table: "
        f"{all(np.array_equal(a, b, equal_nan=True) for a, b in zip(back.to_numpy().values(), table.values()))}"
    )


if __name__ == "__main__":
    main()
