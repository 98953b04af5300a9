"""Types of the state functions."""

from collections.abc import Buffer

from .stream import GroupedStreamStats, StreamStats
from .._keyed import KeyTable
from .keyed import KeyedStreamStats
from .exact import ExactGroupedStreamStats, ExactStreamStats
from .quantile import GroupedQuantileSketch, QuantileSketch
from .distinct import DistinctSketch, GroupedDistinctSketch
from .saved import SavedState
from .._vorizi import CyGroupedStreamStats, CyStreamStats

__all__ = ["dumps", "loads"]

def dumps(
    acc: CyStreamStats
    | CyGroupedStreamStats
    | KeyTable
    | ExactStreamStats
    | ExactGroupedStreamStats
    | QuantileSketch
    | GroupedQuantileSketch
    | DistinctSketch
    | GroupedDistinctSketch,
) -> bytes: ...
def loads(
    data: Buffer,
) -> (
    StreamStats
    | GroupedStreamStats
    | KeyedStreamStats
    | ExactStreamStats
    | ExactGroupedStreamStats
    | QuantileSketch
    | GroupedQuantileSketch
    | DistinctSketch
    | GroupedDistinctSketch
    | SavedState
): ...
