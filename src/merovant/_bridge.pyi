"""Types of the compiled module merovant._bridge: functions on the two
statistics types of merovant._vorizi (and their subclasses)."""

from collections.abc import Buffer, Callable
from typing import TypedDict, TypeVar, overload, type_check_only

import numpy as np
import numpy.typing as npt

from ._vorizi import CyGroupedStreamStats, CyStreamStats

_S = TypeVar("_S", bound=CyStreamStats)
_G = TypeVar("_G", bound=CyGroupedStreamStats)

@type_check_only
class StatsNumpy(TypedDict):
    """One array per statistic, element i for group i, as ``to_numpy()``
    gives them; NaN where an empty group has no mean, min, max, var or std."""

    count: npt.NDArray[np.int64]
    sum: npt.NDArray[np.float64]
    mean: npt.NDArray[np.float64]
    min: npt.NDArray[np.float64]
    max: npt.NDArray[np.float64]
    var: npt.NDArray[np.float64]
    std: npt.NDArray[np.float64]

# False, with nothing added, when values (or, for add, either argument)
# offers no buffer at all; True once every value is added.
def add_values(acc: CyStreamStats, values: object, skipna: object, /) -> bool:
    """Feeds a 1-D buffer of any real dtype into a CyStreamStats; False if values offers no buffer."""

def add_items(acc: CyStreamStats, values: object, skipna: object, /) -> None:
    """Feeds the items of an iterable into a CyStreamStats, each converted as float() converts it."""

def add(
    acc: CyGroupedStreamStats, group_ids: object, values: object, skipna: object, codes: object, checked: object, /
) -> bool:
    """Feeds paired 1-D buffers into a CyGroupedStreamStats, every id checked first unless checked; False if either offers no buffer."""

def add_pairs(acc: CyGroupedStreamStats, group_ids: object, values: object, skipna: object, codes: object, /) -> None:
    """Feeds pairs from iterables or buffers into a CyGroupedStreamStats, ids through int(), values through float()."""

def check_ids(acc: CyGroupedStreamStats, group_ids: Buffer, offset: int, codes: object, /) -> None:
    """Checks every id of a buffer against the range of a CyGroupedStreamStats; adds nothing."""

def check_dtype(probe: Buffer | str, ids: object, /) -> None:
    """Raises the refusal a buffer of probe's dtype (or of the dtype named probe) would get."""

def check_lengths(ids: int, values: int, /) -> None:
    """Raises the length mismatch error unless the two lengths agree."""

def n_groups(acc: CyGroupedStreamStats, /) -> int:
    """The number of groups of a CyGroupedStreamStats."""

def to_numpy(acc: CyGroupedStreamStats, ddof: int, /) -> StatsNumpy:
    """The statistics of every group of a CyGroupedStreamStats as NumPy arrays, var and std divided by count - ddof."""

def spread(acc: CyStreamStats, ddof: int, /) -> tuple[int, float | None, float | None]:
    """(count, var, std) of a CyStreamStats, var divided by count - ddof."""

def reset(acc: CyStreamStats | CyGroupedStreamStats, /) -> None:
    """Empties an accumulator of either type in place."""

def dumps(acc: CyStreamStats | CyGroupedStreamStats, /) -> bytes:
    """The exact state of an accumulator as bytes."""

@overload
def loads(data: Buffer, stream_type: Callable[[], _S], grouped_type: Callable[[int], _G], /) -> _S | _G: ...
@overload
def loads(
    data: Buffer,
    stream_type: Callable[[], _S],
    grouped_type: Callable[[int], _G],
    kinds: dict[int, Callable[[Buffer], object]] | None,
    state_file: Callable[[Buffer], object] | None = None,
    /,
) -> object:
    """An accumulator made by stream_type() or grouped_type(n) and filled from the state in data; a state of
    another kind goes to kinds[kind](data), a state file to state_file(data)."""

# head, then the rows of a result as CSV: (values, empty) for a float64 or
# int64 column, (offsets, bytes, empty) for text; empty None or a flag a row.
def csv_rows(columns: object, head: bytes, /) -> bytes: ...

# The rows of a result as a JSON list, an object a line: columns as csv_rows
# takes them (and (offsets, bytes, None, "json") for ready JSON text), names
# each column's JSON key and ": " as bytes.
def json_rows(columns: object, names: object, /) -> bytes: ...

# One block of the aligned table: a header of names, a line of dashes, the
# rows; columns as csv_rows takes them, numbers to the right where numeric.
def table_rows(columns: object, names: object, numeric: object, /) -> bytes: ...
