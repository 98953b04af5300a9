"""Partitioned folders: the ``key=value`` folders between the directory (or
a glob's fixed part) named and each file become key columns of that file's
rows, as pyarrow's and Spark's writers lay a table out by its keys.

One rule types each key over all files: int64 if every value is an
integer, a date if every value is an ISO date (YYYY-MM-DD), else text. An
empty value and ``__HIVE_DEFAULT_PARTITION__`` are missing keys. Values are
URL-decoded, as the writers encode them.
"""

import datetime
import re
from urllib.parse import unquote

import numpy as np

_MISSING = ("", "__HIVE_DEFAULT_PARTITION__")
_INTEGER = re.compile(r"[+-]?[0-9]+\Z")
_DATE = re.compile(r"[0-9]{4}-[0-9]{2}-[0-9]{2}\Z")
_EPOCH = datetime.date(1970, 1, 1)


def folder_keys(folders):
    """The (key, value or None) pairs of the ``key=value`` names among
    folders, outermost first (a key given twice: the inner folder's)."""
    pairs = {}
    for name in folders:
        key, eq, value = name.partition("=")
        if eq and key:
            value = unquote(value)
            pairs[unquote(key)] = None if value in _MISSING else value
    return tuple(pairs.items())


def _is_integer(text):
    return bool(_INTEGER.match(text)) and -(1 << 63) <= int(text) < 1 << 63


def _is_date(text):
    if not _DATE.match(text):
        return False
    try:
        datetime.date.fromisoformat(text)
    except ValueError:
        return False
    return True


def key_types(pa, sources):
    """{key: its pyarrow type} over the sources' partition keys, in the
    order they first appear."""
    values = {}
    for source in sources:
        for key, value in source.partitions:
            values.setdefault(key, set())
            if value is not None:
                values[key].add(value)
    types = {}
    for key, seen in values.items():
        if seen and all(_is_integer(v) for v in seen):
            types[key] = pa.int64()
        elif seen and all(_is_date(v) for v in seen):
            types[key] = pa.date32()
        else:
            types[key] = pa.string()
    return types


def constant(pa, dtype, value, n):
    """A column of n rows of one key (a missing one where value is None),
    made from buffers: no Python object per row."""
    if value is None:
        return pa.nulls(n, dtype)
    if pa.types.is_int64(dtype):
        return pa.array(np.full(n, int(value), dtype=np.int64))
    if pa.types.is_date32(dtype):
        days = (datetime.date.fromisoformat(value) - _EPOCH).days
        return pa.Array.from_buffers(dtype, n, [None, pa.py_buffer(np.full(n, days, dtype=np.int32))])
    # Text: one dictionary entry, so that the keyed table looks it up once.
    indices = pa.array(np.zeros(n, dtype=np.int32))
    return pa.DictionaryArray.from_arrays(indices, pa.array([value], pa.string()))
