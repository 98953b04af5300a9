"""Hostile Arrow key columns: arrays that break the rules of the Arrow C data
interface are refused with a message that names the column, before anything
reads them out of bounds, and every struct the producer handed over is
released exactly once, by a producer whose callbacks run Python code.

The producer is made here with ctypes (the structs as the interface defines
them); the pyarrow cases are made with pyarrow's own Array.from_buffers."""

import ctypes as C
import re
from collections import Counter

import numpy as np
import pytest

from merovant import KeyedStreamStats


class ArrowSchema(C.Structure):
    pass


class ArrowArray(C.Structure):
    pass


class ArrowArrayStream(C.Structure):
    pass


SCHEMA_RELEASE = C.CFUNCTYPE(None, C.POINTER(ArrowSchema))
ARRAY_RELEASE = C.CFUNCTYPE(None, C.POINTER(ArrowArray))
GET_SCHEMA = C.CFUNCTYPE(C.c_int, C.POINTER(ArrowArrayStream), C.POINTER(ArrowSchema))
GET_NEXT = C.CFUNCTYPE(C.c_int, C.POINTER(ArrowArrayStream), C.POINTER(ArrowArray))
GET_LAST_ERROR = C.CFUNCTYPE(C.c_void_p, C.POINTER(ArrowArrayStream))
STREAM_RELEASE = C.CFUNCTYPE(None, C.POINTER(ArrowArrayStream))

ArrowSchema._fields_ = [
    ("format", C.c_char_p),
    ("name", C.c_char_p),
    ("metadata", C.c_char_p),
    ("flags", C.c_int64),
    ("n_children", C.c_int64),
    ("children", C.POINTER(C.POINTER(ArrowSchema))),
    ("dictionary", C.POINTER(ArrowSchema)),
    ("release", SCHEMA_RELEASE),
    ("private_data", C.c_void_p),
]
ArrowArray._fields_ = [
    ("length", C.c_int64),
    ("null_count", C.c_int64),
    ("offset", C.c_int64),
    ("n_buffers", C.c_int64),
    ("n_children", C.c_int64),
    ("buffers", C.POINTER(C.c_void_p)),
    ("children", C.POINTER(C.POINTER(ArrowArray))),
    ("dictionary", C.POINTER(ArrowArray)),
    ("release", ARRAY_RELEASE),
    ("private_data", C.c_void_p),
]
ArrowArrayStream._fields_ = [
    ("get_schema", GET_SCHEMA),
    ("get_next", GET_NEXT),
    ("get_last_error", GET_LAST_ERROR),
    ("release", STREAM_RELEASE),
    ("private_data", C.c_void_p),
]

_capsule_new = C.pythonapi.PyCapsule_New
_capsule_new.restype = C.py_object
_capsule_new.argtypes = [C.c_void_p, C.c_char_p, C.c_void_p]
_CAPSULE_NAMES = {ArrowSchema: b"arrow_schema", ArrowArray: b"arrow_array", ArrowArrayStream: b"arrow_array_stream"}


