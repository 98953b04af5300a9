"""Types of ExactKeyedStreamStats: order-free statistics per distinct key."""

from .keyed import KeyedStreamStats

__all__ = ["ExactKeyedStreamStats"]

class ExactKeyedStreamStats(KeyedStreamStats): ...
