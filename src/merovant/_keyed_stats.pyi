"""Types of KeyedStreamStats: statistics per distinct key of any type.

Keys are columns of integers, bools, datetimes, text or bytes from NumPy,
pandas, polars, pyarrow or the Arrow PyCapsule interface, or a tuple of such
columns; values as for ``StreamStats.add_values``, or several columns. A
column of another dtype type-checks but is refused when called.
"""

from collections.abc import Buffer, Iterable, Sequence
from typing import Any, Self, SupportsFloat, SupportsIndex, TypedDict, type_check_only

import numpy as np
import numpy.typing as npt

from ._keyed import KeyTable

__all__ = ["KeyedStreamStats"]

# Columns of pandas, polars and pyarrow are untyped here: they pass as Any.
type _KeyColumn = npt.NDArray[Any] | Buffer | Iterable[Any]
type _Keys = _KeyColumn | tuple[_KeyColumn, ...]
type _Column = Buffer | Iterable[SupportsFloat | SupportsIndex]
type _Values = _Column | Sequence[_Column] | Any
type _KeyArrays = npt.NDArray[Any] | tuple[npt.NDArray[Any], ...]

@type_check_only
class KeyedNumpy(TypedDict):
    """The keys and the statistics as NumPy arrays, as ``to_numpy()`` gives
    them: one row per key; count int64, the rest float64."""

    keys: _KeyArrays
    count: npt.NDArray[np.int64]
    sum: npt.NDArray[np.float64]
    mean: npt.NDArray[np.float64]
    min: npt.NDArray[np.float64]
    max: npt.NDArray[np.float64]
    var: npt.NDArray[np.float64]
    std: npt.NDArray[np.float64]

class KeyedStreamStats(KeyTable):
    def __new__(cls, columns: int | Sequence[str] = 1) -> Self: ...
    def __init__(self, columns: int | Sequence[str] = 1) -> None: ...
    @property
    def columns(self) -> tuple[int, ...] | tuple[str, ...]: ...
    def add(self, keys: _Keys, values: _Values, *, skipna: bool = False) -> None: ...
    def merge(self, other: KeyedStreamStats) -> None: ...
    def __sizeof__(self) -> int: ...
    def __contains__(self, key: object) -> bool: ...
    def keys(self, sort: bool = False) -> _KeyArrays: ...
    def to_numpy(self, sort: bool = False) -> KeyedNumpy: ...
    # One result dict (StreamStats.result()) for one value column; one per
    # column, by column, for several.
    def result(self, key: object) -> dict[Any, Any]: ...
    # pandas, polars and pyarrow ship no types the stubs could name.
    def to_pandas(self, sort: bool = False) -> Any: ...
    def to_polars(self, sort: bool = False) -> Any: ...
    def to_arrow(self, sort: bool = False) -> Any: ...
    def __reduce__(self) -> tuple[Any, ...]: ...
    def __setstate__(self, state: object, /) -> None: ...

def dumps(table: KeyedStreamStats) -> bytes: ...
def loads(data: Buffer, cls: type[KeyedStreamStats] | None = None) -> KeyedStreamStats: ...
