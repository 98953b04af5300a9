"""Exact, mergeable streaming statistics, computed in compiled loops that
release the interpreter lock.

``CyStreamStats`` accumulates one stream, ``CyGroupedStreamStats`` a fixed
number of streams addressed by integer group ids. ``StreamStats`` and
``GroupedStreamStats`` are the same types under the names their messages use.
"""

from importlib.metadata import PackageNotFoundError, version

from ._threads import get_num_threads, set_num_threads
from ._vorizi import CyGroupedStreamStats, CyStreamStats

StreamStats = CyStreamStats
GroupedStreamStats = CyGroupedStreamStats

try:
    __version__ = version("merovant")
except PackageNotFoundError:  # imported from a source tree that was never installed
    __version__ = "0+unknown"

__all__ = [
    "CyGroupedStreamStats",
    "CyStreamStats",
    "GroupedStreamStats",
    "StreamStats",
    "__version__",
    "get_num_threads",
    "set_num_threads",
]
