"""``dumps`` and ``loads``: the exact state of every accumulator as bytes,
and back. Each kind has its own format under one header
(docs/state-format.md); the state's kind says which type loads it, and the
keyed and order-free types are imported only when a state of theirs comes.
"""

import sys
from collections.abc import Buffer

import numpy as np

from .. import _bridge
from .stream import GroupedStreamStats, StreamStats

__all__ = ["dumps", "loads"]


def dumps(acc):
    """The exact state of an accumulator (``StreamStats``,
    ``GroupedStreamStats``, a Cy type, ``KeyedStreamStats``, an order-free
    type or a ``DistinctSketch``) as bytes: a versioned little-endian format that ``loads`` turns
    back into an accumulator with the very same records, on any machine. See
    docs/state-format.md."""
    keyed = sys.modules.get("merovant._keyed")  # loaded once a keyed table exists
    if keyed is not None and isinstance(acc, keyed.KeyTable):
        return keyed.dumps(acc)
    order_free = sys.modules.get("merovant._kinds.exact")  # loaded once an order-free type exists
    if order_free is not None and isinstance(acc, order_free._ExactBase):
        return order_free.dumps_exact(acc)
    distinct = sys.modules.get("merovant._kinds.distinct")  # loaded once a sketch exists
    if distinct is not None and isinstance(acc, distinct.DistinctSketch):
        return acc._dumps()
    return _bridge.dumps(acc)


def loads(data):
    """The accumulator whose state ``dumps`` gave: a ``StreamStats``, a
    ``GroupedStreamStats``, a ``KeyedStreamStats``, an order-free type, a
    ``DistinctSketch``
    (a Cy type's state comes back as the friendly type). ``data`` is any
    bytes-like object; bytes that are not an intact state (another magic, an
    unknown version or kind, a length that does not fit the group count, a
    checksum that does not match) or that hold a record no stream of values
    can produce raise ValueError naming what is wrong, a non-contiguous
    buffer BufferError, and anything else TypeError saying what to pass."""
    if not isinstance(data, Buffer) or (type(data) is np.ndarray and data.dtype.kind == "O"):
        raise TypeError(_not_a_state(data))
    if _is_keyed_state(data):
        from .keyed import loads as keyed_loads

        return keyed_loads(data)
    if _is_exact_state(data):
        from .exact import loads_exact

        return loads_exact(data)
    if _is_distinct_state(data):
        from .distinct import loads_distinct

        return loads_distinct(data)
    return _bridge.loads(data, StreamStats, GroupedStreamStats)


def _is_keyed_state(data):
    """Whether data starts like a state of a KeyedStreamStats (kind 3)."""
    with memoryview(data) as view:
        head = bytes(view[:8]) if view.ndim == 1 and view.itemsize == 1 else b""
    return head[:4] == b"MRVS" and head[6:8] == b"\x03\x00"


def _not_a_state(data):
    kind = type(data)
    said = f"loads takes the bytes that merovant.dumps returned, not a {kind.__module__}.{kind.__qualname__}"
    module = kind.__module__ or ""
    if module.startswith(("dask", "dask_expr")):
        return said + "; compute the collection first, or combine Dask results with merovant.dask"
    if module.startswith(("pandas", "polars", "pyarrow", "numpy")) or isinstance(data, (list, tuple)):
        return said + "; for a column of states load each one: [merovant.loads(b) for b in states]"
    if isinstance(data, str):
        return said + "; a state is bytes, not text (read files in binary mode, 'rb')"
    return said


def _is_distinct_state(data):
    """Whether data is a state of the distinct-count kind (9)."""
    try:
        head = memoryview(data).cast("B")[:8]
    except TypeError:
        return False
    return len(head) == 8 and head[:4] == b"MRVS" and head[6] == 9 and head[7] == 0


def _is_exact_state(data):
    """Whether data is a state of the order-free kinds (4 and 5)."""
    try:
        head = memoryview(data).cast("B")[:8]
    except TypeError:
        return False
    return len(head) == 8 and head[:4] == b"MRVS" and head[6] in (4, 5) and head[7] == 0
