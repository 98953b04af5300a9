"""Every method, on its success path and on each of its error paths, called
many times in a fresh interpreter: memory must not grow, and the reference
counts of the arguments must be what they were.

Each group of cases (tests/leak_cases.py) runs in its own subprocess, all
groups at once so that the cores share the work. A case is first called once
to check that it takes the path it names; after a warm-up it is called in two
windows while three sizes are taken: bytes in use from the C allocator (the
C++ heap included), the resident set, and, in two more windows under
tracemalloc, the interpreter's own heap. A leak grows in both windows, so the
smaller growth is held against a margin that one leaked object a call
clearly exceeds (test_a_real_leak_is_seen shows it does).
"""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

import leak_cases as lc

pytestmark = [
    pytest.mark.leaks,
    pytest.mark.slow,
    pytest.mark.skipif(
        os.environ.get("MEROVANT_SANITIZED") == "1",
        reason="the sanitizer's allocator keeps freed memory in quarantine; leaks are measured in the normal run",
    ),
]

HERE = Path(__file__).parent
TESTS = HERE.parent  # leak_cases.py and the shared helpers


# --- the tests -------------------------------------------------------------------


@pytest.fixture(scope="module")
def measured():
    """All groups, run at once; "group: case" -> figures."""
    procs = {
        group: subprocess.Popen(
            [sys.executable, str(TESTS / "leak_cases.py"), group],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        for group in lc.GROUPS
    }
    results = {}
    for group, proc in procs.items():
        out, err = proc.communicate(timeout=600)
        assert proc.returncode == 0, f"group {group} failed:\n{err}"
        for line in out.splitlines():
            row = json.loads(line)
            row["group"] = group
            results[f"{group}: {row['case']}"] = row
    figures = os.environ.get("MEROVANT_RELIABILITY_DIR")
    if figures:
        Path(figures).mkdir(parents=True, exist_ok=True)
        summary = {
            "traced_margin": lc.TRACED_MARGIN,
            "heap_margin": lc.HEAP_MARGIN,
            "rss_margin": lc.RSS_MARGIN,
            "cases": list(results.values()),
        }
        (Path(figures) / "leaks.json").write_text(json.dumps(summary, indent=1))
    return results


def case_names():
    # Built here for their names only; the import group is never built in
    # this process, where the module is loaded.
    names = []
    for group, (make, _, _) in lc.GROUPS.items():
        cases = [("import without NumPy",)] if group == "import" else make()
        names += [f"{group}: {c[0]}" for c in cases]
    return names


@pytest.mark.parametrize("name", case_names())
def test_no_growth_and_no_reference_change(measured, name):
    row = measured[name]
    lc.check_no_growth(row)


LEAKS = {
    # One object() a call, the smallest object there is; kept in a list
    # preallocated so that only the objects count.
    "object": (
        "keep = [None] * (4 * lc.CALLS); it = iter(range(len(keep)))\ndef leak():\n    keep[next(it)] = object()\n",
        "traced_growth",
        lc.TRACED_MARGIN,
    ),
    # One 32-byte block a call from the C allocator, never freed.
    "malloc": (
        "import ctypes; malloc = ctypes.CDLL(None).malloc\ndef leak():\n    malloc(32)\n",
        "heap_growth",
        lc.HEAP_MARGIN,
    ),
}


@pytest.mark.parametrize("kind", LEAKS)
def test_a_real_leak_is_seen(kind):
    # The margins must be far below what one leaked object a call costs.
    setup, key, margin = LEAKS[kind]
    code = (
        f"import json, sys; sys.path.insert(0, {str(TESTS)!r}); import leak_cases as lc\n{setup}"
        "print(json.dumps(lc.measure('leak', leak, None, (), lc.CALLS, lc.TRACED_CALLS)))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert json.loads(out)[key] > 4 * margin
