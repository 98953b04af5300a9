"""Types of the command's state files."""

from os import PathLike
from typing import NamedTuple

from .keyed import KeyedStreamStats
from .stream import StreamStats

__all__ = ["SavedState", "load_state"]

class SavedState(NamedTuple):
    columns: tuple[str, ...]
    by: tuple[str, ...] | None
    streams: dict[str, StreamStats] | None
    keyed: KeyedStreamStats | None
    rows: int | None = None
    rows_column: str | None = None

def load_state(path: str | PathLike[str]) -> SavedState: ...
