"""Timings of merovant._bridge against the Cy types and a plain copy.

Every contender of a case runs once per round, in turn, and each figure is the
median over the rounds, so that load from elsewhere on the machine hits all of
them alike. Prints markdown tables; `--quick` runs fewer rounds on smaller
inputs.

    tools/py314 sh -c 'tools/dev install && build/venv/bin/python benchmarks/bridge.py'
"""

import argparse
import statistics
import time

import numpy as np

from merovant import _bridge
from merovant._vorizi import CyGroupedStreamStats, CyStreamStats


def timed(fn):
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


def race(contenders, rounds):
    """{name: median seconds} with every contender run once per round."""
    times = {name: [] for name in contenders}
    for _ in range(rounds):
        for name, fn in contenders.items():
            times[name].append(timed(fn))
    return {name: statistics.median(ts) for name, ts in times.items()}


def table(title, header, rows):
    print(f"\n### {title}\n")
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for row in rows:
        print("| " + " | ".join(row) + " |")


def ingestion(n, rounds):
    rng = np.random.default_rng(0)
    x = rng.normal(size=n)
    s = CyStreamStats()
    single = {
        "Cy add_values, float64": lambda: s.add_values(x),
        "bridge, float64": lambda: _bridge.add_values(s, x, False),
        "bridge, float64, skipna": lambda: _bridge.add_values(s, x, True),
        "bridge, float64 read-only": lambda: _bridge.add_values(s, x_ro, False),
        "bridge, float32": lambda: _bridge.add_values(s, x32, False),
        "bridge, float16": lambda: _bridge.add_values(s, x16, False),
        "bridge, int64": lambda: _bridge.add_values(s, xi, False),
        "bridge, float64 stride -1": lambda: _bridge.add_values(s, x[::-1], False),
    }
    x_ro = x.copy()
    x_ro.flags.writeable = False
    x32 = x.astype(np.float32)
    x16 = x.astype(np.float16)
    xi = (x * 1000).astype(np.int64)
    res = race(single, rounds)
    table(
        f"One stream, {n:,} values (ns per value)", ["case", "ns"], [[k, f"{v / n * 1e9:.2f}"] for k, v in res.items()]
    )

    rows = []
    for groups in (1000, 10**6):
        ids = rng.integers(0, groups, size=n)
        ids32 = ids.astype(np.int32)
        idsu16 = ids.astype(np.uint16) if groups <= 65536 else ids.astype(np.uint32)
        g = CyGroupedStreamStats(groups)
        cases = {
            "Cy add, int64 ids, float64": lambda: g.add(ids, x),
            "bridge, int64 ids, float64": lambda: _bridge.add(g, ids, x, False, False, False),
            "bridge, int32 ids, float64": lambda: _bridge.add(g, ids32, x, False, False, False),
            "bridge, int64 ids, float32": lambda: _bridge.add(g, ids, x32, False, False, False),
            f"bridge, {idsu16.dtype} ids, float64": lambda: _bridge.add(g, idsu16, x, False, False, False),
            "bridge, int64 ids, float64, skipna": lambda: _bridge.add(g, ids, x, True, False, False),
        }
        for k, v in race(cases, rounds).items():
            rows.append([f"{groups:,}", k, f"{v / n * 1e9:.2f}"])
    table(f"Grouped, {n:,} random pairs (ns per pair)", ["groups", "case", "ns"], rows)


def read_outs(sizes, rounds):
    rows = []
    for groups in sizes:
        rng = np.random.default_rng(1)
        g = CyGroupedStreamStats(groups)
        # About two values a group, a tenth of the groups left empty.
        ids = rng.integers(0, groups, size=2 * groups)
        ids = ids[ids % 10 != 0]
        g.add(ids, rng.normal(size=ids.size))
        res = race({"result_arrays": g.result_arrays, "to_numpy": lambda: _bridge.to_numpy(g, 0)}, max(3, rounds // 2))
        rows.append(
            [
                f"{groups:,}",
                f"{res['result_arrays'] * 1e3:.1f}",
                f"{res['to_numpy'] * 1e3:.2f}",
                f"{res['result_arrays'] / res['to_numpy']:.0f}",
            ]
        )
    table("Read-out of every group (ms)", ["groups", "result_arrays", "to_numpy", "ratio"], rows)


def state(groups, rounds):
    rng = np.random.default_rng(2)
    g = CyGroupedStreamStats(groups)
    g.add(rng.integers(0, groups, size=2 * groups), rng.normal(size=2 * groups))
    data = _bridge.dumps(g)
    # The reference: the table's bytes copied into a fresh buffer.
    table_bytes = np.frombuffer(data, dtype=np.uint8)[16:].copy()
    res = race(
        {
            "copy of the table's bytes": table_bytes.copy,
            "dumps": lambda: _bridge.dumps(g),
            "loads": lambda: _bridge.loads(data, CyStreamStats, CyGroupedStreamStats),
            "CyGroupedStreamStats(n) alone": lambda: CyGroupedStreamStats(groups),
        },
        rounds,
    )
    ref = res["copy of the table's bytes"]
    table(
        f"State as bytes, {groups:,} groups ({len(data) / 2**20:.1f} MiB)",
        ["case", "ms", "x copy"],
        [[k, f"{v * 1e3:.2f}", f"{v / ref:.2f}"] for k, v in res.items()],
    )


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    rounds = 5 if args.quick else 15
    ingestion(10**6 if args.quick else 10**7, rounds)
    read_outs([10**5] if args.quick else [10**6, 10**7], rounds)
    state(10**5 if args.quick else 10**6, rounds)


if __name__ == "__main__":
    main()
