"""Pickles name the module of a type and of its restore function: those
written before the accumulators moved into merovant._kinds name the old
modules, and still load, as the very same types."""

import pickle

import numpy as np
import pytest

import merovant

OLD = [
    (merovant.StreamStats, "merovant._friendly"),
    (merovant.GroupedStreamStats, "merovant._friendly"),
    (merovant.KeyedStreamStats, "merovant._keyed_stats"),
    (merovant.ExactStreamStats, "merovant._order_free"),
    (merovant.ExactGroupedStreamStats, "merovant._order_free"),
]


def fed(kind):
    acc = kind(3) if "Grouped" in kind.__name__ else kind()
    values = np.array([0.1, 2.5, -3.0, 7.25])
    ids = np.array([0, 2, 2, 1])
    if kind is merovant.KeyedStreamStats:
        acc.add(["a", "b", "b", "c"], values)
    elif "Grouped" in kind.__name__:
        acc.add(ids, values)
    else:
        acc.add_values(values)
    return acc


@pytest.mark.parametrize(("kind", "old"), OLD, ids=[k.__name__ for k, _ in OLD])
def test_a_pickle_naming_the_old_module_loads(kind, old):
    acc = fed(kind)
    data = pickle.dumps(acc, protocol=0)  # names as text: rewritten as the old version wrote them
    restore, cls = b"cmerovant._kinds.base\nrestore\n", f"c{kind.__module__}\n{kind.__name__}\n".encode()
    assert data.count(restore) == data.count(cls) == 1
    data = data.replace(restore, f"c{old}\n_restore\n".encode()).replace(cls, f"c{old}\n{kind.__name__}\n".encode())
    back = pickle.loads(data)
    assert type(back) is kind
    assert back == acc
