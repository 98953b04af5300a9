"""Types of the friendly statistics types.

Values are accepted as buffers of any real dtype (float16/32/64, signed and
unsigned integers, bool), pandas and polars columns, or iterables of numbers;
group ids as buffers of any integer dtype, categoricals, columns or iterables
of ints. A buffer of another dtype or shape type-checks as a buffer but is
refused with ValueError when called; no static type can tell those apart.
"""

from collections.abc import Buffer, Hashable, Iterable
from typing import (
    TYPE_CHECKING,
    Any,
    ClassVar,
    Self,
    SupportsFloat,
    SupportsIndex,
    SupportsInt,
    TypedDict,
    type_check_only,
)

import numpy as np
import numpy.typing as npt

from .._vorizi import CyGroupedStreamStats, CyStreamStats, StatsResult

if TYPE_CHECKING:
    # pandas is optional: without pandas-stubs a checker sees Any here.
    from pandas import DataFrame  # type: ignore[import-untyped, import-not-found, unused-ignore]

__all__ = ["GroupedStreamStats", "StreamStats"]

type _FloatLike = SupportsFloat | SupportsIndex | str | Buffer
type _IntLike = SupportsInt | SupportsIndex | str | Buffer

# pandas Series, Index and Categorical and polars Series are iterables of
# numbers to a type checker; None adds nothing. str and bytes are refused at
# run time (they would be read character by character).
type _Values = Buffer | Iterable[_FloatLike] | None
type _GroupIds = Buffer | Iterable[_IntLike] | None

@type_check_only
class StatsNumpy(TypedDict):
    """The statistics as NumPy arrays, element i for group i, as
    ``to_numpy()`` gives them: count int64, the rest float64, NaN where an
    empty group has no mean, min, max, var or std."""

    count: npt.NDArray[np.int64]
    sum: npt.NDArray[np.float64]
    mean: npt.NDArray[np.float64]
    min: npt.NDArray[np.float64]
    max: npt.NDArray[np.float64]
    var: npt.NDArray[np.float64]
    std: npt.NDArray[np.float64]

class StreamStats(CyStreamStats):
    # No hash: the state changes with every add.
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def add_values(self, values: _Values, *, skipna: bool = False) -> None: ...
    def result(self, *, ddof: int = 0) -> StatsResult: ...
    def copy(self) -> Self: ...
    def reset(self) -> None: ...
    def __eq__(self, other: object) -> bool: ...
    def __add__(self, other: CyStreamStats) -> Self: ...
    def __radd__(self, other: CyStreamStats | int) -> Self: ...
    def __reduce__(self) -> tuple[Any, ...]: ...  # type: ignore[override]
    def __setstate__(self, state: object, /) -> None: ...  # type: ignore[override]

class GroupedStreamStats(CyGroupedStreamStats):
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __new__(cls, n_groups: SupportsInt) -> Self: ...
    @property
    def n_groups(self) -> int: ...
    def add(self, group_ids: _GroupIds, values: _Values, *, skipna: bool = False) -> None: ...
    def merge(self, other: CyGroupedStreamStats) -> None: ...
    def to_numpy(self, *, ddof: int = 0) -> StatsNumpy: ...
    # Indexed by group id, or by the labels, one per group.
    def to_pandas(self, *, ddof: int = 0, labels: Iterable[Hashable] | None = None) -> DataFrame: ...
    def copy(self) -> Self: ...
    def reset(self) -> None: ...
    def __eq__(self, other: object) -> bool: ...
    def __add__(self, other: CyGroupedStreamStats) -> Self: ...
    def __radd__(self, other: CyGroupedStreamStats | int) -> Self: ...
    def __reduce__(self) -> tuple[Any, ...]: ...  # type: ignore[override]
    def __setstate__(self, state: object, /) -> None: ...  # type: ignore[override]
