"""Exact, mergeable streaming statistics, computed in compiled loops that
release the interpreter lock.

``CyStreamStats`` accumulates one stream, ``CyGroupedStreamStats`` a fixed
number of streams addressed by integer group ids.
"""

from ._vorizi import CyGroupedStreamStats, CyStreamStats

__all__ = ["CyGroupedStreamStats", "CyStreamStats"]
