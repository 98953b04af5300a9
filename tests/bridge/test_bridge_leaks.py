"""merovant._bridge's functions, on their success paths and on each of their
error paths, called many times in a fresh interpreter: memory must not grow,
and the reference counts of the arguments must be what they were. Measured
as tests/vorizi/test_leaks.py measures (tests/leak_cases.py); each group of cases
runs in its own subprocess (python test_bridge_leaks.py GROUP), all at once.
"""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

import leak_cases as lc

pytestmark = pytest.mark.skipif(
    os.environ.get("MEROVANT_SANITIZED") == "1",
    reason="the sanitizer's allocator keeps freed memory in quarantine; leaks are measured in the normal run",
)

HERE = Path(__file__).parent


class Raises:
    def __init__(self, *args):
        raise KeyError("refused")


def ingestion_cases():
    import numpy as np

    from merovant import _bridge
    from merovant._vorizi import CyGroupedStreamStats, CyStreamStats

    s = CyStreamStats()
    g = CyGroupedStreamStats(4)
    x32 = np.arange(8, dtype=np.float32)
    x = np.arange(8.0)
    frozen = np.arange(8.0)
    frozen.flags.writeable = False
    ids = np.arange(8, dtype=np.uint8) % 4
    bad_ids = ids.copy()
    bad_ids[5] = 9
    wide = np.zeros((2, 2))
    complex_values = np.zeros(3, dtype=complex)
    dates = np.zeros(3, dtype="M8[ns]")
    values_list = [1.0, 2.0]
    skip = object()  # any true object
    mixed_items = [1.0, 2, "3.5", float("nan"), np.float32(0.5)]
    id_items = [0, 1, 2, 3, 1]
    bad_items = [1.0, "x"]

    def raising():
        yield 1.0
        raise KeyError("source")
    return [
        ("add_values float32", lambda: _bridge.add_values(s, x32, False), None, (s, x32)),
        ("add_values read-only float64, skipna", lambda: _bridge.add_values(s, frozen, skip), None, (s, frozen, skip)),
        ("add_values without a buffer", lambda: _bridge.add_values(s, values_list, False), None, (s, values_list)),
        ("add_values complex", lambda: _bridge.add_values(s, complex_values, False), ValueError, (s, complex_values)),
        ("add_values 2-D", lambda: _bridge.add_values(s, wide, False), ValueError, (s, wide)),
        ("add_values datetime64", lambda: _bridge.add_values(s, dates, False), ValueError, (s, dates)),
        ("add_values on a grouped object", lambda: _bridge.add_values(g, x, False), TypeError, (g, x)),
        ("add uint8 ids", lambda: _bridge.add(g, ids, x32, False, False, False), None, (g, ids, x32)),
        ("add, skipna", lambda: _bridge.add(g, ids, x, True, False, False), None, (g, ids, x)),
        ("add a bad id", lambda: _bridge.add(g, bad_ids, x, False, False, False), ValueError, (g, bad_ids, x)),
        ("add lengths", lambda: _bridge.add(g, ids[:3], x, False, False, False), ValueError, (g, x)),
        ("add float ids", lambda: _bridge.add(g, x, x, False, False, False), ValueError, (g, x)),
        ("add without a buffer", lambda: _bridge.add(g, values_list, x, False, False, False), None, (g, values_list, x)),
        ("check_ids", lambda: _bridge.check_ids(g, ids, 0, False), None, (g, ids)),
        ("check_ids a bad id", lambda: _bridge.check_ids(g, bad_ids, 10, True), ValueError, (g, bad_ids)),
        ("check_dtype by name", lambda: _bridge.check_dtype("datetime64[ns]", True), ValueError, ()),
        ("check_dtype complex", lambda: _bridge.check_dtype(complex_values, False), ValueError, (complex_values,)),
        ("check_lengths", lambda: _bridge.check_lengths(3, 4), ValueError, ()),
        ("add_items", lambda: _bridge.add_items(s, mixed_items, skip), None, (s, mixed_items)),
        ("add_items a bad item", lambda: _bridge.add_items(s, bad_items, False), ValueError, (s, bad_items)),
        ("add_items a raising iterator", lambda: _bridge.add_items(s, raising(), False), KeyError, (s,)),
        ("add_pairs lists", lambda: _bridge.add_pairs(g, id_items, mixed_items, True, False), None,
         (g, id_items, mixed_items)),
        ("add_pairs ids buffer", lambda: _bridge.add_pairs(g, ids, x.tolist(), False, False), None, (g, ids)),
        ("add_pairs a text id", lambda: _bridge.add_pairs(g, ["x"], [1.0], False, False), ValueError, (g,)),
        ("add_pairs a huge id", lambda: _bridge.add_pairs(g, [2**70], [1.0], False, False), ValueError, (g,)),
        ("add_pairs a bad id", lambda: _bridge.add_pairs(g, [0, 9], [1.0, 2.0], False, True), ValueError, (g,)),
        ("add_pairs lengths", lambda: _bridge.add_pairs(g, ids, values_list, False, False), ValueError,
         (g, ids, values_list)),
        ("reset", lambda: _bridge.reset(g), None, (g,)),
    ]


