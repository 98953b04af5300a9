"""Exact, mergeable streaming statistics, computed in compiled loops that
release the interpreter lock.

``StreamStats`` accumulates one stream, ``GroupedStreamStats`` a fixed
number of streams addressed by integer group ids: count, sum, mean, min,
max, population variance and standard deviation, bit-reproducible. They take
NumPy arrays of any real dtype, pandas and polars columns and plain
iterables, pickle exactly, and read out into NumPy and pandas.
``dumps``/``loads`` turn an accumulator into bytes and back, exactly;
``merovant.dask`` runs them over Dask collections.

``CyStreamStats`` and ``CyGroupedStreamStats`` are the compiled base types:
float64 values and int32/int64 ids as writable buffers, or iterables.
"""

from importlib.metadata import PackageNotFoundError, version

from ._friendly import GroupedStreamStats, StreamStats, dumps, loads
from ._vorizi import CyGroupedStreamStats, CyStreamStats

try:
    __version__ = version("merovant")
except PackageNotFoundError:  # imported from a source tree that was never installed
    __version__ = "0+unknown"

__all__ = ["CyGroupedStreamStats", "CyStreamStats", "GroupedStreamStats", "StreamStats",
           "__version__", "dumps", "loads"]
