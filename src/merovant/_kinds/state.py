"""``dumps`` and ``loads``: the exact state of every accumulator as bytes,
and back. Each kind has its own format under one header
(docs/state-format.md), read by the compiled front: the state's kind says
which type loads it, and the keyed and order-free types are imported only
when a state of theirs comes.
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
    type, a quantile or a distinct-count sketch) as bytes: a versioned
    little-endian format that ``loads`` turns
    back into an accumulator with the very same records, on any machine. See
    docs/state-format.md."""
    keyed = sys.modules.get("merovant._keyed")  # loaded once a keyed table exists
    if keyed is not None and isinstance(acc, keyed.KeyTable):
        return keyed.dumps(acc)
    order_free = sys.modules.get("merovant._kinds.exact")  # loaded once an order-free type exists
    if order_free is not None and isinstance(acc, order_free._ExactBase):
        return order_free.dumps_exact(acc)
    quantile = sys.modules.get("merovant._kinds.quantile")  # loaded once a sketch exists
    if quantile is not None and isinstance(acc, quantile._Sketch):
        return acc._dumps()
    distinct = sys.modules.get("merovant._kinds.distinct")  # loaded once a sketch exists
    if distinct is not None and isinstance(acc, distinct._SketchBase):
        return acc._dumps()
    return _bridge.dumps(acc)


def loads(data):
    """The accumulator whose state ``dumps`` gave: a ``StreamStats``, a
    ``GroupedStreamStats``, a ``KeyedStreamStats``, an order-free type, a
    quantile or a distinct-count sketch (a Cy type's state comes back as the
    friendly type); for the bytes of a
    state file of ``merovant describe --save-state``, the ``SavedState``
    that ``merovant.load_state`` gives. ``data`` is any bytes-like object;
    bytes that are not an intact state (another magic, an unknown version or
    kind, a length that does not fit the count, a checksum that does not
    match) or that hold a record no stream of values can produce raise
    ValueError naming what is wrong, a non-contiguous buffer BufferError, and
    anything else TypeError saying what to pass."""
    if not isinstance(data, Buffer) or (type(data) is np.ndarray and data.dtype.kind == "O"):
        raise TypeError(_not_a_state(data))
    # The compiled front reads the header and picks the loader by the kind.
    return _bridge.loads(data, StreamStats, GroupedStreamStats, _LOADERS, _load_saved)


# The loaders of the kinds the front hands on, by kind number; their types
# are imported only when a state of theirs comes.
def _load_keyed(data):
    from .keyed import loads as keyed_loads

    return keyed_loads(data)


def _load_exact_stream(data):
    from .exact import ExactStreamStats, loads_exact

    return loads_exact(data, ExactStreamStats)


def _load_exact_grouped(data):
    from .exact import ExactGroupedStreamStats, loads_exact

    return loads_exact(data, ExactGroupedStreamStats)


def _load_quantile(data):
    from .quantile import loads_quantile

    return loads_quantile(data)


def _load_distinct(data):
    from .distinct import loads_distinct

    return loads_distinct(data)


def _load_grouped_distinct(data):
    from .distinct import loads_grouped_distinct

    return loads_grouped_distinct(data)


def _load_saved(data):
    from .saved import from_bytes

    return from_bytes(data)


_LOADERS = {
    3: _load_keyed,
    4: _load_exact_stream,
    5: _load_exact_grouped,
    7: _load_quantile,
    8: _load_quantile,
    9: _load_distinct,
    10: _load_grouped_distinct,
}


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
