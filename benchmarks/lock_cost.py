"""What the object locks cost: the same calls timed in this build and in a
baseline build of the package, in interleaved rounds, as median ratios.

    tools/py314 build/venv/bin/python benchmarks/lock_cost.py \\
        --baseline build/base-venv/bin/python [--rounds 9]

Each round runs one worker subprocess per interpreter, in alternating order,
so that both see the same state of the machine; a worker times every row and
prints nanoseconds per call. A ratio is taken within a round (this build over
the baseline), and the table gives the median over rounds. --json-out PATH
adds the figures to a file for tools/reliability_report.py (one run per
baseline --label).
"""

import argparse
import json
import statistics
import subprocess
import sys
import time

ROWS = [
    # (name, what it measures)
    ("add_values, 1-element array", "one float64 value through the buffer path"),
    ("add_values, 1-element list", "one exact float through the list path"),
    ("add_values, list of 1000 floats", "a run of exact floats: one lock for the run"),
    ("add_values, list of 1000 np.float64", "converted items: one lock per item"),
    ("merge, one record", "a 48-byte merge"),
    ("result", "a read-out of one record"),
    ("add_values, 1e7-value array", "the buffer loop, lock released"),
    ("add, 1e7 pairs, 1000 groups, random ids", "the grouped fast loop, pair by pair"),
    ("add, 1e7 pairs, 1000 groups, sorted ids", "the grouped fast loop, run by run"),
    ("keyed add, 100 rows of known keys", "a KeyedStreamStats add that keeps the interpreter lock"),
    ("keyed merge, 100 keys", "a small keyed merge"),
    ("keyed result", "a read-out of one key"),
    ("keyed dumps, 100 keys", "a small keyed state"),
]


def worker():
    import numpy as np

    import merovant
    from merovant import KeyedStreamStats
    from merovant._vorizi import CyGroupedStreamStats, CyStreamStats

    rng = np.random.default_rng(3)
    one = np.ones(1)
    big = rng.standard_normal(10_000_000)
    floats = rng.standard_normal(1000).tolist()
    np_items = list(rng.standard_normal(1000))
    ids = rng.integers(0, 1000, big.size)
    sorted_ids = np.sort(ids)
    s, t = CyStreamStats(), CyStreamStats()
    t.add_values([1.0, 2.0])
    g = CyGroupedStreamStats(1000)
    keys, ones100 = np.arange(100, dtype=np.int64), np.ones(100)
    k, k2 = KeyedStreamStats(), KeyedStreamStats()
    k.add(keys, ones100)
    k2.add(keys, ones100)

    def time_call(call, reps, repeat=5):
        best = []
        for _ in range(repeat):
            t0 = time.perf_counter_ns()
            for _ in range(reps):
                call()
            best.append((time.perf_counter_ns() - t0) / reps)
        return min(best)

    calls = {
        ROWS[0][0]: (lambda: s.add_values(one), 200_000),
        ROWS[1][0]: (lambda: s.add_values([1.0]), 200_000),
        ROWS[2][0]: (lambda: s.add_values(floats), 5_000),
        ROWS[3][0]: (lambda: s.add_values(np_items), 2_000),
        ROWS[4][0]: (lambda: s.merge(t), 200_000),
        ROWS[5][0]: (lambda: s.result(), 100_000),
        ROWS[6][0]: (lambda: s.add_values(big), 3),
        ROWS[7][0]: (lambda: g.add(ids, big), 2),
        ROWS[8][0]: (lambda: g.add(sorted_ids, big), 2),
        ROWS[9][0]: (lambda: k.add(keys, ones100), 20_000),
        ROWS[10][0]: (lambda: k.merge(k2), 20_000),
        ROWS[11][0]: (lambda: k.result(7), 20_000),
        ROWS[12][0]: (lambda: merovant.dumps(k), 20_000),
    }
    print(json.dumps({name: time_call(*calls[name]) for name, _ in ROWS}))


def run_worker(python):
    out = subprocess.run([python, __file__, "--worker"], check=True, capture_output=True, text=True)
    return json.loads(out.stdout)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--baseline", required=True, help="python of the baseline build")
    ap.add_argument("--rounds", type=int, default=9)
    ap.add_argument("--label", default=None, help="what the baseline is, for the report")
    ap.add_argument("--json-out", default=None, help="write the figures here as JSON")
    args = ap.parse_args()
    ratios = {name: [] for name, _ in ROWS}
    times = {"new": {name: [] for name, _ in ROWS}, "base": {name: [] for name, _ in ROWS}}
    for r in range(args.rounds):
        order = [("new", sys.executable), ("base", args.baseline)]
        if r % 2:
            order.reverse()
        got = {label: run_worker(python) for label, python in order}
        for name, _ in ROWS:
            ratios[name].append(got["new"][name] / got["base"][name])
            for label in got:
                times[label][name].append(got[label][name])
        print(f"round {r + 1}/{args.rounds} done", file=sys.stderr)
    print(f"| call | baseline ns | this build ns | ratio (median of {args.rounds} rounds) |")
    print("|---|---|---|---|")
    summary = {}
    for name, _ in ROWS:
        base = statistics.median(times["base"][name])
        new = statistics.median(times["new"][name])
        ratio = statistics.median(ratios[name])
        summary[name] = {"base_ns": base, "new_ns": new, "ratio": ratio}
        print(f"| {name} | {base:,.0f} | {new:,.0f} | {ratio:.3f} |")
    if args.json_out:
        # One run per baseline: a new run of the same label replaces the old.
        try:
            with open(args.json_out) as f:
                runs = json.load(f)["runs"]
        except FileNotFoundError:
            runs = []
        label = args.label or args.baseline
        runs = [r for r in runs if r["baseline"] != label]
        runs.append({"rounds": args.rounds, "baseline": label, "rows": summary})
        with open(args.json_out, "w") as f:
            json.dump({"runs": runs}, f, indent=1)


if __name__ == "__main__":
    if sys.argv[1:] == ["--worker"]:
        worker()
    else:
        main()
