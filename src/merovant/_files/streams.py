"""The bytes of one input as a stream read from its start: a local file,
standard input, a file of an object store or an HTTP(S) URL, decompressed
as its first bytes say (gzip, bzip2, zstd, lz4 frames, xz, or a zip
archive of one file).

Streams are read in order on the main thread and cut into the pieces the
workers parse (``line_runs``), so memory stays bounded by a piece whatever
the input's size, and a compressed file gives the pieces of its
uncompressed copy.
"""

import io

# The first bytes of each compressed format; a suffix alone is no proof
# (a .gz name over plain text reads as the text).
_MAGIC = (
    (b"\x1f\x8b", "gzip"),
    (b"BZh", "bz2"),
    (b"\x28\xb5\x2f\xfd", "zstd"),
    (b"\x04\x22\x4d\x18", "lz4"),
    (b"\xfd7zXZ\x00", "xz"),
    (b"PK\x03\x04", "zip"),
    (b"PK\x05\x06", "zip"),  # an empty archive: refused by name below
)
SUFFIXES = {".gz": "gzip", ".bz2": "bz2", ".zst": "zstd", ".lz4": "lz4", ".xz": "xz", ".zip": "zip"}
_PYARROW_CODECS = ("gzip", "bz2", "zstd", "lz4")
CHUNK = 1 << 20  # bytes asked of the underlying stream at a time


class StreamError(Exception):
    """Why an input's bytes cannot be read as they are (one line, without
    the input's name)."""


def sniff(head):
    """The compression the first bytes say, or None."""
    return next((kind for magic, kind in _MAGIC if head.startswith(magic)), None)


def strip_suffix(name):
    """(name without its compression suffix, that compression or None)."""
    lower = name.lower()
    for suffix, kind in SUFFIXES.items():
        if lower.endswith(suffix):
            return name[: -len(suffix)], kind
    return name, None


class Counted(io.RawIOBase):
    """A readable over ``read(n)`` that counts the bytes it hands out (the
    progress bar's bytes read) and, while recording, keeps them for
    ``rewind`` to replay: how standard input is read twice, its first
    blocks for the schema and then whole, and how any stream's first bytes
    are peeked at."""

    def __init__(self, read, record=False, on_close=None):
        super().__init__()
        self._read = read
        self._on_close = on_close
        self.count = 0
        self._record = record
        self._recording = record
        self._tape = bytearray()
        self._replay = 0  # the next byte of the tape to hand out

    def readable(self):
        return True

    def close(self):
        if not self.closed and self._on_close is not None:
            self._on_close()
        super().close()

    def rewind(self, last=False):
        """Read again from the start: what was recorded is replayed first;
        with ``last`` nothing more is recorded (once replayed, it is let
        go)."""
        if not self._recording:
            raise StreamError("the input cannot be read a second time")
        self._replay = 0
        self.count = 0
        self._recording = not last

    def peek(self, n):
        """The first n bytes (fewer at the end), read again by what follows."""
        self._recording = True
        head = self.read(n)
        self.rewind(last=not self._record)
        return head

    def readinto(self, buffer):
        data = self.read(len(buffer))
        buffer[: len(data)] = data
        return len(data)

    def read(self, n=-1):
        # n bytes unless the input ends: pyarrow takes a short read for
        # the end of the input.
        if n is None or n < 0:
            return self.readall()
        parts, want = [], n
        while want > 0:
            data = self._next(want)
            if not data:
                break
            parts.append(data)
            want -= len(data)
        data = parts[0] if len(parts) == 1 else b"".join(parts)
        self.count += len(data)
        return data

    def _next(self, n):
        tape = self._tape
        if self._replay < len(tape):
            data = bytes(tape[self._replay : self._replay + n])
            self._replay += len(data)
            if self._replay == len(tape) and not self._recording:
                self._tape, self._replay = bytearray(), 0
            return data
        data = self._read(n)
        if self._recording:
            tape += data
            self._replay = len(tape)
        return data


def decompressed(raw, compression, pa, seekable=None):
    """A readable of raw's bytes decompressed; ``seekable`` opens the input
    for random access (a zip archive's index is at its end)."""
    # Each over a reader of its own: pyarrow closes what it wraps, and
    # standard input is opened again after its schema is read.
    if compression is None:
        return Counted(raw.read)
    if compression in _PYARROW_CODECS:
        if not pa.Codec.is_available(compression):
            raise StreamError(f"this pyarrow build cannot decompress {compression}")
        return pa.CompressedInputStream(pa.PythonFile(Counted(raw.read), mode="r"), compression)
    if compression == "xz":
        import lzma

        return lzma.LZMAFile(raw)
    archive, member = zip_member(seekable)
    return _Closing(archive.open(member), archive)


def zip_member(seekable):
    """(the open ZipFile, the name of the one file it holds)."""
    import zipfile

    if seekable is None:
        raise StreamError("a zip archive is read from its end, which a stream cannot give; pass it as a file")
    handle = seekable()
    try:
        archive = zipfile.ZipFile(handle)
    except zipfile.BadZipFile as error:
        handle.close()
        raise StreamError(f"not a readable zip archive: {error}") from None
    names = [i.filename for i in archive.infolist() if not i.is_dir() and not i.filename.startswith("__MACOSX/")]
    if len(names) != 1:
        archive.close()
        handle.close()
        listed = ", ".join(names[:5]) + (", ..." if len(names) > 5 else "")
        what = f"{len(names)} files ({listed})" if names else "no files"
        raise StreamError(f"the zip archive holds {what}; merovant reads an archive of one file")
    return archive, names[0]


class _Closing(io.RawIOBase):
    """A zip member's stream that closes its archive with it."""

    def __init__(self, stream, archive):
        super().__init__()
        self._stream, self._archive = stream, archive

    def readable(self):
        return True

    def read(self, n=-1):
        return self._stream.read(n)

    def readinto(self, buffer):
        return self._stream.readinto(buffer)

    def position(self):
        """How far into the archive's bytes the reading has come."""
        return self._archive.fp.tell()

    def close(self):
        if not self.closed:
            self._stream.close()
            self._archive.close()
        super().close()


def line_runs(read, step, header):
    """The bytes of the rows that start in each run of ``step`` bytes of a
    text stream, the header line left out where ``header``: for lo = 0,
    step, 2 step, ... while lo is before the end, the bytes from the first
    line start at or after lo to the first at or after lo + step (possibly
    none; a line starts at 0 and just past each newline). These are the
    byte ranges a worker reads of a local file on its own, so that the
    pieces, and the bits, are the same."""
    buf = bytearray()
    base = 0  # the offset of buf[0] in the stream
    eof = False

    def fill():
        nonlocal eof
        chunk = read(CHUNK)
        if chunk:
            buf.extend(chunk)
        else:
            eof = True

    def line_start(offset):
        # Just past the first newline at or after offset - 1; the end if none.
        if offset <= 0:
            return 0
        scan = max(offset - 1 - base, 0)
        while True:
            found = buf.find(b"\n", scan)
            if found >= 0:
                return base + found + 1
            if eof:
                return base + len(buf)
            scan = max(scan, len(buf))
            fill()

    header_end = line_start(1) if header else 0
    lo, previous = 0, 0
    while True:
        end = previous if previous >= lo + step else line_start(lo + step)
        start = max(previous, header_end)
        yield bytes(buf[start - base : end - base]) if start < end else b""
        drop = max(end, header_end) - base
        del buf[:drop]
        base += drop
        lo, previous = lo + step, end
        while not eof and base + len(buf) <= lo:
            fill()
        if base + len(buf) <= lo:
            return
