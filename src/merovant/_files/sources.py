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
- Arrow IPC streams: each run of ``piece_rows`` rows from the start of the
  file (default 2^17 = 131,072), read in order on the main thread and handed
  to the workers.

Inputs that are not local files read as they are (compressed files,
standard input, object stores, HTTP) are streamed on the main thread
(streams.py), cut into the same pieces: CSV and JSON into the rows that
start in each run of ``piece_bytes`` bytes of the uncompressed text, IPC
into runs of rows (an IPC file's record batches, one each), so that they
give the bits of their local, uncompressed copy. Parquet is read from its
end: from local files and object stores only.

A piece never spans two files. Everything is read by pyarrow's readers
(``pyarrow.parquet``, ``.csv``, ``.json``, ``.ipc``), in batches of at most
``BATCH_ROWS`` rows; the schemas of CSV and JSON files are those their first
block gives.
"""

import glob
import os
import stat
import sys
from dataclasses import dataclass, replace
from urllib.parse import urlsplit

from .._common import InputError, import_pyarrow
from . import partitions as _partitions
from . import stores
from .streams import Counted, StreamError, decompressed, line_runs, sniff, strip_suffix, zip_member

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
_GLOB_CHARS = frozenset("*?[")


class PieceRowError(Exception):
    """pyarrow's error in a piece parsed on its own, whose "Row #N" counts
    the piece's rows from 1."""


STDIN = "-"


@dataclass(frozen=True, eq=False)
class Source:
    """One input file. ``kind``: "local", "stdin" (standard input or a
    pipe, read once), "store" (an object
    store's file, at ``location`` in the pyarrow file system ``fs``) or
    "http" (``location`` its URL)."""

    path: str  # as the user named it: messages, and the key of its schema
    format: str
    size: int | None  # bytes; None where unknown before reading
    kind: str = "local"
    compression: str | None = None  # local and store files; the others say theirs when opened
    member: str | None = None  # the file in a zip archive
    fs: object = None
    location: str | None = None
    partitions: tuple = ()  # (key, value or None) of the key=value folders above it

    @property
    def random_access(self):
        return self.kind in ("local", "store") and self.compression is None


def format_of(path):
    """The format a file's name says, or None."""
    name, _ = strip_suffix(path.lower())
    return _EXTENSIONS.get(os.path.splitext(name)[1])


def total_bytes(sources):
    """The inputs' bytes, or None where some input's size is unknown."""
    sizes = [s.size for s in sources]
    return None if None in sizes else sum(sizes)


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


def discover(paths, fmt=None, partitions=True, storage_options=None):
    """The files of ``paths`` in order (a directory's files, and a glob's
    matches, sorted by path), each with its format (``fmt``, or the one its
    name says) and size; "-" is standard input. With ``partitions``, the
    key=value folders between a directory (or a glob's fixed part) and each
    file are its partition keys."""
    sources = []
    for arg in paths:
        scheme = stores.scheme_of(arg)
        if arg == STDIN or _is_pipe(arg):
            if any(s.path == arg for s in sources):
                raise InputError(f"{arg}: {'standard input' if arg == STDIN else 'a pipe'} named twice")
            sources.append(_pipe_source(arg, fmt))
        elif scheme in stores.HTTP_SCHEMES:
            try:
                size = stores.http_size(arg)
            except StreamError as error:
                raise InputError(f"{arg}: {error}") from None
            sources.append(Source(arg, _format(arg, urlsplit(arg).path, fmt), size, "http", location=arg))
        elif scheme in stores.STORE_SCHEMES:
            sources += _store_sources(arg, fmt, partitions, storage_options)
        elif scheme is not None and not os.path.exists(arg):
            raise InputError(stores.unsupported(arg, scheme))
        else:
            sources += _local_sources(arg, fmt, partitions)
    return sources


def _local_sources(arg, fmt, partitions):
    if os.path.isdir(arg):
        root, files = arg, _directory_files(arg, fmt)
        if not files:
            raise InputError(f"{arg}: directory holds no Parquet, CSV, Arrow IPC or JSON files")
    elif os.path.exists(arg):
        root, files = None, [arg]  # a file named on its own: no partitions
    elif _GLOB_CHARS & set(arg):
        files = sorted(f for f in glob.glob(arg, recursive=True) if os.path.isfile(f))
        if not files:
            raise InputError(f"{arg}: no files match")
        root = os.path.dirname(arg[: min(arg.find(c) for c in _GLOB_CHARS if c in arg)] + "x")
    else:
        raise InputError(f"{arg}: no such file or directory")
    sources = []
    for path in files:
        keys = ()
        if partitions and root is not None:
            folders = os.path.relpath(os.path.dirname(path), root or ".").split(os.sep)
            keys = _partitions.folder_keys(f for f in folders if f not in (".", ".."))
        try:
            size = os.path.getsize(path)
            with open(path, "rb") as f:
                compression = sniff(f.read(8))
        except OSError as error:
            raise InputError(f"{path}: {error.strerror or error}") from None
        sources.append(_typed(Source(path, fmt, size, "local", compression, partitions=keys), fmt))
    return sources


def _store_sources(arg, fmt, partitions, storage_options):
    try:
        fs, found = stores.store_files(arg, storage_options, _GLOB_CHARS)
    except StreamError as error:
        raise InputError(f"{arg}: {error}") from None
    sources = []
    for url, location, size, below in found:
        keys = _partitions.folder_keys(below.split("/")[:-1]) if partitions else ()
        # Parquet is never compressed whole: no request spent on its first bytes.
        compression = None if _format(url, location, fmt) == "parquet" else _sniff_store(fs, location, url)
        source = Source(url, fmt, size, "store", compression, fs=fs, location=location, partitions=keys)
        sources.append(_typed(source, fmt))
    return sources


def _is_pipe(path):
    try:
        mode = os.stat(path).st_mode
    except OSError:
        return False
    return not stat.S_ISREG(mode) and not stat.S_ISDIR(mode)


def _format(path, name, fmt):
    kind = fmt or format_of(name)
    if kind is None:
        raise InputError(f"{path}: cannot tell the format from the name; pass --format {'|'.join(FORMATS)}")
    return kind


def _sniff_store(fs, location, url):
    try:
        with fs.open_input_stream(location, compression=None) as f:
            return sniff(f.read(8))
    except OSError as error:
        raise InputError(f"{url}: {arrow_reason(error)}") from None


def _typed(source, fmt):
    """The source with its format: fmt, or what its name says (a zip
    archive's: the name of the file it holds)."""
    name = source.location or source.path
    member = None
    if source.compression == "zip":
        try:
            archive, member = zip_member(lambda: _random_file(source))
            archive.close()
        except StreamError as error:
            raise InputError(f"{source.path}: {error}") from None
        if fmt is None and format_of(strip_suffix(name)[0]) is None:
            name = member
    kind = _format(source.path, name, fmt)
    if kind == "parquet" and source.compression is not None:
        raise InputError(
            f"{source.path}: a compressed Parquet file is read from its end, which decompressing cannot give; "
            f"decompress it first (Parquet compresses its own pages)"
        )
    return replace(source, format=kind, member=member)


def _random_file(source):
    """The source's raw bytes for random access (a Python or pyarrow file)."""
    if source.kind == "store":
        return source.fs.open_input_file(source.location)
    return open(source.path, "rb")


_TAPES = {}


def _tape(path):
    # Standard input and pipes are read once: their first blocks are kept
    # for the schema (and the sniffing), then replayed before the rest.
    if path not in _TAPES:
        if path == STDIN:
            _TAPES[path] = Counted(sys.stdin.buffer.read, record=True)
        else:
            handle = open(path, "rb", buffering=0)
            _TAPES[path] = Counted(handle.read, record=True, on_close=handle.close)
    return _TAPES[path]


def _pipe_source(path, fmt):
    """Standard input ("-"), or a file that is not a regular one (a pipe,
    /dev/stdin, a shell's <(...)), read once as a stream."""
    what = "standard input" if path == STDIN else "a pipe"
    try:
        tape = _tape(path)
        head = tape.peek(8)
    except OSError as error:
        raise InputError(f"{path}: {error.strerror or error}") from None
    compression = sniff(head)
    if compression == "zip":
        raise InputError(f"{path}: a zip archive is read from its end, which {what} cannot give; pass it as a file")
    if fmt is None:
        fmt = format_of(path) if path != STDIN else None
    if fmt is None:
        try:
            stream = decompressed(tape, compression, import_pyarrow())
            text = stream.read(1 << 12)
        except (OSError, ValueError, StreamError) as error:
            raise InputError(f"{path}: {error}") from None
        finally:
            tape.rewind()
        fmt = _sniff_format(text)
    if fmt == "parquet":
        raise InputError(f"{path}: Parquet is read from its end, which {what} cannot give; pass it as a file")
    return Source(path, fmt, None, "stdin")


def _sniff_format(head):
    """The format of standard input by its first bytes: an Arrow IPC stream
    or file, Parquet, JSON (an object first), else CSV."""
    if head.startswith((b"\xff\xff\xff\xff", b"ARROW1")):
        return "ipc"
    if head.startswith(b"PAR1"):
        return "parquet"
    if head.lstrip().startswith(b"{"):
        return "json"
    return "csv"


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
        # CSV as dictionaries: the keyed table then looks up each batch's
        # distinct keys once instead of every row's key.
        self.dictionary_columns = ()
        # {name: type} of the partition keys, added to every batch; float
        # key columns taken as integer keys.
        self.partition_types = {}
        self.integer_keys = ()
        self._schemas = {}
        self._untyped = set()
        self._spool, self._spool_files = None, {}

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
            except StreamError as error:
                raise InputError(f"{source.path}: {error}") from None
            except (OSError, ValueError, EOFError, self.pa.ArrowException) as error:
                raise InputError(
                    f"{source.path}: not readable as {_NAMES[source.format]}: {arrow_reason(error)}"
                ) from None
        return self._schemas[source.path]

    def _read_schema(self, source):
        if source.format == "parquet":
            with self.pq.ParquetFile(source.path if source.kind == "local" else self._random(source)) as f:
                schema, rows = f.schema_arrow, f.metadata.num_rows
            if self._nulls(schema) and rows == 0:
                self._untyped.add(source.path)
            return schema
        if source.format == "ipc":
            if source.random_access:
                handle, reader, _ = self._ipc(source)
                with handle:
                    return reader.schema
            with self._open(source, last=False) as (stream, _):
                return self._ipc_stream(stream)[0].schema
        if source.kind == "local" and source.compression is None:
            return self._text_schema(source, source.path)
        with self._open(source, last=False) as (stream, _):
            return self._text_schema(source, stream)

    def _text_schema(self, source, where):
        pa = self.pa
        if source.format == "csv":
            reader = pa.csv.open_csv(where)
        else:
            reader = pa.json.open_json(where)
        schema = reader.schema
        if self._nulls(schema) and not any(batch.num_rows for batch in reader):
            self._untyped.add(source.path)
        return schema

    def _nulls(self, schema):
        return any(self.pa.types.is_null(f.type) for f in schema)

    def _random(self, source):
        """A pyarrow file of the source's bytes, for random access."""
        if source.kind == "store":
            return source.fs.open_input_file(source.location)
        if source.kind == "http":
            return self.pa.memory_map(self._spooled(source), "r")
        return self.pa.memory_map(source.path, "r")

    def _spooled(self, source):
        # Parquet is read from its end, which an HTTP stream cannot give:
        # the file is copied into a temporary folder once, and read there.
        if source.path not in self._spool_files:
            import shutil
            import tempfile

            if self._spool is None:
                self._spool = tempfile.TemporaryDirectory(prefix="merovant-")
            path = os.path.join(self._spool.name, str(len(self._spool_files)))
            with self._open(source) as (stream, _), open(path, "wb") as out:
                shutil.copyfileobj(stream, out, 1 << 20)
            self._spool_files[source.path] = path
        return self._spool_files[source.path]

    def _open(self, source, last=True):
        """A context of (a readable of the source's bytes, decompressed,
        from the start; the count of raw bytes read so far)."""
        return _Opened(self, source, last)

    def _ipc(self, source):
        """(file, reader, is_file_format) of an Arrow IPC file or stream."""
        ipc = self.pa.ipc
        handle = self._random(source)
        try:
            return handle, ipc.open_file(handle), True
        except self.pa.ArrowInvalid:
            handle.seek(0)
            return handle, ipc.open_stream(handle), False

    def _ipc_stream(self, stream):
        """(reader, is_file_format) of an IPC stream or file read in order:
        a file's record batches follow its 8 leading bytes as a stream."""
        head = Counted(stream.read)
        magic = head.peek(8)
        if magic.startswith(b"ARROW1"):
            head.read(8)
        return self.pa.ipc.open_stream(self.pa.PythonFile(head, mode="r")), magic.startswith(b"ARROW1")

    def pieces(self, source, needed):
        """The pieces of one source, in order: (rows, bytes, batches)
        where ``batches`` is a function returning an iterable of
        RecordBatches holding the ``needed`` columns; ``rows`` is None where
        unknown before reading."""
        added = [n for n in needed if n in self.partition_types]
        own = tuple(n for n in needed if n not in self.partition_types)
        integer = [n for n in self.integer_keys if n in own]
        for rows, size, batches in self._pieces(source, own):
            if added or integer:
                batches = self._completed(source, batches, added, integer)
            yield rows, size, batches

    def _completed(self, source, batches, added, integer):
        pa = self.pa
        values = dict(source.partitions)

        def complete():
            for batch in batches():
                names, arrays = list(batch.schema.names), list(batch.columns)
                for name in integer:
                    at = names.index(name)
                    arrays[at] = integral_keys(pa, arrays[at], name)
                for name in added:
                    names.append(name)
                    arrays.append(
                        _partitions.constant(pa, self.partition_types[name], values.get(name), batch.num_rows)
                    )
                yield pa.RecordBatch.from_arrays(arrays, names=names)

        return complete

    def _pieces(self, source, needed):
        if source.format == "parquet":
            yield from self._parquet_pieces(source, needed)
        elif source.format == "ipc":
            yield from self._ipc_pieces(source, needed)
        else:
            yield from self._text_pieces(source, needed)

    def _parquet_pieces(self, source, needed):
        pq = self.pq
        dictionary = [c for c in self.dictionary_columns if c in needed] or None
        if source.kind == "local":
            meta = pq.read_metadata(source.path)
        else:
            with self._random(source) as handle:
                meta = pq.read_metadata(handle)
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
                where = source.path if source.kind == "local" else self._random(source)
                with pq.ParquetFile(
                    where, read_dictionary=dictionary, pre_buffer=False, buffer_size=PARQUET_BUFFER
                ) as f:
                    yield from f.iter_batches(
                        batch_size=BATCH_ROWS, row_groups=[group], columns=columns, use_threads=False
                    )

            yield rows, (source.size or 0) * rows // total, read

    def _ipc_pieces(self, source, needed):
        columns = list(needed)
        if not source.random_access:
            with self._open(source) as (stream, consumed):
                reader, file_format = self._ipc_stream(stream)
                batches = (b.select(columns) for b in reader)
                if file_format:  # one piece a record batch, as from the file itself
                    yield from self._each(batches, consumed)
                else:
                    yield from self._runs(batches, consumed)
            return
        handle, reader, random_access = self._ipc(source)
        if not random_access:
            with handle:
                yield from self._runs((b.select(columns) for b in reader), handle.tell)
            return
        n = reader.num_record_batches
        rows_per = [reader.get_batch(i).num_rows for i in range(n)]
        handle.close()

        for i in range(n):

            def read(i=i):
                with self._random(source) as mapped:
                    yield self.pa.ipc.open_file(mapped).get_batch(i).select(columns)

            yield rows_per[i], (source.size or 0) // max(n, 1), read

    def _text_pieces(self, source, needed):
        """The rows that start in each run of piece_bytes bytes of a CSV or
        JSON file, parsed by the workers with the types of the file's
        schema (value columns as float64): byte ranges each worker reads of
        a local file, cut from the stream of any other."""
        parse = self._parser(source, needed)
        step = self.piece_bytes
        if source.kind != "local" or source.compression is not None:
            with self._open(source) as (stream, consumed):
                done = 0
                for data in line_runs(stream.read, step, header=source.format == "csv"):
                    now = consumed()
                    yield None, now - done, (lambda data=data: parse(data))
                    done = now
            return
        size = source.size
        header_end = _line_start(source.path, 1) if source.format == "csv" else 0
        for lo in range(0, max(size, 1), step):

            def read(lo=lo):
                start = max(_line_start(source.path, lo), header_end)
                end = _line_start(source.path, lo + step)
                if start >= end:
                    return ()
                with open(source.path, "rb") as f:
                    f.seek(start)
                    return parse(f.read(end - start))

            yield None, min(step, size - lo), read

    def _parser(self, source, needed):
        """The function parsing a piece's bytes into batches."""
        pa = self.pa
        schema = self.schema(source)
        floats = set(self.float_columns)
        fields = [pa.field(n, pa.float64()) if n in floats else schema.field(n) for n in needed]
        if source.format == "csv":
            types = {f.name: f.type for f in fields}
            for name in self.dictionary_columns:
                if name in types and not pa.types.is_dictionary(types[name]):
                    types[name] = pa.dictionary(pa.int32(), types[name])
            convert = pa.csv.ConvertOptions(column_types=types, include_columns=list(needed))

            def table(data):
                # One block: each column of the piece comes out in one chunk.
                options = pa.csv.ReadOptions(column_names=schema.names, use_threads=False, block_size=len(data) + 1)
                return pa.csv.read_csv(pa.py_buffer(data), read_options=options, convert_options=convert)
        else:
            parse_options = pa.json.ParseOptions(explicit_schema=pa.schema(fields), unexpected_field_behavior="ignore")

            def table(data):
                options = pa.json.ReadOptions(use_threads=False, block_size=len(data) + 1)
                return pa.json.read_json(pa.py_buffer(data), read_options=options, parse_options=parse_options).select(
                    list(needed)
                )

        def parse(data):
            # Blank lines alone (a file's last newlines) make no rows; the
            # test stays off large pieces, where a copy under the lock costs.
            if len(data) < 4096 and not data.strip():
                return ()
            try:
                return table(data).to_batches(BATCH_ROWS)
            except pa.ArrowInvalid as error:
                raise PieceRowError(arrow_reason(error)) from None

        return parse

    def _each(self, batches, consumed):
        """One piece a batch; bytes: the raw bytes read for it."""
        done = 0
        for batch in batches:
            now = consumed()
            yield batch.num_rows, now - done, (lambda batch=batch: [batch])
            done = now

    def _runs(self, batches, consumed):
        """Runs of piece_rows rows cut from batches read in order; bytes:
        the raw bytes read for each."""
        limit = self.piece_rows
        run, rows, done = [], 0, 0
        for batch in batches:
            at = 0
            while at < batch.num_rows:
                take = min(limit - rows, batch.num_rows - at)
                run.append(batch.slice(at, take))
                rows += take
                at += take
                if rows == limit:
                    now = consumed()
                    yield rows, now - done, (lambda run=run: run)
                    run, rows, done = [], 0, now
        if rows:
            yield rows, consumed() - done, (lambda run=run: run)


class _Opened:
    """The context of Reader._open: a source's raw bytes counted, and
    decompressed as their first bytes (or the file's, found on discovery)
    say."""

    def __init__(self, reader, source, last):
        self.reader, self.source, self.last = reader, source, last
        self.raw = None
        self.stream = None

    def __enter__(self):
        source, pa = self.source, self.reader.pa
        try:
            if source.kind == "stdin":
                raw = _tape(source.path)
                raw.rewind(last=self.last)
            elif source.kind == "http":
                response = stores.http_stream(source.location)
                raw = Counted(response.read, on_close=response.close)
            elif source.kind == "store":
                handle = source.fs.open_input_stream(source.location, compression=None)
                raw = Counted(handle.read, on_close=handle.close)
            else:
                handle = open(source.path, "rb")
                raw = Counted(handle.read, on_close=handle.close)
            self.raw = raw
            compression = source.compression
            if source.kind in ("stdin", "http"):
                compression = sniff(raw.peek(8))
            seekable = (lambda: _random_file(source)) if source.kind in ("local", "store") else None
            stream = decompressed(raw, compression, pa, seekable)
        except BaseException:
            self.__exit__(None, None, None)
            raise
        self.stream = stream
        # A zip member is read from the archive's own file, not from raw.
        return stream, getattr(stream, "position", lambda: raw.count)

    def __exit__(self, *exc):
        if self.stream is not None and self.stream is not self.raw:
            self.stream.close()
        if self.raw is not None and self.source.kind != "stdin":
            self.raw.close()
        return False


def integral_keys(pa, column, name):
    """A float key column as int64, where it holds whole numbers (and
    missing values) alone; ValueError naming some of the others."""
    if not pa.types.is_floating(column.type):
        return column
    import pyarrow.compute as pc

    try:
        return pc.cast(column, pa.int64(), safe=True)
    except pa.ArrowInvalid:
        pass
    values = column.cast(pa.float64())
    bad = pc.or_kleene(pc.not_equal(pc.floor(values), values), pc.greater_equal(pc.abs(values), float(1 << 63)))
    shown = pc.unique(pc.filter(values, pc.fill_null(bad, False))).slice(0, 3).to_pylist()
    listing = ", ".join(repr(v) for v in shown)
    raise ValueError(
        f"key column {name!r} is {column.type} and holds values that are not whole numbers ({listing}); "
        f"a float column is a key only when it holds whole numbers (and missing values)"
    )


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
