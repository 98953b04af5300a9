"""The quantile sketch: adds of 10^7 float64 values on one thread and on all
threads, grouped adds over 1,000 and 100,000 groups, beside numpy.quantile's
partition (the exact answer), the order-free grouped statistics and a sum
(the floor of one pass), and the memory a sketch takes for real-looking
columns. One run:

    make python ARGS=benchmarks/sketch.py

Inputs are made before the timing; every contender runs in turn, round after
round (timing.py); figures are medians in ns per value.
"""

import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import merovant  # noqa: E402
from timing import measure  # noqa: E402


def with_threads(n, fn):
    def run():
        before = merovant.get_num_threads()
        merovant.set_num_threads(n)
        try:
            fn()
        finally:
            merovant.set_num_threads(before)

    return run


def speed(n=10**7):
    x = np.random.default_rng(0).lognormal(0, 2, n)
    threads = merovant.get_num_threads()

    def sketch():
        merovant.QuantileSketch().add_values(x)

    rng = np.random.default_rng(1)
    few, many = rng.integers(0, 1000, n), rng.integers(0, 100_000, n)

    contenders = {
        "QuantileSketch.add_values, 1 thread": with_threads(1, sketch),
        f"QuantileSketch.add_values, {threads} threads": with_threads(threads, sketch),
        "GroupedQuantileSketch.add, 1,000 groups": lambda: merovant.GroupedQuantileSketch(1000).add(few, x),
        "GroupedQuantileSketch.add, 100,000 groups": lambda: merovant.GroupedQuantileSketch(100_000).add(many, x),
        "ExactGroupedStreamStats.add, 100,000 groups": lambda: merovant.ExactGroupedStreamStats(100_000).add(many, x),
        "numpy.quantile(q=[.25, .5, .75], inverted_cdf)": lambda: np.quantile(
            x, [0.25, 0.5, 0.75], method="inverted_cdf"
        ),
        "numpy.sum (one pass)": lambda: np.sum(x),
    }
    return measure(contenders, n)


def memory():
    rng = np.random.default_rng(1)
    columns = {
        "10 values": rng.lognormal(3, 1, 10),
        "1,000 prices (lognormal, sigma 1)": np.round(rng.lognormal(3, 1, 1000), 2),
        "10^6 latencies (lognormal, sigma 2)": rng.lognormal(0, 2, 10**6),
        "10^6 lognormal, sigma 3": rng.lognormal(0, 3, 10**6),
        "10^6 Pareto 1.1": rng.pareto(1.1, 10**6) + 1,
        "10^6 normal (both signs)": rng.normal(0, 1, 10**6),
        "10^6 integer counts 0-1,000": rng.integers(0, 1000, 10**6).astype(float),
    }
    rows = {}
    for name, x in columns.items():
        s = merovant.QuantileSketch()
        s.add_values(x)
        _, _, counts = s.histogram()
        rows[name] = (s.nbytes, len(s.dumps()), len(counts))
    return rows


def main():
    print(f"{'add of 10^7 float64':<50}{'ns/value':>10}")
    for name, ns in speed().items():
        print(f"{name:<50}{ns * 1e9:>10.2f}")
    print()
    print(f"{'memory at alpha 0.01':<40}{'bytes held':>12}{'state bytes':>13}{'buckets':>9}")
    for name, (held, state, buckets) in memory().items():
        print(f"{name:<40}{held:>12,}{state:>13,}{buckets:>9,}")


if __name__ == "__main__":
    main()
