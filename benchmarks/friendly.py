"""What the friendly layer costs and saves, next to the Cy types.

    make python ARGS=benchmarks/friendly.py      (about half a minute)

Every case runs its contenders in turn, round after round, and reports the
median time of each; ratios are taken within a round. Prints a table; writes
nothing.
"""

import statistics
import sys
import time

import numpy as np

import merovant
from merovant import CyGroupedStreamStats, CyStreamStats, GroupedStreamStats, StreamStats

ROUNDS = 7


def timed(call, repeat=1):
    start = time.perf_counter()
    for _ in range(repeat):
        call()
    return (time.perf_counter() - start) / repeat


def race(contenders, repeat=1):
    """{name: median seconds}, the contenders interleaved in every round."""
    times = {name: [] for name in contenders}
    for _ in range(ROUNDS):
        for name, call in contenders.items():
            times[name].append(timed(call, repeat))
    return {name: statistics.median(t) for name, t in times.items()}


def report(title, results, per=None, unit="ms", scale=1e3):
    print(f"\n{title}")
    base = next(iter(results.values()))
    for name, t in results.items():
        extra = f"  {t / per * 1e9:8.2f} ns/elem" if per else ""
        print(f"  {name:42} {t * scale:10.3f} {unit}{extra}  ({t / base:5.2f} x first)")


def main():
    rng = np.random.default_rng(0)
    n = 10_000_000
    x64 = rng.normal(size=n)
    x32 = x64.astype(np.float32)
    ids = rng.integers(0, 1000, n)

    def feed(kind, values):
        return lambda: kind().add_values(values)

    report(
        "one stream, 10^7 values",
        race(
            {
                "CyStreamStats, float64": feed(CyStreamStats, x64),
                "StreamStats, float64": feed(StreamStats, x64),
                "StreamStats, float32 (converted in the loop)": feed(StreamStats, x32),
                "CyStreamStats, float32 after astype(float64)": lambda: CyStreamStats().add_values(
                    x32.astype(np.float64)
                ),
                "StreamStats, float64, skipna": lambda: StreamStats().add_values(x64, skipna=True),
            }
        ),
        per=n,
    )

    one = np.ones(1)
    cy, friendly = CyStreamStats(), StreamStats()
    report(
        "one value per call",
        race(
            {
                "CyStreamStats.add_values": lambda: cy.add_values(one),
                "StreamStats.add_values": lambda: friendly.add_values(one),
            },
            repeat=20_000,
        ),
        unit="us",
        scale=1e6,
    )

    ten, ten_list, ten_ids = np.arange(10.0), [float(i) for i in range(10)], [i % 4 for i in range(10)]
    gcy, gfriendly = CyGroupedStreamStats(4), GroupedStreamStats(4)
    report(
        "ten values or pairs per call",
        race(
            {
                "CyStreamStats.add_values(list)": lambda: cy.add_values(ten_list),
                "StreamStats.add_values(list)": lambda: friendly.add_values(ten_list),
                "StreamStats.add_values(list, skipna=True)": lambda: friendly.add_values(ten_list, skipna=True),
                "StreamStats.add_values(memoryview)": lambda: friendly.add_values(memoryview(ten)),
                "CyGroupedStreamStats.add(list, list)": lambda: gcy.add(ten_ids, ten_list),
                "GroupedStreamStats.add(list, list)": lambda: gfriendly.add(ten_ids, ten_list),
                "GroupedStreamStats.add(array, list)": lambda: gfriendly.add(np.array(ten_ids), ten_list),
                "StreamStats.result()": friendly.result,
                "CyStreamStats.result()": cy.result,
            },
            repeat=20_000,
        ),
        unit="us",
        scale=1e6,
    )

    def grouped(kind, gids, values):
        return lambda: kind(1000).add(gids, values)

    report(
        "grouped, 10^7 pairs, 1,000 groups",
        race(
            {
                "CyGroupedStreamStats, int64 + float64": grouped(CyGroupedStreamStats, ids, x64),
                "GroupedStreamStats, int64 + float64": grouped(GroupedStreamStats, ids, x64),
                "GroupedStreamStats, uint16 + float32": grouped(GroupedStreamStats, ids.astype(np.uint16), x32),
            }
        ),
        per=n,
    )

    small = 100_000
    id_list, value_list = ids[:small].tolist(), x64[:small].tolist()
    report(
        "grouped, lists of 10^5 pairs (the pair-by-pair path)",
        race(
            {
                "CyGroupedStreamStats": grouped(CyGroupedStreamStats, id_list, value_list),
                "GroupedStreamStats": grouped(GroupedStreamStats, id_list, value_list),
            }
        ),
        per=small,
    )

    try:
        import pandas as pd
    except ImportError:
        pd = None
    if pd is not None:
        m = 2_000_000
        nullable = pd.array(x64[:m], dtype="Float64")
        report(
            "pandas, 2 x 10^6 values",
            race(
                {
                    "StreamStats, Series float64": feed(StreamStats, pd.Series(x64[:m])),
                    "StreamStats, Float64 (nullable, chunks)": feed(StreamStats, nullable),
                    "CyStreamStats, Series (iterated)": feed(CyStreamStats, pd.Series(x64[:m])),
                }
            ),
            per=m,
        )

    big = GroupedStreamStats(1_000_000)
    big.add(rng.integers(0, 1_000_000, 3_000_000), rng.normal(size=3_000_000))
    table = np.empty(1_000_000 * 48, dtype=np.uint8)
    results = race(
        {
            "result_arrays()": big.result_arrays,
            "to_numpy()": big.to_numpy,
            "dumps()": lambda: merovant.dumps(big),
            "copy of the table's bytes (48 MB)": lambda: table.copy(),
        }
    )
    report("read-outs at 10^6 groups", results)
    ratio = results["result_arrays()"] / results["to_numpy()"]
    print(f"  to_numpy is {ratio:.0f} x faster than result_arrays")
    data = merovant.dumps(big)
    results = race(
        {
            "loads()": lambda: merovant.loads(data),
            "copy of the table's bytes (48 MB)": lambda: table.copy(),
        }
    )
    report("loads at 10^6 groups", results)
    print(f"\nPython {sys.version.split()[0]}, NumPy {np.__version__}, merovant {merovant.__version__}")


if __name__ == "__main__":
    main()
