"""Types of ``merovant.describe``."""

from collections.abc import Sequence
from typing import Any

__all__ = ["describe"]

def describe(
    data: Any,
    by: str | Sequence[str] | None = None,
    columns: str | Sequence[str] | None = None,
    *,
    skipna: bool = True,
    ddof: int = 0,
) -> Any: ...
