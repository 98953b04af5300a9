"""Types of the compiled module merovant._vorizi.

Batches are accepted in two forms, as at run time: a one-dimensional
writable buffer read in place (float64 values; int32 or int64 group ids), or
any iterable whose items convert like ``float()`` (values) or ``int()``
(group ids). A buffer of another element type, of another number of
dimensions or a read-only one type-checks as a buffer but is refused with
ValueError or BufferError when called; no static type can tell those apart.
"""

from collections.abc import Buffer, Iterable
from typing import NoReturn, Self, SupportsFloat, SupportsIndex, SupportsInt, TypedDict, type_check_only

from typing_extensions import disjoint_base

# What float() and int() accept, item by item, on the iterable paths.
type _FloatLike = SupportsFloat | SupportsIndex | str | Buffer
type _IntLike = SupportsInt | SupportsIndex | str | Buffer

# None counts as an empty batch.
type _Values = Buffer | Iterable[_FloatLike] | None
type _GroupIds = Buffer | Iterable[_IntLike] | None

@type_check_only
class StatsResult(TypedDict):
    """The statistics of one stream, as ``result()`` and ``to_dict()`` give
    them. mean, min, max, var and std are None for an empty stream; var is
    the population variance (divided by the count)."""

    count: int
    sum: float
    mean: float | None
    min: float | None
    max: float | None
    var: float | None
    std: float | None

@type_check_only
class StatsArrays(TypedDict):
    """One list per statistic, element i for group i, as ``result_arrays()``
    gives them; NaN where an empty group has no mean, min, max, var or std."""

    count: list[int]
    sum: list[float]
    mean: list[float]
    min: list[float]
    max: list[float]
    var: list[float]
    std: list[float]

# Both are compiled types with a layout of their own: no class can inherit
# from both, or from either and another such type (PEP 800).
@disjoint_base
class CyStreamStats:
    # The constructor takes any arguments and ignores them.
    def __new__(cls, *args: object, **kwargs: object) -> Self: ...
    def add_values(self, values: _Values) -> None:
        """
        Fast path: buffer (numpy/memoryview) float64.
        Fallback: iterable.
        """

    def merge(self, other: CyStreamStats) -> None: ...
    def result(self) -> StatsResult: ...
    # Pickling and copying through the pickling protocol are refused.
    def __reduce__(self) -> NoReturn: ...
    def __setstate__(self, state: object, /) -> NoReturn: ...

@disjoint_base
class CyGroupedStreamStats:
    # n_groups goes through __int__ (a float is truncated); it must be in 1 .. 2**31 - 1.
    def __new__(cls, n_groups: SupportsInt) -> Self: ...
    def add(self, group_ids: _GroupIds, values: _Values) -> None: ...
    def merge(self, other: CyGroupedStreamStats) -> None: ...
    def to_dict(self) -> dict[int, StatsResult]: ...
    def result_arrays(self) -> StatsArrays: ...
    def __reduce__(self) -> NoReturn: ...
    def __setstate__(self, state: object, /) -> NoReturn: ...
