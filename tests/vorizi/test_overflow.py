"""Counts near the top: a merge that would take a count past 2**62 is refused
with OverflowError and changes nothing, for both types (the grouped type
checks every group before it merges any)."""

import pytest

from merovant._vorizi import CyGroupedStreamStats, CyStreamStats
from model import exact_items

LIMIT = 2**62


def doubled(obj, times):
    for _ in range(times):
        obj.merge(obj)
    return obj


def grouped_snapshot(g):
    return [exact_items(d) for d in g.to_dict().values()]


def test_self_merge_stops_at_the_limit():
    s = CyStreamStats()
    s.add_values([1.0])
    doubled(s, 62)
    before = exact_items(s.result())
    assert s.result()["count"] == LIMIT
    with pytest.raises(OverflowError, match=r"2\*\*62"):
        s.merge(s)
    assert exact_items(s.result()) == before
    # Still usable: values go on being added.
    s.add_values([1.0])
    assert s.result()["count"] == LIMIT + 1


@pytest.mark.parametrize(
    "left, right, fits",
    [
        (LIMIT - 1, 1, True),
        (LIMIT, 0, True),
        (0, LIMIT, True),
        (LIMIT - 1, 2, False),
        (LIMIT, 1, False),
        (1, LIMIT, False),
    ],
)
def test_merge_of_two_objects_at_the_edge(left, right, fits):
    def with_count(n):
        # n as a sum of powers of two, each made by doubling one value.
        s = CyStreamStats()
        for bit in range(63):
            if n >> bit & 1:
                part = CyStreamStats()
                part.add_values([2.0])
                s.merge(doubled(part, bit))
        assert s.result()["count"] == n
        return s

    a, b = with_count(left), with_count(right)
    before = exact_items(a.result()), exact_items(b.result())
    if fits:
        a.merge(b)
        assert a.result()["count"] == left + right
    else:
        with pytest.raises(OverflowError):
            a.merge(b)
        assert (exact_items(a.result()), exact_items(b.result())) == before


def test_grouped_refusal_checks_every_group_first():
    # Group 0 can take the merge, group 2 cannot: nothing at all is merged.
    g = CyGroupedStreamStats(3)
    g.add([0, 1, 2], [1.0, 2.0, 3.0])
    doubled(g, 61)  # every group at 2**61
    h = CyGroupedStreamStats(3)
    h.add([0, 2], [5.0, 7.0])
    doubled(h, 61)
    h.add([2], [9.0])  # group 2: 2**61 + 1, which no longer fits
    before = grouped_snapshot(g), grouped_snapshot(h)
    with pytest.raises(OverflowError, match="nothing was merged"):
        g.merge(h)
    assert (grouped_snapshot(g), grouped_snapshot(h)) == before
    # Self-merge: every group at 2**62 after one more, then refused.
    g.merge(g)
    assert g.result_arrays()["count"] == [LIMIT] * 3
    before = grouped_snapshot(g)
    with pytest.raises(OverflowError):
        g.merge(g)
    assert grouped_snapshot(g) == before
