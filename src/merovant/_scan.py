"""The command line's describe over files: the columns checked in every
file first, then the pieces accumulated on a pool of threads and merged in
piece order.

At most twice as many pieces as threads are in flight (read, or being
accumulated, or waiting for an earlier piece), so memory stays bounded by
that many pieces plus the merged table, whatever the files' size.
"""

from collections import deque
from concurrent.futures import ThreadPoolExecutor

from ._describe import Summary, arrow_kind, select_columns
from ._sources import InputError, Reader, _reason


def _kinds(reader, source):
    pa = reader.pa
    return {f.name: (arrow_kind(pa, f.type), str(f.type)) for f in reader.schema(source)}


def _key_type(pa, dtype):
    # Offsets' width and dictionary encoding are how a file stores a key,
    # not what it is.
    if pa.types.is_dictionary(dtype):
        dtype = dtype.value_type
    if pa.types.is_large_string(dtype) or pa.types.is_string_view(dtype):
        return pa.string()
    if pa.types.is_large_binary(dtype) or pa.types.is_binary_view(dtype):
        return pa.binary()
    return dtype


def plan(reader, sources, by, columns):
    """The value columns (from the first file, or as named), checked
    against every file: each holds the key and value columns, the value
    columns are numeric and the keys have one type everywhere."""
    first = None
    chosen = columns
    key_types = None
    for source in sources:
        kinds = _kinds(reader, source)
        try:
            chosen = select_columns(kinds, by, chosen)
        except (ValueError, TypeError) as error:
            raise InputError(f"{source.path}: {error}") from None
        if by:
            schema = reader.schema(source)
            types = [_key_type(reader.pa, schema.field(name).type) for name in by]
            if key_types is None:
                first, key_types = source, types
            else:
                for name, mine, theirs in zip(by, types, key_types):
                    if mine != theirs:
                        raise InputError(f"{source.path}: key column {name!r} is {mine} here but {theirs} "
                                         f"in {first.path}")
    return chosen


def _needed(by, columns):
    return tuple(dict.fromkeys((*(by or ()), *columns)))


def describe_files(sources, by=None, columns=None, *, threads=1, piece_rows=None, skipna=False,
                   progress=None):
    """The Summary of the sources' rows, in file order."""
    reader = Reader(piece_rows) if piece_rows else Reader()
    pa = reader.pa
    columns = plan(reader, sources, by, columns)
    reader.float_columns = tuple(c for c in columns if c not in (by or ()))
    needed = _needed(by, columns)

    def accumulate(source, batches):
        summary = Summary(columns, by)
        try:
            for batch in batches():
                summary.add_arrow(pa, batch, skipna)
        except (OSError, ValueError, TypeError, pa.ArrowException) as error:
            raise InputError(f"{source.path}: {_reason(error)}") from None
        return summary

    def pieces():
        for source in sources:
            it = reader.pieces(source, needed)
            while True:
                try:
                    piece = next(it, None)
                except (OSError, pa.ArrowException) as error:
                    raise InputError(f"{source.path}: {_reason(error)}") from None
                if piece is None:
                    break
                rows, size, batches = piece
                yield source, rows, size, batches

    total = None

    def fold(summary, rows, size):
        nonlocal total
        if total is None:
            total = summary
        else:
            total.merge(summary)
        if progress is not None:
            progress.advance(rows, size)

    if threads <= 1:
        for source, rows, size, batches in pieces():
            fold(accumulate(source, batches), rows, size)
    else:
        _on_pool(pieces(), accumulate, fold, threads)
    return total if total is not None else Summary(columns, by)


def _on_pool(pieces, accumulate, fold, threads):
    pool = ThreadPoolExecutor(threads, thread_name_prefix="merovant-describe")
    window = deque()
    try:
        for source, rows, size, batches in pieces:
            window.append((pool.submit(accumulate, source, batches), rows, size))
            while window and (len(window) >= 2 * threads or window[0][0].done()):
                future, r, s = window.popleft()
                fold(future.result(), r, s)
        while window:
            future, r, s = window.popleft()
            fold(future.result(), r, s)
    finally:
        # On an error or Ctrl-C: pieces not started are dropped, those
        # running end with their piece.
        pool.shutdown(wait=False, cancel_futures=True)
