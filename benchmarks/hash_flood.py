"""Keys built to collide under a fixed key hash (tests/keyed/flood_keys.py)
against random keys of the same shape: KeyedStreamStats.add, and
`merovant describe --by` over a CSV of them. With the hash keyed per process
the two take about the same time; with a fixed one the crafted keys pile up
in one probe sequence and the time grows with the square of the keys.

    tools/py314 tools/dev python benchmarks/hash_flood.py [--json-out PATH]

Each case the best of three calls (one call when it takes over a second,
as crafted keys do under a fixed hash).
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "keyed"))

from flood_keys import colliding_pairs, colliding_texts  # noqa: E402

from merovant import KeyedStreamStats  # noqa: E402

# CSV-safe ASCII: no NUL, line break, comma or quote.
CSV_BYTES = bytes(sorted(set(range(1, 128)) - set(b'\n\r,"')))


def seconds(fn):
    """The best of three calls, or the one call when it takes a second."""
    best = float("inf")
    for _ in range(3):
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
        if best > 1.0:
            break
    return best


def add(keys):
    n = len(keys[0]) if isinstance(keys, tuple) else len(keys)
    values = np.ones(n)

    def run():
        t = KeyedStreamStats()
        t.add(keys, values)
        assert len(t) == n

    return run


def random_texts(n, rng):
    raw = rng.choice(np.frombuffer(CSV_BYTES, dtype=np.uint8), (n, 8))
    return sorted({bytes(r).decode("ascii") for r in raw})


def describe(path):
    cmd = [sys.executable, "-m", "merovant", "describe", str(path), "--by", "name", "-o", str(path) + ".out.csv", "-q"]
    return lambda: subprocess.run(cmd, check=True, capture_output=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--json-out")
    args = parser.parse_args()
    rng = np.random.default_rng(7)
    cases = []

    def case(name, keys, crafted, random):
        row = {"case": name, "keys": keys, "crafted_ms": 1e3 * seconds(crafted), "random_ms": 1e3 * seconds(random)}
        cases.append(row)
        print(
            f"| {name} | {keys:,} | {row['crafted_ms']:,.1f} ms | {row['random_ms']:,.1f} ms |"
            f" {row['crafted_ms'] / row['random_ms']:.2f} |",
            flush=True,
        )

    print("| Case | Keys | Crafted | Random | Ratio |\n|---|---|---|---|---|")
    n = 40_000
    pairs = colliding_pairs(n)
    random_pairs = tuple(rng.integers(-(1 << 62), 1 << 62, (2, n), dtype=np.int64))
    case("add, (int64, int64) keys", n, add(pairs), add(random_pairs))

    n = 80_000
    texts = colliding_texts(n, allowed=CSV_BYTES)
    others = random_texts(n, rng)
    case("add, 8-byte str keys", n, add(np.array(texts)), add(np.array(others)))

    with tempfile.TemporaryDirectory() as d:
        paths = []
        for label, keys in (("crafted", texts), ("random", others)):
            path = Path(d) / f"{label}.csv"
            rows = [f"{k},{i % 97}.5" for i in range(2) for k in keys]
            path.write_text("name,value\n" + "\n".join(rows) + "\n")
            paths.append(path)
        size = os.path.getsize(paths[0]) / 1e6
        case(f"merovant describe --by name, {size:.1f} MB CSV", n, describe(paths[0]), describe(paths[1]))

    if args.json_out:
        Path(args.json_out).parent.mkdir(parents=True, exist_ok=True)
        Path(args.json_out).write_text(json.dumps({"cases": cases}, indent=1))


if __name__ == "__main__":
    main()
