"""The command line's input: files found from paths, directories and globs,
their schemas, and the pieces they are read in.

A piece is the unit one worker accumulates on its own; the partial results
are merged in piece order, so the bits depend only on the files, their
order and the pieces, never on the number of threads:

- Parquet: each row group (read by the worker itself, so decoding runs on
  all cores);
- Arrow IPC files (Feather v2): each record batch of the file;
- CSV and newline-delimited JSON: the rows that start in each run of
  ``piece_bytes`` bytes of the file (default 2^24 = 16 MiB), each read and
  parsed by the worker itself. As pyarrow's readers assume by default, a
  newline always ends a row (quoted CSV values hold no newlines);
- compressed CSV and JSON, and Arrow IPC streams: each run of
  ``piece_rows`` rows from the start of the file (default 2^17 = 131,072),
  read in order on the main thread and handed to the workers.

A piece never spans two files. Everything is read by pyarrow's readers
(``pyarrow.parquet``, ``.csv``, ``.json``, ``.ipc``), in batches of at most
``BATCH_ROWS`` rows; the schemas of CSV and JSON files are those their first
block gives.
"""

import glob
import os
from dataclasses import dataclass

from .._common import InputError, import_pyarrow

PIECE_ROWS = 1 << 17
PIECE_BYTES = 1 << 24
BATCH_ROWS = 1 << 18
# Batches as large as memory allows: every batch's columns are one call of
# the accumulators each, and each call takes the interpreter lock back once.
PARQUET_BUFFER = 1 << 18  # bytes of each Parquet column's read buffer

FORMATS = ("parquet", "csv", "ipc", "json")
_EXTENSIONS = {
    ".parquet": "parquet",
    ".pq": "parquet",
    ".parq": "parquet",
    ".csv": "csv",
    ".arrow": "ipc",
    ".feather": "ipc",
    ".ipc": "ipc",
    ".arrows": "ipc",
    ".json": "json",
    ".jsonl": "json",
    ".ndjson": "json",
}
# Compressed CSV and JSON are read through their suffix (pyarrow's input streams).
_COMPRESSIONS = (".gz", ".bz2", ".zst", ".lz4")
_GLOB_CHARS = frozenset("*?[")


class PieceRowError(Exception):
    """pyarrow's error in a piece parsed on its own, whose "Row #N" counts
    the piece's rows from 1."""


@dataclass(frozen=True)
class Source:
    path: str
    format: str
    size: int


def format_of(path):
    """The format a file's name says, or None."""
    name = path.lower()
    for suffix in _COMPRESSIONS:
        if name.endswith(suffix):
            name = name[: -len(suffix)]
            break
    return _EXTENSIONS.get(os.path.splitext(name)[1])


def _hidden(name):
    # As pyarrow's dataset discovery does: _SUCCESS, .crc files and the like.
    return name.startswith((".", "_"))


def _directory_files(root, fmt):
    found = []
    for folder, subfolders, files in os.walk(root):
        subfolders[:] = sorted(d for d in subfolders if not _hidden(d))
        for name in files:
            if not _hidden(name) and (fmt is not None or format_of(name) is not None):
                found.append(os.path.join(folder, name))
    return sorted(found)


def discover(paths, fmt=None):
    """The files of ``paths`` in order (a directory's files, and a glob's
    matches, sorted by path), each with its format (``fmt``, or the one its
    name says) and size."""
    sources = []
    for arg in paths:
        if os.path.isdir(arg):
            files = _directory_files(arg, fmt)
            if not files:
                raise InputError(f"{arg}: directory holds no Parquet, CSV, Arrow IPC or JSON files")
        elif os.path.exists(arg):
            files = [arg]
        elif _GLOB_CHARS & set(arg):
            files = sorted(f for f in glob.glob(arg, recursive=True) if os.path.isfile(f))
            if not files:
                raise InputError(f"{arg}: no files match")
        else:
            raise InputError(f"{arg}: no such file or directory")
        for path in files:
            kind = fmt or format_of(path)
            if kind is None:
                raise InputError(f"{path}: cannot tell the format from the name; pass --format {'|'.join(FORMATS)}")
            try:
                size = os.path.getsize(path)
            except OSError as error:
                raise InputError(f"{path}: {error.strerror or error}") from None
            sources.append(Source(path, kind, size))
    return sources


def arrow_reason(error):
    """pyarrow's message, first line."""
    lines = str(error).strip().splitlines()
    text = lines[0] if lines else type(error).__name__
    _, found, rest = text.partition(" file?: ")
    return rest if found else text


