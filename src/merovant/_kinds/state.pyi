"""Types of the state functions."""

from collections.abc import Buffer

from .stream import GroupedStreamStats, StreamStats
from .._keyed import KeyTable
from .keyed import KeyedStreamStats
from .exact import ExactGroupedStreamStats, ExactStreamStats
from .saved import SavedState
from .._vorizi import CyGroupedStreamStats, CyStreamStats

__all__ = ["dumps", "loads"]

def dumps(
    acc: CyStreamStats | CyGroupedStreamStats | KeyTable | ExactStreamStats | ExactGroupedStreamStats,
) -> bytes: ...
def loads(
    data: Buffer,
) -> StreamStats | GroupedStreamStats | KeyedStreamStats | ExactStreamStats | ExactGroupedStreamStats | SavedState: ...
