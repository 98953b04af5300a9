"""This checkout against the package as it was at a git ref, in one run.

The ref's tree is exported with `git archive` into build/baseline-src and
installed into its own virtual environment, build/baseline-venv (with the
system's packages, like build/venv), kept for the next run of the same
commit. Every row of micro.py then runs in two worker processes, one per
build, taking turns call by call (who goes first alternates between rounds),
and the report gives each build's median time and the median over rounds of
the ratio REF / this (above 1: this checkout is faster).
"""

import io
import json
import shutil
import statistics
import subprocess
import sys
import tarfile
from pathlib import Path

import micro

ROOT = Path(__file__).resolve().parent.parent
BUILD = ROOT / "build"


def build(ref: str) -> Path:
    """The python of a virtual environment with merovant as it was at ref."""
    sha = subprocess.run(
        ["git", "-C", str(ROOT), "rev-parse", "--verify", f"{ref}^{{commit}}"],
        check=True,
        capture_output=True,
        text=True,
    ).stdout.strip()
    venv, src, meson = BUILD / "baseline-venv", BUILD / "baseline-src", BUILD / "baseline-meson"
    python, stamp = venv / "bin" / "python", venv / "merovant-ref"
    if python.exists() and stamp.exists() and stamp.read_text() == sha:
        return python
    print(f"building {ref} ({sha[:12]}) into {venv.relative_to(ROOT)} ...", flush=True)
    for d in (venv, src, meson):
        shutil.rmtree(d, ignore_errors=True)
    tree = subprocess.run(
        ["git", "-C", str(ROOT), "archive", "--format=tar", sha], check=True, capture_output=True
    ).stdout
    with tarfile.open(fileobj=io.BytesIO(tree)) as tar:
        tar.extractall(src, filter="data")
    subprocess.run(
        [getattr(sys, "_base_executable", sys.executable), "-m", "venv", "--system-site-packages", str(venv)],
        check=True,
    )
    subprocess.run(
        [
            str(python),
            "-m",
            "pip",
            "install",
            "--quiet",
            "--no-build-isolation",
            "--no-deps",
            f"-Cbuild-dir={meson}",
            str(src),
        ],
        check=True,
    )
    stamp.write_text(sha)
    return python


class Worker:
    def __init__(self, python: Path, scale: int):
        self.proc = subprocess.Popen(
            [str(python), str(ROOT / "benchmarks" / "micro.py"), "--worker", "--scale", str(scale)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
            cwd=ROOT / "benchmarks",
        )

    def ask(self, row: str) -> dict:
        self.proc.stdin.write(row + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError(f"the worker {self.proc.args[0]} stopped at the row {row!r}")
        return json.loads(line)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def compare(ref: str, scale: int, rounds: int = 7) -> str:
    base = build(ref)
    names = list(micro.rows(scale))
    workers = {"this checkout": Worker(Path(sys.executable), scale), ref: Worker(base, scale)}
    labels = list(workers)
    lines = [
        f"## This checkout against {ref}" + (" (quick run: sizes / 10)" if scale > 1 else ""),
        "",
        f"Medians of {rounds} rounds, each row's calls taking turns between the two builds; "
        f"ratio = {ref} / this checkout (above 1: faster now). The last row, the same copy in "
        "both, shows the noise of the machine.",
        "",
        f"| row | unit | this checkout, ns | {ref}, ns | ratio |",
        "|---|---|---:|---:|---:|",
    ]
    try:
        for name in names:
            got = {label: [] for label in labels}
            missing = {}
            for r in range(rounds):
                for label in labels if r % 2 == 0 else labels[::-1]:
                    if label in missing:
                        continue
                    answer = workers[label].ask(name)
                    if "missing" in answer:
                        missing[label] = answer["missing"]
                    else:
                        got[label].append(answer)
            if missing:
                why = "; ".join(f"{label}: {m}" for label, m in missing.items())
                lines.append(f"| {name} | | | | n/a ({why}) |")
                print(lines[-1], flush=True)
                continue
            ns = {label: [a["seconds"] / a["per"] * 1e9 for a in got[label]] for label in labels}
            ratio = statistics.median(b / a for a, b in zip(ns[labels[0]], ns[labels[1]]))
            unit = got[labels[0]][0]["unit"]
            lines.append(
                f"| {name} | {unit} | {statistics.median(ns[labels[0]]):,.2f} | "
                f"{statistics.median(ns[labels[1]]):,.2f} | {ratio:.2f} |"
            )
            print(lines[-1], flush=True)
    finally:
        for w in workers.values():
            w.close()
    return "\n".join(lines) + "\n"
