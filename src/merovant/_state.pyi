"""Types of the state functions."""

from collections.abc import Buffer

from ._friendly import GroupedStreamStats, StreamStats
from ._keyed import KeyTable
from ._keyed_stats import KeyedStreamStats
from ._order_free import ExactGroupedStreamStats, ExactStreamStats
from ._vorizi import CyGroupedStreamStats, CyStreamStats

__all__ = ["dumps", "loads"]

def dumps(
    acc: CyStreamStats | CyGroupedStreamStats | KeyTable | ExactStreamStats | ExactGroupedStreamStats,
) -> bytes: ...
def loads(
    data: Buffer,
) -> StreamStats | GroupedStreamStats | KeyedStreamStats | ExactStreamStats | ExactGroupedStreamStats: ...
