"""State files of the command line: a describe's accumulators with the
names of their columns and keys, around the bytes of ``merovant.dumps``
(see docs/state-format.md, "State files of the command line").

Layout, little-endian: the magic ``MRVD``, a 2-byte version (1), 2 bytes of
zero, a 4-byte length L, L bytes of a UTF-8 JSON object {"columns": [...],
"by": [...] or null}, then the states, each an 8-byte length and that many
bytes of ``merovant.dumps``: one per column in order without keys, one of
the ``KeyedStreamStats`` with them.
"""

import errno
import json
import os
import secrets
import stat
import struct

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


class Destinations:
    """The files a run writes, each through a temporary file in its own
    directory: created before any work, so that a destination that cannot
    be written is found before the first file is read; written and renamed
    over the files by ``commit``, all of them or (when one fails) none;
    removed on any other way out of the ``with`` block."""

    def __init__(self, paths):
        self._files = []
        try:
            for path in paths:
                self._files.append(_Temporary(path))
        except BaseException:
            self.discard()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.discard()

    def commit(self, datas):
        """Writes each data to its file, in the order the paths came."""
        try:
            for file, data in zip(self._files, datas):
                file.write(data)
        except BaseException:
            self.discard()
            raise
        for file in self._files:
            file.rename()

    def discard(self):
        for file in self._files:
            file.discard()


class _Temporary:
    """One destination: a temporary file beside it, or the file itself where
    it is not a regular file (/dev/null, a named pipe), written as it is."""

    def __init__(self, path):
        self.path = path
        self.tmp = self.fd = None
        if os.path.exists(path) and not os.path.isfile(path):
            if os.path.isdir(path):
                raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
            if not os.access(path, os.W_OK):
                raise PermissionError(errno.EACCES, os.strerror(errno.EACCES), path)
            return
        folder = os.path.dirname(os.path.abspath(path))
        for _ in range(100):
            tmp = os.path.join(folder, ".merovant-" + secrets.token_hex(4))
            try:
                # 0666 less the umask, as for any new file (mkstemp's 0600 would
                # hide the result from the group the umask lets read it).
                self.fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
            except FileExistsError:
                continue
            except OSError as error:
                raise _about(error, path, folder) from None
            self.tmp = tmp
            return
        raise FileExistsError(errno.EEXIST, f"no free temporary name in {folder}", path)

    def write(self, data):
        if self.tmp is None:
            with open(self.path, "wb") as f:
                f.write(data)
            return
        try:
            with os.fdopen(self.fd, "wb") as f:
                self.fd = None
                f.write(data)
                try:
                    # A file replaced keeps its permissions.
                    os.fchmod(f.fileno(), stat.S_IMODE(os.stat(self.path).st_mode))
                except FileNotFoundError:
                    pass
        except OSError as error:
            raise type(error)(error.errno, error.strerror, self.path) from None

    def rename(self):
        if self.tmp is not None:
            try:
                os.replace(self.tmp, self.path)
            except OSError as error:
                raise type(error)(error.errno, error.strerror, self.path) from None
            self.tmp = None

    def discard(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None
        if self.tmp is not None:
            try:
                os.unlink(self.tmp)
            except OSError:
                pass
            self.tmp = None


def _about(error, path, folder):
    """The error of creating the temporary file, told of the file asked for:
    a directory that is missing is the file's own error."""
    if not os.path.isdir(folder):
        return type(error)(error.errno, error.strerror, path)
    return type(error)(error.errno, f"cannot create a file in its directory {folder}: {error.strerror}", path)