class Producer:
    """Makes the structs, counts each one's releases (by the id in its
    private_data) and keeps every buffer alive until the test ends. A
    struct's release releases its dictionary, as the interface asks."""

    def __init__(self):
        self.keep = []
        self.ids = []  # of the structs that must be released once
        self.released = Counter()
        self._release_schema = SCHEMA_RELEASE(self._release)
        self._release_array = ARRAY_RELEASE(self._release)
        self._release_stream = STREAM_RELEASE(self._release)

    def _release(self, p):
        s = p.contents
        if getattr(s, "dictionary", None) and s.dictionary.contents.release:
            s.dictionary.contents.release(s.dictionary)
        self.released[s.private_data] += 1
        s.release = type(s.release)()

    def _new(self, struct, released, taken=True):
        if released:
            struct.release = type(struct.release)()  # as a consumer leaves what it moved out
        elif taken:  # the reader's to release
            self.ids.append(struct.private_data)
        self.keep.append(struct)
        return struct

    def released_once(self):
        return self.released == Counter(self.ids)

    def schema(self, fmt, dictionary=None, released=False):
        s = ArrowSchema(
            format=None if fmt is None else fmt.encode(),
            flags=2,
            release=self._release_schema,
            private_data=len(self.keep) + 1,
        )
        if dictionary is not None:
            s.dictionary = C.pointer(dictionary)
        return self._new(s, released)

    def array(
        self,
        length,
        buffers,
        *,
        null_count=0,
        offset=0,
        n_buffers=None,
        n_children=0,
        dictionary=None,
        released=False,
        taken=True,
    ):
        held = [None if b is None else np.ascontiguousarray(b) for b in buffers]
        pointers = (C.c_void_p * max(len(held), 1))(*[None if b is None else b.ctypes.data for b in held])
        a = ArrowArray(
            length=length,
            null_count=null_count,
            offset=offset,
            n_buffers=len(held) if n_buffers is None else n_buffers,
            n_children=n_children,
            buffers=C.cast(pointers, C.POINTER(C.c_void_p)),
            release=self._release_array,
            private_data=len(self.keep) + 1,
        )
        if dictionary is not None:
            a.dictionary = C.pointer(dictionary)
        self.keep += [held, pointers]
        return self._new(a, released, taken)

    def _capsule(self, struct):
        return _capsule_new(C.addressof(struct), _CAPSULE_NAMES[type(struct)], None)

    def column(self, schema, array):
        """An object offering (schema, array) through __arrow_c_array__."""
        capsules = self._capsule(schema), self._capsule(array)
        return type("Column", (), {"__arrow_c_array__": lambda self, requested_schema=None: capsules})()

    def stream(self, schema, arrays, error=None, error_at_schema=False, released=False):
        """An object offering a stream of the arrays, failing after them
        with `error` as get_last_error's message, if given."""
        message = C.create_string_buffer((error or "").encode())
        pending = list(arrays)

        def get_schema(_, out):
            if error_at_schema:
                return 5  # EIO
            out[0] = schema
            self.ids.append(schema.private_data)
            return 0

        def get_next(_, out):
            if pending:
                out[0] = pending.pop(0)
            elif error is not None:
                return 5
            else:
                out[0] = ArrowArray()  # released: the end
            return 0

        callbacks = GET_SCHEMA(get_schema), GET_NEXT(get_next), GET_LAST_ERROR(lambda _: C.addressof(message))
        s = ArrowArrayStream(*callbacks, release=self._release_stream, private_data=len(self.keep) + 1)
        self.ids.remove(schema.private_data)  # the reader's once get_schema hands it over
        self.keep += [callbacks, message]
        capsule = self._capsule(self._new(s, released))
        return type("Stream", (), {"__arrow_c_stream__": lambda self, requested_schema=None: capsule})()


def i32(*v):
    return np.array(v, dtype=np.int32)


def i64(*v):
    return np.array(v, dtype=np.int64)


TEXT = np.frombuffer(b"abcdefghijklmnopqrstuvwx", dtype=np.uint8)  # 24 bytes


def views(*items):
    """A views buffer: (length, bytes) inline, (length, prefix, buffer, offset) out of line."""
    out = np.zeros(len(items), dtype=[("length", "<i4"), ("inline", "S12")])
    raw = out.view(np.uint8).reshape(-1, 16)
    for row, item in zip(raw, items):
        row[:4] = np.frombuffer(np.int32(item[0]).tobytes(), np.uint8)
        if len(item) == 2:
            row[4 : 4 + len(item[1])] = np.frombuffer(item[1], np.uint8)
        else:
            row[4:8] = np.frombuffer(item[1], np.uint8)
            row[8:16] = np.frombuffer(np.array(item[2:], np.int32).tobytes(), np.uint8)
    return raw


def _array(fmt, *args, **kwargs):
    return lambda p: p.column(p.schema(fmt), p.array(*args, **kwargs))


def _string_dictionary(p, values):
    return p.column(p.schema("i", dictionary=p.schema("u")), p.array(2, [None, i32(0, 0)], dictionary=values))


