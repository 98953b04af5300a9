"""The command line's describe over files: the columns checked in every
file first, then the pieces accumulated on a pool of threads and merged in
piece order.

At most twice as many pieces as threads are in flight (read, or being
accumulated, or waiting for an earlier piece), so memory stays bounded by
that many pieces plus the merged table, whatever the files' size.
"""

import re
from collections import deque
from concurrent.futures import ThreadPoolExecutor

from .describe import Summary, arrow_kind, select_columns
from .._common import InputError
from .partitions import key_types
from .sources import PIECE_BYTES, PIECE_ROWS, PieceRowError, Reader, arrow_reason


def _kinds(reader, source):
    pa = reader.pa
    untyped = reader.untyped(source)
    kinds = {
        f.name: ("untyped" if untyped and pa.types.is_null(f.type) else arrow_kind(pa, f.type), str(f.type))
        for f in reader.schema(source)
    }
    for name, dtype in reader.partition_types.items():
        if name in kinds:
            raise InputError(
                f"{source.path}: column {name!r} is in the file and in its folders' {name}=... names; "
                f"pass --no-partitions to read the file's"
            )
        kinds[name] = ("partition", str(dtype))
    return kinds


def _column_type(reader, source, name):
    if name in reader.partition_types:
        return reader.partition_types[name]
    return _key_type(reader.pa, reader.schema(source).field(name).type)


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
    """The value columns (from the first file that gives its columns types,
    or as named), checked against every file: each holds the key and value
    columns, the value columns are numeric and the keys have one type
    everywhere (a file without rows, whose columns have no type, agrees
    with any)."""
    chosen = columns
    key_types = {}
    integer_keys = set()
    chooser = next((s for s in sources if not reader.untyped(s)), sources[0]) if columns is None else None
    for source in [chooser] + [s for s in sources if s is not chooser] if chooser else sources:
        kinds = _kinds(reader, source)
        for name in columns or ():
            if kinds.get(name, ("",))[0] == "partition":
                raise InputError(
                    f"{source.path}: column {name!r} comes from the folders' {name}=... names: "
                    f"a key for --by, not a value to describe"
                )
        try:
            chosen = select_columns(kinds, by, chosen)
        except ValueError as error:
            untyped = [n for n, (kind, _) in kinds.items() if kind == "untyped" and n not in (by or ())]
            if chosen is None and untyped and all(n in kinds for n in by or ()):
                raise InputError(
                    f"{source.path}: no rows, so its columns {', '.join(untyped)} have no types and none is "
                    f"numeric; name the value columns with --columns"
                ) from None
            raise InputError(f"{source.path}: {error}") from None
        except TypeError as error:
            raise InputError(f"{source.path}: {error}") from None
        for name in by or ():
            if kinds[name][0] == "untyped":
                continue
            mine = _column_type(reader, source, name)
            if reader.pa.types.is_floating(mine):
                # Whole numbers written as floats (pandas' integers with
                # missing values): integer keys, checked batch by batch.
                integer_keys.add(name)
                mine = reader.pa.int64()
            first, theirs = key_types.setdefault(name, (source, mine))
            if mine != theirs:
                raise InputError(f"{source.path}: key column {name!r} is {mine} here but {theirs} in {first.path}")
    reader.integer_keys = tuple(n for n in by or () if n in integer_keys)
    return chosen


def key_columns_to_encode(reader, sources, by):
    """The string and binary key columns (of one type in every file that
    types them, as plan checked), read from Parquet and CSV as
    dictionaries."""
    pa = reader.pa
    encoded = []
    for name in by or ():
        if name in reader.partition_types:
            continue  # made as dictionaries already
        types = (_key_type(pa, reader.schema(s).field(name).type) for s in sources)
        if next((t for t in types if not pa.types.is_null(t)), None) in (pa.string(), pa.binary()):
            encoded.append(name)
    return tuple(encoded)


def _needed(by, columns):
    return tuple(dict.fromkeys((*(by or ()), *columns)))


def prepare(sources, by, columns, piece_rows=PIECE_ROWS, piece_bytes=PIECE_BYTES):
    """(reader, value columns, columns read) of a describe of the sources,
    the reader set to read them as describe_files does."""
    reader = Reader(piece_rows, piece_bytes)
    reader.partition_types = key_types(reader.pa, sources)
    columns = plan(reader, sources, by, columns)
    reader.float_columns = tuple(c for c in columns if c not in (by or ()))
    reader.dictionary_columns = key_columns_to_encode(reader, sources, by)
    return reader, columns, _needed(by, columns)


def describe_files(
    sources,
    by=None,
    columns=None,
    *,
    threads=1,
    piece_rows=PIECE_ROWS,
    piece_bytes=PIECE_BYTES,
    skipna=True,
    progress=None,
):
    """(the Summary of the sources' rows in file order, the rows read)."""
    reader, columns, needed = prepare(sources, by, columns, piece_rows, piece_bytes)
    pa = reader.pa

    def accumulate(source, batches):
        summary, rows = Summary(columns, by, skipna=skipna), 0
        try:
            for batch in batches():
                summary.add_arrow(pa, batch)
                rows += batch.num_rows
        except PieceRowError as error:
            raise _PieceError(source, str(error), relative=True) from None
        except (OSError, ValueError, TypeError, pa.ArrowException) as error:
            raise _PieceError(source, arrow_reason(error)) from None
        return summary, rows

    def pieces():
        for index, source in enumerate(sources):
            it = reader.pieces(source, needed)
            while True:
                try:
                    piece = next(it, None)
                except (OSError, ValueError, pa.ArrowException) as error:
                    raise InputError(f"{source.path}: {arrow_reason(error)}") from None
                if piece is None:
                    break
                _, size, batches = piece
                yield index, source, size, batches

    total = None
    rows_done = [0] * len(sources)

    def fold(result, index, size):
        nonlocal total
        try:
            summary, rows = result()
        except _PieceError as error:
            raise InputError(error.located(rows_done[index])) from None
        rows_done[index] += rows
        if total is None:
            total = summary
        else:
            total.merge(summary)
        if progress is not None:
            progress.advance(rows, size)

    if threads <= 1:
        for index, source, size, batches in pieces():
            fold(lambda: accumulate(source, batches), index, size)
    else:
        _on_pool(pieces(), accumulate, fold, threads)
    return (total if total is not None else Summary(columns, by, skipna=skipna)), sum(rows_done)


class _PieceError(Exception):
    def __init__(self, source, reason, relative=False):
        super().__init__(reason)
        self.source, self.reason, self.relative = source, reason, relative

    def located(self, rows_before):
        """The message, its row counted from the file's start (its header
        line included, as pyarrow counts)."""
        reason = self.reason
        if self.relative:
            header = 1 if self.source.format == "csv" else 0
            reason = re.sub(r"Row #(\d+)", lambda m: f"Row #{int(m.group(1)) + rows_before + header}", reason)
        return f"{self.source.path}: {reason}"


def _on_pool(pieces, accumulate, fold, threads):
    pool = ThreadPoolExecutor(threads, thread_name_prefix="merovant-describe")
    window = deque()
    try:
        for index, source, size, batches in pieces:
            window.append((pool.submit(accumulate, source, batches), index, size))
            while window and (len(window) >= 2 * threads or window[0][0].done()):
                future, i, s = window.popleft()
                fold(future.result, i, s)
        while window:
            future, i, s = window.popleft()
            fold(future.result, i, s)
    finally:
        # On an error or Ctrl-C: pieces not started are dropped, those
        # running end with their piece.
        pool.shutdown(wait=False, cancel_futures=True)
