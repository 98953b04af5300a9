"""Types of the order-free statistics (ExactStreamStats, ExactGroupedStreamStats)."""

from collections.abc import Iterable
from typing import Any, Self, TypedDict

import numpy as np
import numpy.typing as npt

__all__ = ["ExactGroupedStreamStats", "ExactStreamStats"]

class _Result(TypedDict):
    count: int
    sum: float
    mean: float | None
    min: float | None
    max: float | None
    var: float | None
    std: float | None

class _Arrays(TypedDict):
    count: npt.NDArray[np.int64]
    sum: npt.NDArray[np.float64]
    mean: npt.NDArray[np.float64]
    min: npt.NDArray[np.float64]
    max: npt.NDArray[np.float64]
    var: npt.NDArray[np.float64]
    std: npt.NDArray[np.float64]

class _ExactBase:
    def merge(self, other: Self) -> None: ...
    def copy(self) -> Self: ...
    def __eq__(self, other: object) -> bool: ...
    def __add__(self, other: Self) -> Self: ...
    def __copy__(self) -> Self: ...
    def __deepcopy__(self, memo: dict[int, Any]) -> Self: ...

class ExactStreamStats(_ExactBase):
    def __init__(self) -> None: ...
    def add_values(self, values: Iterable[float] | npt.ArrayLike | Any | None, *, skipna: bool = False) -> None: ...
    def merge(self, other: ExactStreamStats) -> None: ...
    def result(self) -> _Result: ...

class ExactGroupedStreamStats(_ExactBase):
    def __init__(self, n_groups: int) -> None: ...
    @property
    def n_groups(self) -> int: ...
    def add(
        self,
        group_ids: Iterable[int] | npt.ArrayLike | Any,
        values: Iterable[float] | npt.ArrayLike | Any,
        *,
        skipna: bool = False,
    ) -> None: ...
    def merge(self, other: ExactGroupedStreamStats) -> None: ...
    def to_numpy(self) -> _Arrays: ...
    # A pandas DataFrame indexed by group id; pandas ships no types.
    def to_pandas(self) -> Any: ...

def checked_n_groups(n_groups: int) -> int: ...