class Reader:
    """Schemas and pieces of sources, for the columns ``needed``."""

    def __init__(self, piece_rows=PIECE_ROWS, piece_bytes=PIECE_BYTES):
        self.pa = import_pyarrow()
        # The format modules alone: pyarrow.dataset would add a quarter of a
        # second to every start, for nothing these readers lack.
        import pyarrow.csv  # noqa: F401
        import pyarrow.ipc  # noqa: F401
        import pyarrow.json  # noqa: F401
        import pyarrow.parquet as pq

        self.pq = pq
        self.piece_rows = piece_rows
        self.piece_bytes = piece_bytes
        # Value columns read as float64 from CSV and JSON: integers give the
        # same doubles as the accumulators' own conversion, and a column
        # whose first block looked integral may hold fractions further down.
        self.float_columns = ()
        # String keys read from Parquet (as Parquet stores them) and from
        # uncompressed CSV as dictionaries: the keyed table then looks up
        # each batch's distinct keys once instead of every row's key.
        self.dictionary_columns = ()
        self._schemas = {}
        self._untyped = set()

    def untyped(self, source):
        """Whether the source has no rows and columns of type null: a CSV
        file's header alone, which gives its columns no types (where rows
        follow, a null column is numbers yet to come)."""
        self.schema(source)
        return source.path in self._untyped

    def schema(self, source):
        """The source's schema (CSV and JSON: as their first block says);
        InputError if it cannot be read as its format."""
        if source.path not in self._schemas:
            try:
                self._schemas[source.path] = self._read_schema(source)
            except (OSError, ValueError, self.pa.ArrowException) as error:
                raise InputError(
                    f"{source.path}: not readable as {_NAMES[source.format]}: {arrow_reason(error)}"
                ) from None
        return self._schemas[source.path]

    def _read_schema(self, source):
        if source.format == "parquet":
            schema = self.pq.read_schema(source.path)
            if self._nulls(schema) and self.pq.read_metadata(source.path).num_rows == 0:
                self._untyped.add(source.path)
            return schema
        if source.format == "ipc":
            handle, reader, _ = self._ipc(source)
            with handle:
                return reader.schema
        with self._stream(source, ()) as reader:
            schema = reader.schema
            if self._nulls(schema) and not any(batch.num_rows for batch in reader):
                self._untyped.add(source.path)
            return schema

    def _nulls(self, schema):
        return any(self.pa.types.is_null(f.type) for f in schema)

    def _stream(self, source, needed):
        """A streaming reader of a CSV or JSON file (compressed ones too)."""
        pa = self.pa
        floats = {c: pa.float64() for c in self.float_columns}
        if source.format == "csv":
            convert = pa.csv.ConvertOptions(column_types=floats, include_columns=list(needed))
            return pa.csv.open_csv(source.path, convert_options=convert)
        parse = None
        if needed:
            schema = self.schema(source)
            fields = [pa.field(n, floats.get(n, schema.field(n).type)) for n in needed]
            parse = pa.json.ParseOptions(explicit_schema=pa.schema(fields), unexpected_field_behavior="ignore")
        return pa.json.open_json(source.path, parse_options=parse)

    def _ipc(self, source):
        """(file, reader, is_file_format) of an Arrow IPC file or stream."""
        ipc = self.pa.ipc
        handle = self.pa.memory_map(source.path, "r")
        try:
            return handle, ipc.open_file(handle), True
        except self.pa.ArrowInvalid:
            handle.seek(0)
            return handle, ipc.open_stream(handle), False

    def pieces(self, source, needed):
        """The pieces of one source, in order: (rows, bytes, batches)
        where ``batches`` is a function returning an iterable of
        RecordBatches holding the ``needed`` columns; ``rows`` is None where
        unknown before reading."""
        if source.format == "parquet":
            yield from self._parquet_pieces(source, needed)
        elif source.format == "ipc":
            yield from self._ipc_pieces(source, needed)
        elif not source.path.lower().endswith(_COMPRESSIONS):
            yield from self._text_pieces(source, needed)
        else:
            reader = self._stream(source, needed)
            yield from self._runs(source, (b.select(list(needed)) for b in reader))

    def _parquet_pieces(self, source, needed):
        pq = self.pq
        dictionary = [c for c in self.dictionary_columns if c in needed] or None
        meta = pq.read_metadata(source.path)
        total = meta.num_rows or 1
        columns = list(needed)
        for group in range(meta.num_row_groups):
            rows = meta.row_group(group).num_rows

            def read(group=group):
                # A reader of its own: each worker decodes its row group,
                # reading it page by page through a small buffer. Reading the
                # row group's column chunks whole first (pre_buffer) costs
                # fresh memory for each, whose page faults took more time
                # than the decoding.
                with pq.ParquetFile(
                    source.path, read_dictionary=dictionary, pre_buffer=False, buffer_size=PARQUET_BUFFER
                ) as f:
                    yield from f.iter_batches(
                        batch_size=BATCH_ROWS, row_groups=[group], columns=columns, use_threads=False
                    )

            yield rows, source.size * rows // total, read

    def _ipc_pieces(self, source, needed):
        handle, reader, random_access = self._ipc(source)
        columns = list(needed)
        if not random_access:
            with handle:
                yield from self._runs(source, (b.select(columns) for b in reader))
            return
        n = reader.num_record_batches
        rows_per = [reader.get_batch(i).num_rows for i in range(n)]
        handle.close()

        for i in range(n):

            def read(i=i):
                with self.pa.memory_map(source.path, "r") as mapped:
                    yield self.pa.ipc.open_file(mapped).get_batch(i).select(columns)

            yield rows_per[i], source.size // max(n, 1), read

    def _text_pieces(self, source, needed):
        """Byte ranges of a CSV or JSON file, each parsed by its worker with
        the types of the file's schema (value columns as float64)."""
        pa = self.pa
        schema = self.schema(source)
        floats = set(self.float_columns)
        fields = [pa.field(n, pa.float64()) if n in floats else schema.field(n) for n in needed]
        if source.format == "csv":
            header_end = _line_start(source.path, 1)
            types = {f.name: f.type for f in fields}
            for name in self.dictionary_columns:
                if name in types and not pa.types.is_dictionary(types[name]):
                    types[name] = pa.dictionary(pa.int32(), types[name])
            convert = pa.csv.ConvertOptions(column_types=types, include_columns=list(needed))

            def parse(data):
                # One block: each column of the piece comes out in one chunk.
                options = pa.csv.ReadOptions(column_names=schema.names, use_threads=False, block_size=len(data) + 1)
                return pa.csv.read_csv(pa.py_buffer(data), read_options=options, convert_options=convert)
        else:
            header_end = 0
            parse_options = pa.json.ParseOptions(explicit_schema=pa.schema(fields), unexpected_field_behavior="ignore")

            def parse(data):
                options = pa.json.ReadOptions(use_threads=False, block_size=len(data) + 1)
                return pa.json.read_json(pa.py_buffer(data), read_options=options, parse_options=parse_options).select(
                    list(needed)
                )

        size, step = source.size, self.piece_bytes
        for lo in range(0, max(size, 1), step):

            def read(lo=lo):
                start = max(_line_start(source.path, lo), header_end)
                end = _line_start(source.path, lo + step)
                if start >= end:
                    return ()
                with open(source.path, "rb") as f:
                    f.seek(start)
                    data = f.read(end - start)
                # Blank lines alone (a file's last newlines) make no rows; the
                # test stays off large pieces, where a copy under the lock costs.
                if len(data) < 4096 and not data.strip():
                    return ()
                try:
                    return parse(data).to_batches(BATCH_ROWS)
                except pa.ArrowInvalid as error:
                    raise PieceRowError(arrow_reason(error)) from None

            yield None, min(step, size - lo), read

    def _runs(self, source, batches):
        """Runs of piece_rows rows cut from batches read in order."""
        limit = self.piece_rows
        run, rows = [], 0
        per_row = None
        for batch in batches:
            at = 0
            while at < batch.num_rows:
                take = min(limit - rows, batch.num_rows - at)
                run.append(batch.slice(at, take))
                rows += take
                at += take
                if rows == limit:
                    per_row = per_row or self._bytes_per_row(source)
                    yield rows, int(rows * per_row), (lambda run=run: run)
                    run, rows = [], 0
        if rows:
            per_row = per_row or self._bytes_per_row(source)
            yield rows, int(rows * per_row), (lambda run=run: run)

    def _bytes_per_row(self, source):
        """A rough figure for the progress bar: the line length of the
        file's first MiB (compressed files: their size over the lines read)."""
        try:
            with open(source.path, "rb") as f:
                head = f.read(1 << 20)
        except OSError:
            return 1.0
        return len(head) / max(head.count(b"\n"), 1)


def _line_start(path, offset):
    """The offset of the first line that starts at or after offset: 0, or
    just past the first newline at or after offset - 1 (the file's size if
    there is none)."""
    if offset <= 0:
        return 0
    with open(path, "rb") as f:
        at = min(offset - 1, os.fstat(f.fileno()).st_size)
        f.seek(at)
        while True:
            block = f.read(1 << 16)
            if not block:
                return at
            found = block.find(b"\n")
            if found >= 0:
                return at + found + 1
            at += len(block)


_NAMES = {"parquet": "Parquet", "csv": "CSV", "ipc": "Arrow IPC", "json": "JSON"}


def format_name(fmt):
    return _NAMES[fmt]