def read_out_cases():
    import numpy as np

    from merovant import _bridge
    from merovant._vorizi import CyGroupedStreamStats, CyStreamStats

    g = CyGroupedStreamStats(5)
    g.add(np.array([0, 1, 1, 4]), np.array([1.0, np.nan, 2.0, 3.0]))
    s = CyStreamStats()
    s.add_values(np.arange(3.0))
    grouped_state = _bridge.dumps(g)
    stream_state = _bridge.dumps(s)
    truncated = grouped_state[:-1]
    negative = bytearray(grouped_state)
    negative[16:24] = (-1).to_bytes(8, "little", signed=True)
    negative = bytes(negative)
    return [
        ("n_groups", lambda: _bridge.n_groups(g), None, (g,)),
        ("to_numpy", lambda: _bridge.to_numpy(g, 0), None, (g,)),
        ("to_numpy on a stream", lambda: _bridge.to_numpy(s, 0), TypeError, (s,)),
        ("to_numpy, ddof", lambda: _bridge.to_numpy(g, 1), None, (g,)),
        ("spread", lambda: _bridge.spread(s, 1), None, (s,)),
        ("spread of an empty stream", lambda: _bridge.spread(CyStreamStats(), 1), None, ()),
        ("dumps grouped", lambda: _bridge.dumps(g), None, (g,)),
        ("dumps stream", lambda: _bridge.dumps(s), None, (s,)),
        ("loads grouped", lambda: _bridge.loads(grouped_state, CyStreamStats, CyGroupedStreamStats), None,
         (grouped_state, CyGroupedStreamStats)),
        ("loads stream", lambda: _bridge.loads(stream_state, CyStreamStats, CyGroupedStreamStats), None,
         (stream_state, CyStreamStats)),
        ("loads truncated", lambda: _bridge.loads(truncated, CyStreamStats, CyGroupedStreamStats), ValueError,
         (truncated,)),
        ("loads a negative count", lambda: _bridge.loads(negative, CyStreamStats, CyGroupedStreamStats), ValueError,
         (negative,)),
        ("loads into the wrong type", lambda: _bridge.loads(stream_state, CyGroupedStreamStats, None), TypeError,
         (stream_state,)),
        ("loads with a raising type", lambda: _bridge.loads(grouped_state, None, Raises), KeyError,
         (grouped_state, Raises)),
        ("loads a str", lambda: _bridge.loads("MRVS", None, None), TypeError, ()),
    ]


GROUPS = {"ingestion": ingestion_cases, "read-outs": read_out_cases}


@pytest.fixture(scope="module")
def measured():
    procs = {
        group: subprocess.Popen([sys.executable, str(Path(__file__)), group], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, cwd=HERE,
                                env={**os.environ, "PYTHONPATH": str(HERE.parent)})
        for group in GROUPS
    }
    results = {}
    for group, proc in procs.items():
        out, err = proc.communicate(timeout=600)
        assert proc.returncode == 0, f"group {group} failed:\n{err}"
        for line in out.splitlines():
            row = json.loads(line)
            results[f"{group}: {row['case']}"] = row
    return results


def case_names():
    return [f"{group}: {case[0]}" for group, make in GROUPS.items() for case in make()]


@pytest.mark.parametrize("name", case_names())
def test_no_growth_and_no_reference_change(measured, name):
    row = measured[name]
    lc.check_no_growth(row)


if __name__ == "__main__":
    for name, call, exc, keep in GROUPS[sys.argv[1]]():
        print(json.dumps(lc.measure(name, call, exc, keep, lc.CALLS, lc.TRACED_CALLS)), flush=True)
