"""The state files of ``merovant describe --save-state``: a describe's
accumulators with the names of their columns and keys, around the bytes of
``merovant.dumps`` (docs/state-format.md, "State files of the command").

Layout, little-endian: the magic ``MRVD``, a 2-byte version, 2 bytes of
zero, a 4-byte length L, L bytes of a UTF-8 JSON object {"columns": [...],
"by": [...] or null}, then the states, each an 8-byte length and that many
bytes of ``merovant.dumps``: one per column in order without keys, one of
the ``KeyedStreamStats`` with them.

Version 2 counts missing values: its header adds "rows", the rows added
(without keys), or "rows_column", the name of the keyed table's last value
column, whose counts are each key's rows (with keys). Version 1 (written by
--keep-nan, and before null counts) has neither.
"""

import json
import struct
from typing import NamedTuple

MAGIC = b"MRVD"
VERSION = 2  # 1: without the rows, for states that do not count missing values
HEAD = struct.Struct("<4sHHI")
LENGTH = struct.Struct("<Q")

__all__ = ["SavedState", "load_state"]


class SavedState(NamedTuple):
    """What a state file holds: the value columns' names, the key columns'
    names (None without keys), and the accumulators: without keys a
    ``StreamStats`` per column (``streams``, by column name), with keys one
    ``KeyedStreamStats`` whose value columns are ``columns`` and whose keys
    are named ``by`` (``keyed``). A state that counts missing values (left
    out of the accumulators) keeps its rows, so that a null count is rows
    less count: without keys their number (``rows``), with keys in one more
    value column of ``keyed``, named ``rows_column``, whose counts are each
    key's rows. Both are None in a state that does not count them (saved
    with --keep-nan, or before null counts)."""

    columns: tuple[str, ...]
    by: tuple[str, ...] | None
    streams: dict | None
    keyed: object | None
    rows: int | None = None
    rows_column: str | None = None


def load_state(path):
    """The ``SavedState`` of a file that ``merovant describe --save-state``
    wrote. ValueError if the file is not one (its message names what is
    wrong); OSError if it cannot be read."""
    with open(path, "rb") as f:
        data = f.read()
    from .state import loads

    saved = loads(data)
    if not isinstance(saved, SavedState):
        raise ValueError(
            f"{path} holds the state of one {type(saved).__name__}, not a state file of merovant describe: "
            f"load it with merovant.loads"
        )
    return saved


def to_bytes(columns, by, states, *, rows=None, rows_column=None):
    """A state file of the given names and ``merovant.dumps`` states, of
    version 2 with the rows (``rows`` without keys, ``rows_column`` with
    them), else of version 1."""
    fields = {"columns": list(columns), "by": list(by) if by else None}
    counted = rows is not None or rows_column is not None
    if counted:
        fields.update({"rows_column": rows_column} if by else {"rows": rows})
    header = json.dumps(fields, ensure_ascii=False).encode()
    parts = [HEAD.pack(MAGIC, VERSION if counted else 1, 0, len(header)), header]
    for state in states:
        parts += [LENGTH.pack(len(state)), state]
    return b"".join(parts)


def _names(value, what):
    if value is None and what == "by":
        return None
    if not isinstance(value, list) or not value or not all(isinstance(v, str) for v in value):
        raise ValueError(f"its {what} are not a list of names")
    return tuple(value)


def from_bytes(data):
    """The SavedState of the bytes of a state file (the front has seen its
    magic); ValueError naming what is wrong."""
    from .state import loads
    from .stream import StreamStats

    data = memoryview(data).cast("B")
    if len(data) < HEAD.size:
        raise ValueError("truncated state file")
    _, version, _, length = HEAD.unpack_from(data)
    if version not in (1, VERSION):
        raise ValueError(f"unsupported state file version {version} (this merovant reads versions 1 and {VERSION})")
    at = HEAD.size + length
    if len(data) < at:
        raise ValueError("truncated state file")
    try:
        header = json.loads(bytes(data[HEAD.size : at]).decode())
    except ValueError:
        raise ValueError("its header is not JSON") from None
    if not isinstance(header, dict):
        raise ValueError("its header is not a JSON object")
    columns = _names(header.get("columns"), "columns")
    by = _names(header.get("by"), "by")
    rows = rows_column = None
    if version >= 2:
        rows_column, rows = (header.get("rows_column"), None) if by else (None, header.get("rows"))
        if not (isinstance(rows_column, str) if by else type(rows) is int and rows >= 0):
            raise ValueError("its header does not give its rows")
    states = []
    while at < len(data):
        if len(data) - at < LENGTH.size:
            raise ValueError("truncated state file")
        (size,) = LENGTH.unpack_from(data, at)
        at += LENGTH.size
        if len(data) - at < size:
            raise ValueError("truncated state file")
        state = loads(data[at : at + size])
        if isinstance(state, SavedState):
            raise ValueError("it holds a state file inside")
        states.append(state)
        at += size
    if by:
        keyed = states[0] if len(states) == 1 else None
        table_columns = [*columns, rows_column] if rows_column is not None else list(columns)
        if keyed is None or type(keyed).__name__ != "KeyedStreamStats" or list(keyed.columns) != table_columns:
            raise ValueError("its states do not match its columns and keys")
        if keyed._key_types is not None and len(keyed._key_types) != len(by):
            raise ValueError("its states do not match its columns and keys")
        if keyed._key_names is None:
            keyed._key_names = by  # written before keyed states kept their names
        elif keyed._key_names != by:
            raise ValueError(f"its keyed state names its keys {list(keyed._key_names)}, its header {list(by)}")
        return SavedState(columns, by, None, keyed, None, rows_column)
    if len(states) != len(columns) or not all(isinstance(s, StreamStats) for s in states):
        raise ValueError("its states do not match its columns")
    if rows is not None and any(s.result()["count"] > rows for s in states):
        raise ValueError("its header gives fewer rows than its states count")
    return SavedState(columns, None, dict(zip(columns, states)), None, rows)
