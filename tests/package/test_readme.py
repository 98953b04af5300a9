"""Every Python example of the README runs as written against the installed
package: ```python blocks as scripts, ```pycon blocks as doctests (their shown
output must match). Each block runs on its own, in a scratch directory, so
that the files examples write stay out of the way."""

import doctest
import re
from pathlib import Path

import pytest

README = Path(__file__).resolve().parents[2] / "README.md"
FENCE = re.compile(r"^```(python|pycon)\n(.*?)^```$", re.M | re.S)


def blocks():
    text = README.read_text(encoding="utf-8")
    for m in FENCE.finditer(text):
        line = text.count("\n", 0, m.start()) + 2
        yield pytest.param(m.group(1), m.group(2), line, id=f"line{line}-{m.group(1)}")


def needs(code):
    for module in ("pandas", "dask", "polars"):
        if re.search(rf"^\s*(import|from) {module}\b", code, re.M):
            pytest.importorskip(module)


def test_readme_has_examples():
    assert len(list(blocks())) >= 10


@pytest.mark.parametrize("kind, code, line", list(blocks()))
def test_readme_example(kind, code, line, tmp_path, monkeypatch):
    needs(code)
    monkeypatch.chdir(tmp_path)
    name = f"README.md, line {line}"
    if kind == "python":
        exec(compile(code, name, "exec"), {"__name__": "__readme__"})
        return
    test = doctest.DocTestParser().get_doctest(code, {}, name, str(README), line - 1)
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE | doctest.ELLIPSIS)
    report = []
    runner.run(test, out=report.append)
    assert runner.failures == 0, "".join(report)
