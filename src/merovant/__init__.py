"""Exact, mergeable streaming statistics, computed in compiled loops that
release the interpreter lock.

``StreamStats`` accumulates one stream, ``GroupedStreamStats`` a fixed
number of streams addressed by integer group ids: count, sum, mean, min,
max, population variance and standard deviation, bit-reproducible. They take
NumPy arrays of any real dtype, pandas and polars columns and plain
iterables, pickle exactly, and read out into NumPy and pandas.
``KeyedStreamStats`` keeps them per distinct key of any type (integers,
datetimes, text, composite keys), growing as keys arrive and merging by key.
``dumps``/``loads`` turn an accumulator into bytes and back, exactly, and
``load_state`` reads the state files of ``merovant describe --save-state``;
``merovant.dask`` runs them over Dask collections.

``CyStreamStats`` and ``CyGroupedStreamStats`` are the compiled base types:
float64 values and int32/int64 ids as writable buffers, or iterables.
"""

import importlib as _importlib
import typing as _typing

from ._threads import get_num_threads, set_num_threads
from ._vorizi import CyGroupedStreamStats, CyStreamStats
from . import _moved

_moved.install()

if _typing.TYPE_CHECKING:
    from ._kinds.distinct import DistinctSketch, GroupedDistinctSketch
    from ._kinds.exact import ExactGroupedStreamStats, ExactStreamStats
    from ._files.describe import describe
    from ._kinds.stream import GroupedStreamStats, StreamStats
    from ._kinds.state import dumps, loads
    from ._kinds.saved import SavedState, load_state
    from ._kinds.keyed import KeyedStreamStats
    from ._kinds.quantile import GroupedQuantileSketch, QuantileSketch

__version__: str  # set on first use, by __getattr__


__all__ = [
    "CyGroupedStreamStats",
    "CyStreamStats",
    "DistinctSketch",
    "ExactGroupedStreamStats",
    "ExactStreamStats",
    "GroupedDistinctSketch",
    "GroupedQuantileSketch",
    "GroupedStreamStats",
    "KeyedStreamStats",
    "QuantileSketch",
    "SavedState",
    "StreamStats",
    "__version__",
    "describe",
    "dumps",
    "get_num_threads",
    "load_state",
    "loads",
    "set_num_threads",
]

# The friendly layer, and the compiled modules under it, load on first use:
# importing merovant._vorizi alone loads nothing else, so its own import
# errors (a second interpreter, a broken environment) stay the ones it reports.
_LAZY = {
    "GroupedStreamStats": "_kinds.stream",
    "StreamStats": "_kinds.stream",
    "dumps": "_kinds.state",
    "loads": "_kinds.state",
    "load_state": "_kinds.saved",
    "SavedState": "_kinds.saved",
    "KeyedStreamStats": "_kinds.keyed",
    "ExactGroupedStreamStats": "_kinds.exact",
    "ExactStreamStats": "_kinds.exact",
    "DistinctSketch": "_kinds.distinct",
    "GroupedDistinctSketch": "_kinds.distinct",
    "describe": "_files.describe",
    "QuantileSketch": "_kinds.quantile",
    "GroupedQuantileSketch": "_kinds.quantile",
}


def __getattr__(name):
    if name == "__version__":
        from ._common import package_version

        value = globals()[name] = package_version()
        return value
    module = _LAZY.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = globals()[name] = getattr(_importlib.import_module(f".{module}", __name__), name)
    return value


def __dir__():
    # The public names only: not the helpers above, nor the private modules.
    return sorted(__all__)
