"""Every Python example of the README and of the documentation's pages
(docs/*.md) runs as written against the installed package, the way a reader
would run it: each ```python block as a script
file of its own (``python block.py``, in a scratch directory, under a time
limit, so that a block that hangs as a script, as one that starts worker
processes without the ``__main__`` guard does, fails here too), and each
```pycon block as a doctest whose shown output must match what Python prints
(doctest's default options, as ``python -m doctest README.md`` uses). A page
whose examples need a peer that is missing skips those examples, by name."""

import doctest
import re
import subprocess
import sys
from pathlib import Path

import pytest

TOP = Path(__file__).resolve().parents[2]
# The README and the pages of the site; the suite may run from an unpacked
# sdist, which has both.
PAGES = [TOP / "README.md", *sorted((TOP / "docs").glob("*.md"))]
FENCE = re.compile(r"^```(python|pycon)\n(.*?)^```$", re.M | re.S)

# Generous: the Dask block starts a cluster of worker processes.
SCRIPT_SECONDS = 240


def blocks():
    for page in PAGES:
        text = page.read_text(encoding="utf-8")
        name = page.relative_to(TOP).as_posix()
        for m in FENCE.finditer(text):
            line = text.count("\n", 0, m.start()) + 2
            yield pytest.param(page, m.group(1), m.group(2), line, id=f"{name}:{line}-{m.group(1)}")


def needs(code):
    for module in ("pandas", "dask", "polars", "pyarrow"):
        if re.search(rf"^\s*(import|from) {module}\b", code, re.M):
            pytest.importorskip(module)
    if re.search(r"^\s*from dask\.distributed import", code, re.M):
        pytest.importorskip("distributed")


def test_pages_have_examples():
    pages = {param.values[0] for param in blocks()}
    assert TOP / "README.md" in pages and len(pages) >= 10


@pytest.mark.parametrize("page, kind, code, line", list(blocks()))
def test_example(page, kind, code, line, tmp_path):
    needs(code)
    name = f"{page.relative_to(TOP).as_posix()}, line {line}"
    if kind == "python":
        script = tmp_path / f"{page.stem.replace('-', '_')}_line{line}.py"
        script.write_text(code, encoding="utf-8")
        try:
            done = subprocess.run(
                [sys.executable, script.name], cwd=tmp_path, capture_output=True, text=True, timeout=SCRIPT_SECONDS
            )
        except subprocess.TimeoutExpired:
            pytest.fail(f"{name}: still running after {SCRIPT_SECONDS} s as a script")
        assert done.returncode == 0, f"{name}:\n{done.stdout}{done.stderr}"
        return
    test = doctest.DocTestParser().get_doctest(code, {}, name, str(page), line - 1)
    runner = doctest.DocTestRunner()
    report = []
    with pytest.MonkeyPatch.context() as patch:
        patch.chdir(tmp_path)
        runner.run(test, out=report.append)
    assert runner.failures == 0, "".join(report)
