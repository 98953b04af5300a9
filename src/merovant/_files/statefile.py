"""State files of the command line: a describe's accumulators with the
names of their columns and keys, as ``merovant._kinds.saved`` lays them out
(see docs/state-format.md, "State files of the command").
"""

import errno
import os
import secrets
import stat

from .._common import InputError
from .._kinds import saved
from .describe import Summary


def to_bytes(summary):
    from .._kinds.state import dumps

    states = [dumps(summary.keyed)] if summary.keyed is not None else [dumps(acc) for acc in summary.streams]
    if not summary.skipna:
        return saved.to_bytes(summary.columns, summary.by, states)
    return saved.to_bytes(summary.columns, summary.by, states, rows=summary.rows, rows_column=summary.rows_name)


def from_bytes(data):
    """The Summary of a state file, or of a state of ``merovant.dumps``
    (a StreamStats as the column "values", a KeyedStreamStats under its
    column and key names); ValueError for anything else."""
    from .._kinds.state import loads

    state = loads(data)
    if isinstance(state, saved.SavedState):
        # A state of version 1 does not count missing values.
        if state.keyed is not None:
            summary = Summary(state.columns, state.by, keyed=state.keyed, skipna=state.rows_column is not None)
            summary.rows_name = state.rows_column
            return summary
        streams = list(state.streams.values())
        return Summary(state.columns, None, streams=streams, skipna=state.rows is not None, rows=state.rows)
    return _from_state(state)


def _from_state(acc):
    from .._kinds.stream import StreamStats

    if isinstance(acc, StreamStats):
        return Summary(("values",), None, streams=[acc], skipna=False)
    if type(acc).__name__ == "KeyedStreamStats":
        # Unnamed value columns as the keys' rule names them.
        columns = tuple(str(c) for c in acc.columns) if acc._names is not None else _value_names(acc._n_values)
        return Summary(columns, acc.names, keyed=acc, skipna=False)
    raise ValueError(
        f"a {type(acc).__name__} state; merge takes the states of merovant describe, StreamStats and KeyedStreamStats"
    )


def _value_names(k):
    return ("values",) if k == 1 else tuple(f"values_{j}" for j in range(k))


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
