"""State files of the command line: a describe's accumulators with the
names of their columns and keys, around the bytes of ``merovant.dumps``
(see docs/state-format.md, "State files of the command line").

Layout, little-endian: the magic ``MRVD``, a 2-byte version (1), 2 bytes of
zero, a 4-byte length L, L bytes of a UTF-8 JSON object {"columns": [...],
"by": [...] or null}, then the states, each an 8-byte length and that many
bytes of ``merovant.dumps``: one per column in order without keys, one of
the ``KeyedStreamStats`` with them.
"""

import json
import os
import struct
import tempfile

from .._common import InputError
from .describe import Summary

MAGIC = b"MRVD"
VERSION = 1
_HEAD = struct.Struct("<4sHHI")
_LENGTH = struct.Struct("<Q")


def to_bytes(summary):
    from .._kinds.state import dumps

    header = json.dumps(
        {"columns": list(summary.columns), "by": list(summary.by) if summary.by else None}, ensure_ascii=False
    ).encode()
    states = [dumps(summary.keyed)] if summary.keyed is not None else [dumps(acc) for acc in summary.streams]
    parts = [_HEAD.pack(MAGIC, VERSION, 0, len(header)), header]
    for state in states:
        parts += [_LENGTH.pack(len(state)), state]
    return b"".join(parts)


def _names(value, what):
    if value is None and what == "by":
        return None
    if not isinstance(value, list) or not value or not all(isinstance(v, str) for v in value):
        raise ValueError(f"its {what} are not a list of names")
    return tuple(value)


def from_bytes(data):
    """The Summary of a state file, or of a state of ``merovant.dumps``
    (a StreamStats as the column "values", a KeyedStreamStats under its
    column names); ValueError for anything else."""
    from .._kinds.state import loads

    if data[:4] != MAGIC:
        return _from_state(loads(data))
    if len(data) < _HEAD.size:
        raise ValueError("truncated state file")
    _, version, _, length = _HEAD.unpack_from(data)
    if version != VERSION:
        raise ValueError(f"unsupported state file version {version}")
    at = _HEAD.size + length
    if len(data) < at:
        raise ValueError("truncated state file")
    try:
        header = json.loads(bytes(data[_HEAD.size : at]).decode())
    except ValueError:
        raise ValueError("its header is not JSON") from None
    if not isinstance(header, dict):
        raise ValueError("its header is not a JSON object")
    columns = _names(header.get("columns"), "columns")
    by = _names(header.get("by"), "by")
    states = []
    while at < len(data):
        if len(data) - at < _LENGTH.size:
            raise ValueError("truncated state file")
        (size,) = _LENGTH.unpack_from(data, at)
        at += _LENGTH.size
        if len(data) - at < size:
            raise ValueError("truncated state file")
        states.append(loads(data[at : at + size]))
        at += size
    from .._kinds.stream import StreamStats

    if by:
        keyed = states[0] if len(states) == 1 else None
        if keyed is None or type(keyed).__name__ != "KeyedStreamStats" or list(keyed.columns) != list(columns):
            raise ValueError("its states do not match its columns and keys")
        return Summary(columns, by, keyed=keyed)
    if len(states) != len(columns) or not all(isinstance(s, StreamStats) for s in states):
        raise ValueError("its states do not match its columns")
    return Summary(columns, None, streams=states)


def _from_state(acc):
    from .._kinds.stream import StreamStats

    if isinstance(acc, StreamStats):
        return Summary(("values",), None, streams=[acc])
    if type(acc).__name__ == "KeyedStreamStats":
        columns = acc.columns
        names = (
            tuple(columns)
            if not isinstance(columns, int)
            else (("values",) if columns == 1 else tuple(f"values{i}" for i in range(columns)))
        )
        keys = acc.keys()
        by = ("key",) if not isinstance(keys, tuple) else tuple(f"key{i}" for i in range(len(keys)))
        return Summary(names, by, keyed=acc)
    raise ValueError(
        f"a {type(acc).__name__} state; merge takes the states of merovant describe, StreamStats and KeyedStreamStats"
    )


def read(path):
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as error:
        raise InputError(f"{path}: {error.strerror or error}") from None
    try:
        return from_bytes(data)
    except (ValueError, TypeError) as error:
        raise InputError(f"{path}: not a merovant state: {error}") from None


def write_atomic(path, data):
    """Writes data to path through a temporary file in the same folder, so
    that an interrupted run leaves no partial file behind."""
    if os.path.exists(path) and not os.path.isfile(path):
        # /dev/null, a named pipe: written as it is.
        with open(path, "wb") as f:
            f.write(data)
        return
    folder = os.path.dirname(os.path.abspath(path))
    try:
        fd, tmp = tempfile.mkstemp(prefix=".merovant-", dir=folder)
    except OSError as error:
        raise _about(error, path) from None
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.replace(tmp, path)
    except BaseException as error:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        if isinstance(error, OSError):
            raise _about(error, path) from None
        raise


def _about(error, path):
    """The error of writing the temporary file, told of the file asked for."""
    if error.errno is None:
        return error
    return type(error)(error.errno, error.strerror, path)
