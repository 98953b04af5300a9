"""The README's first command prints what the README shows, over the files
that docs/files.md makes: the front door's output stays real."""

import re
import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("pyarrow")

TOP = Path(__file__).resolve().parents[2]
COMMAND = "merovant describe data/*.parquet --by key"


def block(page, language, marker):
    """The one block of that language on the page that holds marker."""
    text = (TOP / page).read_text(encoding="utf-8")
    found = [b for b in re.findall(rf"^```{language}\n(.*?)^```$", text, re.M | re.S) if marker in b]
    assert len(found) == 1, f"{page}: {len(found)} {language} blocks hold {marker!r}"
    return found[0]


@pytest.mark.skipif(not (TOP / "docs").is_dir(), reason="the pages are not beside this test suite")
def test_first_command_prints_what_the_readme_shows(tmp_path):
    shown = block("README.md", "console", f"$ {COMMAND}\n").removeprefix(f"$ {COMMAND}\n")
    maker = block("docs/files.md", "python", "data/monday.parquet")
    subprocess.run([sys.executable, "-c", maker], cwd=tmp_path, check=True)
    files = sorted(str(p.relative_to(tmp_path)) for p in tmp_path.glob("data/*.parquet"))
    assert files == ["data/monday.parquet", "data/tuesday.parquet"]
    done = subprocess.run(
        [sys.executable, "-m", "merovant", "describe", *files, "--by", "key"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout == shown
