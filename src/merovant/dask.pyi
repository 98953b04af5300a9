"""Types of merovant.dask: statistics over Dask arrays and Dask Series."""

from collections.abc import Iterable
from typing import Any, Final, overload

from dask.array.core import Array

from ._kinds.stream import GroupedStreamStats, StreamStats
from ._kinds.keyed import KeyedStreamStats
from ._kinds.exact import ExactGroupedStreamStats, ExactStreamStats
from ._kinds.quantile import GroupedQuantileSketch, QuantileSketch
from ._kinds.distinct import DistinctSketch, GroupedDistinctSketch

__all__ = [
    "FAN_IN",
    "distinct_sketch",
    "exact_grouped_stats",
    "exact_stream_stats",
    "grouped_distinct_sketch",
    "grouped_quantile_sketch",
    "grouped_stats",
    "keyed_stats",
    "merge_tree",
    "quantile_sketch",
    "stream_stats",
]

FAN_IN: Final[int]

# Dask Series (dask.dataframe) is untyped; it passes as Any.
type _Column = Array | Any

def stream_stats(x: _Column, *, skipna: bool = False, **compute_kwargs: Any) -> StreamStats: ...
def grouped_stats(
    group_ids: _Column, values: _Column, n_groups: int, *, skipna: bool = False, **compute_kwargs: Any
) -> GroupedStreamStats: ...
def keyed_stats(
    frame: Any, by: Any, on: str | list[str] | None = None, *, skipna: bool = False, **compute_kwargs: Any
) -> KeyedStreamStats: ...
@overload
def merge_tree(parts: Iterable[StreamStats]) -> StreamStats: ...
@overload
def merge_tree(parts: Iterable[GroupedStreamStats]) -> GroupedStreamStats: ...
@overload
def merge_tree(parts: Iterable[KeyedStreamStats]) -> KeyedStreamStats: ...
@overload
def merge_tree(parts: Iterable[ExactStreamStats]) -> ExactStreamStats: ...
@overload
def merge_tree(parts: Iterable[ExactGroupedStreamStats]) -> ExactGroupedStreamStats: ...
@overload
def merge_tree(parts: Iterable[QuantileSketch]) -> QuantileSketch: ...
@overload
def merge_tree(parts: Iterable[GroupedQuantileSketch]) -> GroupedQuantileSketch: ...
def exact_stream_stats(x: _Column, *, skipna: bool = False, **compute_kwargs: Any) -> ExactStreamStats: ...
def exact_grouped_stats(
    group_ids: _Column, values: _Column, n_groups: int, *, skipna: bool = False, **compute_kwargs: Any
) -> ExactGroupedStreamStats: ...
def quantile_sketch(x: _Column, *, alpha: float = 0.01, **compute_kwargs: Any) -> QuantileSketch: ...
def grouped_quantile_sketch(
    group_ids: _Column, values: _Column, n_groups: int, *, alpha: float = 0.01, **compute_kwargs: Any
) -> GroupedQuantileSketch: ...
def distinct_sketch(
    x: _Column, *, precision: int = 12, skipna: bool = False, **compute_kwargs: Any
) -> DistinctSketch: ...
def grouped_distinct_sketch(
    group_ids: _Column,
    values: _Column,
    n_groups: int,
    *,
    precision: int = 12,
    skipna: bool = False,
    **compute_kwargs: Any,
) -> GroupedDistinctSketch: ...
