"""Every Python example of the README runs as written against the installed
package, the way a reader would run it: each ```python block as a script
file of its own (``python block.py``, in a scratch directory, under a time
limit, so that a block that hangs as a script, as one that starts worker
processes without the ``__main__`` guard does, fails here too), and each
```pycon block as a doctest whose shown output must match what Python prints
(doctest's default options, as ``python -m doctest README.md`` uses)."""

import doctest
import re
import subprocess
import sys
from pathlib import Path

import pytest

README = Path(__file__).resolve().parents[2] / "README.md"
FENCE = re.compile(r"^```(python|pycon)\n(.*?)^```$", re.M | re.S)

# Generous: the Dask block starts a cluster of worker processes.
SCRIPT_SECONDS = 240


def blocks():
    text = README.read_text(encoding="utf-8")
    for m in FENCE.finditer(text):
        line = text.count("\n", 0, m.start()) + 2
        yield pytest.param(m.group(1), m.group(2), line, id=f"line{line}-{m.group(1)}")


def needs(code):
    for module in ("pandas", "dask", "polars", "pyarrow"):
        if re.search(rf"^\s*(import|from) {module}\b", code, re.M):
            pytest.importorskip(module)
    if re.search(r"^\s*from dask\.distributed import", code, re.M):
        pytest.importorskip("distributed")


def test_readme_has_examples():
    assert len(list(blocks())) >= 10


@pytest.mark.parametrize("kind, code, line", list(blocks()))
def test_readme_example(kind, code, line, tmp_path):
    needs(code)
    name = f"README.md, line {line}"
    if kind == "python":
        script = tmp_path / f"readme_line{line}.py"
        script.write_text(code, encoding="utf-8")
        try:
            done = subprocess.run(
                [sys.executable, script.name], cwd=tmp_path, capture_output=True, text=True, timeout=SCRIPT_SECONDS
            )
        except subprocess.TimeoutExpired:
            pytest.fail(f"{name}: still running after {SCRIPT_SECONDS} s as a script")
        assert done.returncode == 0, f"{name}:\n{done.stdout}{done.stderr}"
        return
    test = doctest.DocTestParser().get_doctest(code, {}, name, str(README), line - 1)
    runner = doctest.DocTestRunner()
    report = []
    with pytest.MonkeyPatch.context() as patch:
        patch.chdir(tmp_path)
        runner.run(test, out=report.append)
    assert runner.failures == 0, "".join(report)
