"""State files of the command line: a describe's accumulators with the
names of their columns and keys, as ``merovant._kinds.saved`` lays them out
(see docs/state-format.md, "State files of the command").
"""

import os
import tempfile

from .._kinds import saved
from .describe import Summary
from .sources import InputError


def to_bytes(summary):
    from .._kinds.state import dumps

    states = [dumps(summary.keyed)] if summary.keyed is not None else [dumps(acc) for acc in summary.streams]
    return saved.to_bytes(summary.columns, summary.by, states)


def from_bytes(data):
    """The Summary of a state file, or of a state of ``merovant.dumps``
    (a StreamStats as the column "values", a KeyedStreamStats under its
    column and key names); ValueError for anything else."""
    from .._kinds.state import loads

    state = loads(data)
    if isinstance(state, saved.SavedState):
        if state.keyed is not None:
            return Summary(state.columns, state.by, keyed=state.keyed)
        return Summary(state.columns, None, streams=list(state.streams.values()))
    return _from_state(state)


def _from_state(acc):
    from .._kinds.stream import StreamStats

    if isinstance(acc, StreamStats):
        return Summary(("values",), None, streams=[acc])
    if type(acc).__name__ == "KeyedStreamStats":
        # Unnamed value columns as the keys' rule names them.
        columns = tuple(str(c) for c in acc.columns) if acc._names is not None else _value_names(acc._n_values)
        return Summary(columns, acc.names, keyed=acc)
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