# (case, column made by a Producer, rows, exception, message)
HOSTILE = [
    (
        "string offsets decrease",
        _array("u", 4, [None, i32(0, 3, 1, 4, 5), TEXT]),
        4,
        ValueError,
        "keys: Arrow string offsets decrease at position 1 (from 3 to 1)",
    ),
    (
        "string offsets negative",
        _array("u", 2, [None, i32(-4, 0, 2), TEXT]),
        2,
        ValueError,
        "keys: Arrow string offsets are negative at position 0 (-4)",
    ),
    (
        "large binary offsets decrease past the array's offset",
        _array("Z", 2, [None, i64(9, 1, 5, 2), TEXT], offset=1),
        2,
        ValueError,
        "keys: Arrow binary offsets decrease at position 1 (from 5 to 2)",
    ),
    (
        "string offsets decrease in a stream's second array",
        lambda p: p.stream(
            p.schema("u"), [p.array(3, [None, i32(0, 1, 2, 3), TEXT]), p.array(2, [None, i32(0, 5, 2), TEXT])]
        ),
        5,
        ValueError,
        "keys: Arrow string offsets decrease at position 4 (from 5 to 2)",
    ),
    (
        "string data buffer missing",
        _array("u", 2, [None, i32(0, 2, 4), None]),
        2,
        ValueError,
        "keys: an Arrow string array has no data buffer for its 4 bytes",
    ),
    (
        "view points at buffer 7 of 1",
        _array("vu", 2, [None, views((20, b"abcd", 7, 0), (1, b"x")), TEXT, i64(24)]),
        2,
        ValueError,
        "keys: an Arrow string view at position 0 points at data buffer 7 of 1",
    ),
    (
        "view reads past its buffer",
        _array("vz", 2, [None, views((1, b"x"), (20, b"klmn", 0, 10)), TEXT, i64(24)]),
        2,
        ValueError,
        "keys: an Arrow binary view at position 1 reads bytes 10 to 30 of data buffer 0, which holds 24",
    ),
    (
        "view at a negative offset",
        _array("vu", 1, [None, views((20, b"abcd", 0, -1)), TEXT, i64(24)]),
        1,
        ValueError,
        "keys: an Arrow string view at position 0 reads bytes -1 to 19 of data buffer 0, which holds 24",
    ),
    (
        "view of negative length",
        _array("vu", 2, [None, views((2, b"ab"), (-3, b"")), TEXT, i64(24)]),
        2,
        ValueError,
        "keys: an Arrow string view at position 1 has negative length -3",
    ),
    (
        "view without its buffer sizes",
        _array("vu", 1, [None, views((20, b"abcd", 0, 0)), TEXT, None]),
        1,
        ValueError,
        "keys: an Arrow string view array has no buffer of its data buffers' sizes",
    ),
    (
        "view array of 2 buffers",
        _array("vu", 1, [None, views((1, b"a"))]),
        1,
        ValueError,
        "keys: an Arrow array of format vu has 2 buffers; its format has at least 3",
    ),
    (
        "int64 with no buffers",
        _array("l", 3, [], n_buffers=0),
        3,
        ValueError,
        "keys: an Arrow array of format l has 0 buffers; its format has 2",
    ),
    (
        "int64 without its data buffer",
        _array("l", 3, [None, None]),
        3,
        ValueError,
        "keys: an Arrow array of format l has no data buffer for its 3 keys",
    ),
    (
        "string without its offsets buffer",
        _array("u", 1, [None, None, TEXT]),
        1,
        ValueError,
        "keys: an Arrow array of format u has no offsets buffer for its 1 key",
    ),
    ("negative length", _array("l", -1, [None, i64(1)]), 0, ValueError, "keys: an Arrow array has length -1"),
    (
        "negative offset",
        _array("l", 1, [None, i64(1, 2)], offset=-1),
        1,
        ValueError,
        "keys: an Arrow array has offset -1",
    ),
    (
        "children on a flat array",
        _array("l", 1, [None, i64(1)], n_children=1),
        1,
        ValueError,
        "keys: an Arrow array of format l has n_children 1; its format has none",
    ),
    (
        "nulls without a validity bitmap",
        _array("l", 2, [None, i64(1, 2)], null_count=1),
        2,
        ValueError,
        "keys: an Arrow array has null_count 1 but no validity bitmap",
    ),
    (
        "dictionary array without its dictionary",
        lambda p: p.column(p.schema("i", dictionary=p.schema("u")), p.array(2, [None, i32(0, 0)])),
        2,
        ValueError,
        "keys: an Arrow dictionary array has no dictionary",
    ),
    (
        "dictionary array whose dictionary was released",
        lambda p: _string_dictionary(p, p.array(2, [None, i32(0, 1, 2), TEXT], released=True)),
        2,
        ValueError,
        "keys: an Arrow dictionary array's dictionary was released",
    ),
    (
        "stream of more keys than can be counted",
        lambda p: p.stream(p.schema("l"), [p.array(2**56, [None, i64(1)]) for _ in range(2)]),
        1,
        ValueError,
        "keys: the Arrow stream's arrays hold more keys than can be counted",
    ),
    (
        "dictionary whose string offsets decrease",
        lambda p: _string_dictionary(p, p.array(2, [None, i32(0, 3, 1), TEXT])),
        2,
        ValueError,
        "keys: Arrow string offsets decrease at position 1 of the dictionary (from 3 to 1)",
    ),
    (
        "dictionary of dictionaries",
        lambda p: p.column(
            p.schema("i", dictionary=p.schema("i", dictionary=p.schema("u"))), p.array(1, [None, i32(0)])
        ),
        1,
        TypeError,
        "keys: a dictionary of dictionaries cannot be a key",
    ),
    (
        "schema without a format",
        _array(None, 1, [None, i64(1)]),
        1,
        TypeError,
        "keys: keys of Arrow format (none) cannot be a key; accepted: integers, bool, timestamps, dates, durations, "
        "string, binary and dictionaries of these",
    ),
    (
        "array capsule released",
        _array("l", 1, [None, i64(1)], released=True),
        1,
        ValueError,
        "keys: the Arrow array capsule was released already (or read before)",
    ),
    (
        "schema capsule released",
        lambda p: p.column(p.schema("l", released=True), p.array(1, [None, i64(1)], taken=False)),
        1,
        ValueError,
        "keys: the Arrow schema capsule was released already (or read before)",
    ),
    (
        "stream capsule released",
        lambda p: p.stream(p.schema("l"), [], released=True),
        0,
        ValueError,
        "keys: the Arrow stream capsule was released already (or read before)",
    ),
    (
        "stream fails midway",
        lambda p: p.stream(p.schema("l"), [p.array(2, [None, i64(1, 2)])], error="the disk went away"),
        2,
        ValueError,
        "keys: the Arrow stream failed: the disk went away",
    ),
    (
        "stream gives no schema",
        lambda p: p.stream(p.schema("l"), [], error="no such table", error_at_schema=True),
        0,
        ValueError,
        "keys: the Arrow stream gave no schema: no such table",
    ),
]


