"""The main job (`make demo`) end to end on a small data set: it generates
the files, runs the command and times it next to the peers."""

import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("pyarrow")

DEMO = Path(__file__).resolve().parents[2] / "examples" / "files_demo.py"


@pytest.mark.skipif(not DEMO.exists(), reason="the examples are not beside this test suite")
def test_demo_runs_on_a_small_data_set(tmp_path):
    done = subprocess.run(
        [sys.executable, str(DEMO), "--rows", "20000", "--folder", str(tmp_path / "demo")],
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert done.returncode == 0, done.stderr
    out = done.stdout
    assert f"$ merovant describe {tmp_path / 'demo'} --by key" in out
    assert out.count("key-") >= 10  # the result's first rows
    timed = [line.split()[0:2] for line in out.splitlines() if "MiB peak" in line]
    assert ["merovant", "describe"] in timed
