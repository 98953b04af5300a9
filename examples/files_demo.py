"""merovant's main job: statistics per key over files, in one command.

Generates 10^7 rows of Parquet on first use (build/demo/: a string key with
1,000 values, a date and three float columns, one file of 10 row groups),
runs

    merovant describe build/demo --by key

shows its output, then times it next to the same query in DuckDB and in
polars' streaming engine (where they are installed), each as a fresh
process, with its peak memory and CPU time. Run with `make demo`
(`--rows N --folder DIR`: another data set, as the test suite runs it).
"""

import argparse
import importlib.util
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "benchmarks"))
import files as bench  # noqa: E402  (benchmarks/files.py: the same commands, timed)

FOLDER = ROOT / "build" / "demo"
COLUMNS = ["x0", "x1", "x2"]
SHOWN = 14


def _shown(path):
    return path.relative_to(ROOT) if path.is_relative_to(ROOT) else path


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rows", type=int, default=10**7)
    ap.add_argument("--folder", type=Path, default=FOLDER)
    args = ap.parse_args()
    folder = args.folder.resolve()
    if not importlib.util.find_spec("pyarrow"):
        sys.exit("the demo reads Parquet with pyarrow: pip install 'merovant[files]'")
    print(f"data: {_shown(folder)}/ ({args.rows:,} rows, generated on first use)", flush=True)
    # In a process of its own, so that this one stays small (see bench.run).
    subprocess.run(
        [
            sys.executable,
            bench.__file__,
            "--rows",
            str(args.rows),
            "--keys",
            "1000",
            "--floats",
            str(len(COLUMNS)),
            "--generate",
            str(folder),
            "parquet",
        ],
        check=True,
    )
    import merovant

    by = ["--by", "key"] if hasattr(merovant, "KeyedStreamStats") else []
    shown = ["merovant", "describe", str(_shown(folder)), *by]
    print("\n$ " + " ".join(shown))
    done = subprocess.run([sys.executable, "-m", "merovant", *shown[1:]], cwd=ROOT, capture_output=True, text=True)
    if done.returncode:
        sys.exit(done.stderr)
    lines = done.stdout.splitlines()
    print("\n".join(lines[:SHOWN]) + (f"\n... ({len(lines) - SHOWN} more lines)" if len(lines) > SHOWN else ""))

    contenders = {"merovant describe": bench.merovant_cmd(folder, bool(by), COLUMNS)}
    for name, module, make in (
        ("DuckDB GROUP BY", "duckdb", bench.duckdb_cmd),
        ("polars streaming", "polars", bench.polars_cmd),
    ):
        if importlib.util.find_spec(module):
            contenders[name] = make(folder, "parquet", COLUMNS)
        else:
            print(f"({name}: {module} is not installed)")
    print("\nthe same statistics, each a fresh process (start-up included):")
    for name, cmd in contenders.items():
        seconds, mib, cpu = bench.run(cmd)
        print(f"  {name:<18} {seconds:6.2f} s  {cpu:6.2f} s of CPU  {mib:6.0f} MiB peak")
    print(
        "\nmerovant's figures are exact (correctly rounded from the exact sums) and the same however "
        "the files are cut, ordered or threaded; --save-state keeps them to merge with tomorrow's "
        "files (merovant merge)."
    )


if __name__ == "__main__":
    main()