@pytest.mark.parametrize("make, rows, error, message", [c[1:] for c in HOSTILE], ids=[c[0] for c in HOSTILE])
def test_hostile_capsule_columns_are_refused_and_released_once(make, rows, error, message):
    p = Producer()
    column = make(p)
    ks = KeyedStreamStats()
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        ks.add(column, np.ones(rows))
    assert len(ks) == 0
    assert p.released_once(), (p.released, p.ids)


def test_hostile_column_in_a_composite_key_is_named():
    p = Producer()
    column = p.column(p.schema("u"), p.array(2, [None, i32(0, 3, 1), TEXT]))
    with pytest.raises(
        ValueError, match=r"^key column 1: Arrow string offsets decrease at position 1 \(from 3 to 1\)$"
    ):
        KeyedStreamStats().add((np.arange(2), column), np.ones(2))
    assert p.released_once()


def _valid_bits(*valid):
    return np.packbits(np.array(valid, dtype=bool), bitorder="little")


# What the rules allow is read, and released once too: (case, column, rows, keys).
ALLOWED = [
    (
        "a null's view is not read",
        _array("vu", 2, [_valid_bits(True, False), views((2, b"ab"), (-7, b"")), TEXT, i64(24)], null_count=1),
        2,
        ["ab", None],
    ),
    ("no data buffer when every key is empty", _array("u", 2, [None, i32(0, 0, 0), None]), 2, [""]),
    ("no offsets buffer without keys", _array("u", 0, [None, None, None]), 0, []),
    ("an unknown null count without a bitmap", _array("l", 2, [None, i64(5, 6)], null_count=-1), 2, [5, 6]),
    ("offsets from a nonzero start", _array("z", 2, [None, i32(2, 4, 7), TEXT]), 2, [b"cd", b"efg"]),
    (
        "a stream of two arrays",
        lambda p: p.stream(p.schema("l"), [p.array(1, [None, i64(3)]), p.array(1, [None, i64(4)])]),
        2,
        [3, 4],
    ),
]


@pytest.mark.parametrize("make, rows, keys", [c[1:] for c in ALLOWED], ids=[c[0] for c in ALLOWED])
def test_allowed_capsule_columns_are_read_and_released_once(make, rows, keys):
    p = Producer()
    ks = KeyedStreamStats()
    ks.add(make(p), np.ones(rows))
    assert [k.item() if isinstance(k, np.generic) else k for k in ks.keys()] == keys
    assert p.released_once()


def _pyarrow_string(pa, type_, n, offsets, data=TEXT):
    return pa.Array.from_buffers(type_, n, [None, pa.py_buffer(offsets), pa.py_buffer(data.tobytes())])


def _pyarrow_views(pa, type_, *items):
    return pa.Array.from_buffers(type_, len(items), [None, pa.py_buffer(views(*items)), pa.py_buffer(TEXT.tobytes())])


# pyarrow's own arrays that its full validation refuses: (case, array, message).
PYARROW = [
    (
        "string offsets decrease",
        lambda pa: _pyarrow_string(pa, pa.string(), 4, i32(0, 3, 1, 4, 5)),
        "keys: Arrow string offsets decrease at position 1 (from 3 to 1)",
    ),
    (
        "large string offsets negative, sliced",
        lambda pa: _pyarrow_string(pa, pa.large_string(), 3, i64(0, 1, -4, 2))[1:],
        "keys: Arrow string offsets decrease at position 0 (from 1 to -4)",
    ),
    (
        "view points at buffer 7 of 1",
        lambda pa: _pyarrow_views(pa, pa.string_view(), (1, b"x"), (20, b"abcd", 7, 0)),
        "keys: an Arrow string view at position 1 points at data buffer 7 of 1",
    ),
    (
        "view reads past its buffer",
        lambda pa: _pyarrow_views(pa, pa.binary_view(), (20, b"klmn", 0, 10)),
        "keys: an Arrow binary view at position 0 reads bytes 10 to 30 of data buffer 0, which holds 24",
    ),
    (
        "view of negative length",
        lambda pa: _pyarrow_views(pa, pa.string_view(), (-3, b"")),
        "keys: an Arrow string view at position 0 has negative length -3",
    ),
    (
        "dictionary of views at buffer 7",
        lambda pa: pa.DictionaryArray.from_arrays(
            pa.array([0, 0], pa.int32()), _pyarrow_views(pa, pa.string_view(), (20, b"abcd", 7, 0))
        ),
        "the dictionary of keys: an Arrow string view at position 0 points at data buffer 7 of 1",
    ),
]


@pytest.mark.parametrize("make, message", [c[1:] for c in PYARROW], ids=[c[0] for c in PYARROW])
def test_hostile_pyarrow_columns_are_refused(make, message):
    pa = pytest.importorskip("pyarrow")
    array = make(pa)
    with pytest.raises(pa.lib.ArrowException):
        array.validate(full=True)
    for column in (array, pa.chunked_array([array])):
        ks = KeyedStreamStats()
        with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
            ks.add(column, np.ones(len(array)))
        assert len(ks) == 0
