"""Typed buffer views and the buffer format check, driven through the module.

A double view is taken by CyStreamStats.add_values; CyGroupedStreamStats.add
takes its ids as an int32 view and, if that is refused with ValueError, as an
int64 view, whose refusal reaches the caller. The test exporter (conftest)
hands out buffers with any format, shape, strides and suboffsets, and counts
the buffers still held.
"""

import array
import ctypes
import struct

import numpy as np
import pytest
from hypothesis import assume, given, settings
from hypothesis import strategies as st

from helpers import DBL_MAX, counts, double_bits, fed, read_only
from merovant._vorizi import CyGroupedStreamStats, CyStreamStats


class Refused(Exception):
    pass


class TooLong(Exception):
    pass


# The long double of the interpreter's compiler (struct has no "g").
LONG_DOUBLE = (ctypes.sizeof(ctypes.c_longdouble), ctypes.alignment(ctypes.c_longdouble))

# code: (group, native size, standard size, alignment, description)
CODES = {
    "?": ("U", 1, 1, 1, "'bool'"),
    "c": ("H", 1, 1, 1, "'char'"),
    "b": ("I", 1, 1, 1, "'signed char'"),
    "B": ("U", 1, 1, 1, "'unsigned char'"),
    "h": ("I", 2, 2, 2, "'short'"),
    "H": ("U", 2, 2, 2, "'unsigned short'"),
    "i": ("I", 4, 4, 4, "'int'"),
    "I": ("U", 4, 4, 4, "'unsigned int'"),
    "l": ("I", 8, 4, 8, "'long'"),
    "L": ("U", 8, 4, 8, "'unsigned long'"),
    "q": ("I", 8, 8, 8, "'long long'"),
    "Q": ("U", 8, 8, 8, "'unsigned long long'"),
    "f": ("R", 4, 4, 4, "'float'"),
    "d": ("R", 8, 8, 8, "'double'"),
    "g": ("R", LONG_DOUBLE[0], None, LONG_DOUBLE[1], "'long double'"),
    "s": ("I", 1, 1, 1, "a string"),
    "p": ("I", 1, 1, 1, "a string"),
    "O": ("O", 8, 8, 8, "Python object"),
}
COMPLEX = {
    "f": ("C", 8, 8, 4, "'complex float'"),
    "d": ("C", 16, 16, 8, "'complex double'"),
    "g": ("C", 2 * LONG_DOUBLE[0], None, LONG_DOUBLE[1], "'complex long double'"),
}
ELEMS = {"double": ("R", 8), "int32_t": ("I", 4), "int64_t": ("I", 8)}
DIGITS = "0123456789"


def model_check(fmt, elem, budget=100_000):
    """None if fmt denotes one item of elem at offset 0, else the ValueError text.

    Written independently of the extension: repeated structs are expanded
    literally (raises TooLong past the budget)."""
    text = fmt.split(b"\0", 1)[0].decode("latin-1")
    want_group, want_size = ELEMS[elem]
    st = {"mode": "@", "complete": False, "offset": 0, "work": 0}

    def roundup(o, a):
        return (o + a - 1) // a * a

    def expected(got):
        head = "end" if st["complete"] else f"'{elem}'"
        return Refused(f"Buffer dtype mismatch, expected {head} but got {got}")

    def skip_shape_space(pos):
        while pos < len(text) and text[pos] in " \f\r\n\t\v":
            pos += 1
        if pos == len(text):
            raise Refused("Unexpected end of format string, expected ')'")
        return pos

    def body(pos, depth, live):
        count = 1
        first_align = 0
        while True:
            st["work"] += 1
            if st["work"] > budget:
                raise TooLong
            if pos == len(text):
                if depth:
                    raise Refused("Unexpected end of format string, expected '}'")
                return pos, first_align
            c = text[pos]
            tracking = live and not st["complete"]
            if c in " \r\n":
                pos += 1
            elif c in "@^=<":
                if live:
                    st["mode"] = "=" if c == "<" else c
                pos += 1
            elif c in ">!":
                raise Refused("Big-endian buffer not supported on little-endian compiler")
            elif c == ":":
                close = text.find(":", pos + 1)
                if close < 0:
                    raise Refused("Unexpected end of format string, expected ':'")
                pos = close + 1
            elif c == "x":
                if tracking:
                    st["offset"] += count
                count = 1
                pos += 1
            elif c in DIGITS:
                end = pos
                while end < len(text) and text[end] in DIGITS:
                    end += 1
                count = int(text[pos:end])
                pos = end
            elif c == "Z" or c in CODES:
                if c == "Z":
                    if text[pos + 1 : pos + 2] not in COMPLEX or pos + 1 == len(text):
                        raise Refused("Unexpected format string character: 'Z'")
                    info = COMPLEX[text[pos + 1]]
                    pos += 2
                else:
                    info = CODES[c]
                    pos += 1
                n, count = count, 1
                if not live:
                    continue
                group, native, standard, align, desc = info
                if n == 0:
                    if tracking and st["mode"] == "@":
                        st["offset"] = roundup(st["offset"], align)
                        first_align = first_align or align
                    continue
                if st["complete"]:
                    raise expected(desc)
                size = standard if st["mode"] == "=" else native
                if size is None:
                    raise Refused("Python does not define a standard format string size for long double ('g')..")
                at = roundup(st["offset"], align) if st["mode"] == "@" else st["offset"]
                if size != want_size or (group != want_group and group != "H"):
                    raise expected(desc)
                if at:
                    raise Refused(f"Buffer dtype mismatch; next field is at offset {at} but 0 expected")
                st["complete"] = True
                if n > 1:
                    raise expected(desc)
            elif c == "T":
                if text[pos + 1 : pos + 2] != "{":
                    raise Refused("Buffer acquisition: Expected '{' after 'T'")
                n, count = count, 1
                start = pos + 2
                if n == 0 or not live:
                    pos, _ = body(start, depth + 1, False)
                for _ in range(n if live else 0):
                    pos, inner = body(start, depth + 1, True)
                    first_align = first_align or inner
            elif c == "}":
                if depth == 0:
                    raise Refused("Does not understand character buffer dtype format string ('}')")
                if tracking and first_align:
                    st["offset"] = roundup(st["offset"], first_align)
                return pos + 1, first_align
            elif c == "(":
                if count != 1:
                    raise Refused("Cannot handle repeated arrays in format string")
                pos += 1
                sizes = 0
                while True:
                    pos = skip_shape_space(pos)
                    if text[pos] == ")":
                        break
                    if text[pos] not in DIGITS:
                        raise Refused(f"Does not understand character buffer dtype format string ('{text[pos]}')")
                    while text[pos : pos + 1] and text[pos] in DIGITS:
                        pos += 1
                    sizes += 1
                    pos = skip_shape_space(pos)
                    if text[pos] == ",":
                        pos += 1
                    elif text[pos] != ")":
                        raise Refused(f"Expected a comma in format string, got '{text[pos]}'")
                pos += 1
                if sizes:
                    raise Refused(f"Expected 0 dimension(s), got {sizes}")
            else:
                raise Refused(f"Does not understand character buffer dtype format string ('{c}')")

    try:
        body(0, 0, True)
    except Refused as e:
        return str(e)
    if not st["complete"]:
        return f"Buffer dtype mismatch, expected '{elem}' but got end"
    return None


# --- driving the views through the module -------------------------------------


def add_values(obj):
    s = CyStreamStats()
    s.add_values(obj)
    return s.result()


def one_item(Exporter, fmt, elem, **kw):
    """Take a one-element buffer of format fmt as elem; None or the ValueError text.

    For int32_t the buffer has 4-byte items, so only the int32 view can accept
    it; a refusal then shows the int64 attempt's message."""
    size = 4 if elem == "int32_t" else 8
    exp = Exporter(bytes(size), format=fmt, itemsize=size, shape=(1,), strides=(size,), **kw)
    try:
        if elem == "double":
            assert add_values(exp)["count"] == 1
        else:
            g = CyGroupedStreamStats(1)
            g.add(exp, np.zeros(1))
            assert g.result_arrays()["count"] == [1]
    except ValueError as e:
        return str(e)
    finally:
        assert exp.exports == 0
    return None


def module_outcome(fmt, elem):
    """What one_item reports when the format check behaves like the model."""
    if elem != "int32_t":
        return model_check(fmt, elem)
    if model_check(fmt, "int32_t") is None:
        return None
    return model_check(fmt, "int64_t") or ("Item size of buffer (4 bytes) does not match size of 'int64_t' (8 bytes)")


def mismatch(elem, got):
    return f"Buffer dtype mismatch, expected '{elem}' but got {got}"


def at_offset(n):
    return f"Buffer dtype mismatch; next field is at offset {n} but 0 expected"


END = "Buffer dtype mismatch, expected end but got "


# --- the format check -----------------------------------------------------------

ACCEPTED = [
    *[
        (f, "double")
        for f in [
            "d",
            "@d",
            "=d",
            "<d",
            "^d",
            " d\n",
            "\r=d",
            "T{d}",
            "T{:x:d}",
            "T{d:a:}",
            "T{T{d}}",
            "T{}d",
            "d:name:",
            "1d",
            "0dd",
            "d0i",
            "0T{f}d",
            "2T{0i}d",
            "()d",
            "d()",
            "dx",
            "=0g d",
            "d\0garbage",
        ]
    ],
    *[(f, "int32_t") for f in ["i", "@i", "=i", "<i", "^i", "=l", "<l", "T{i}", "T{<l:id:}"]],
    *[(f, "int64_t") for f in ["q", "@q", "=q", "<q", "^q", "l", "@l", "^l", "T{l}", "T{:a:<q}"]],
]


@pytest.mark.parametrize("fmt, elem", ACCEPTED)
def test_formats_accepted(Exporter, fmt, elem):
    assert model_check(fmt.encode(), elem) is None
    assert one_item(Exporter, fmt.encode(), elem) is None


REFUSED = [
    # the element type tables
    ("f", "double", mismatch("double", "'float'")),
    ("Zd", "double", mismatch("double", "'complex double'")),
    ("l", "double", mismatch("double", "'long'")),
    ("q", "double", mismatch("double", "'long long'")),
    ("B", "double", mismatch("double", "'unsigned char'")),
    (">d", "double", "Big-endian buffer not supported on little-endian compiler"),
    ("!d", "double", "Big-endian buffer not supported on little-endian compiler"),
    ("i", "int64_t", mismatch("int64_t", "'int'")),
    ("=l", "int64_t", mismatch("int64_t", "'long'")),
    ("<l", "int64_t", mismatch("int64_t", "'long'")),
    ("Q", "int64_t", mismatch("int64_t", "'unsigned long long'")),
    ("L", "int64_t", mismatch("int64_t", "'unsigned long'")),
    # every description
    ("?", "double", mismatch("double", "'bool'")),
    ("c", "double", mismatch("double", "'char'")),
    ("b", "double", mismatch("double", "'signed char'")),
    ("h", "double", mismatch("double", "'short'")),
    ("H", "double", mismatch("double", "'unsigned short'")),
    ("I", "double", mismatch("double", "'unsigned int'")),
    ("Zf", "double", mismatch("double", "'complex float'")),
    ("Zg", "double", mismatch("double", "'complex long double'")),
    ("s", "double", mismatch("double", "a string")),
    ("4p", "int64_t", mismatch("int64_t", "a string")),
    ("O", "double", mismatch("double", "Python object")),
    # the layout is complete after one item
    ("dd", "double", END + "'double'"),
    ("2d", "double", END + "'double'"),
    ("d i", "double", END + "'int'"),
    ("T{d}d", "double", END + "'double'"),
    ("T{d}T{i}", "double", END + "'int'"),
    ("2T{d}", "double", END + "'double'"),
    ("2T{:a:d}", "double", END + "'double'"),
    ("T{d}=g", "double", END + "'long double'"),
    ("qd", "int64_t", END + "'double'"),
    # nothing before the end
    ("", "double", mismatch("double", "end")),
    ("0d", "double", mismatch("double", "end")),
    ("x", "double", mismatch("double", "end")),
    ("T{}", "double", mismatch("double", "end")),
    ("0T{d}", "double", mismatch("double", "end")),
    (":n:", "int64_t", mismatch("int64_t", "end")),
    # pad bytes and alignment
    ("xd", "double", at_offset(8)),
    ("=xd", "double", at_offset(1)),
    ("^3xd", "double", at_offset(3)),
    ("x^d", "double", at_offset(1)),
    ("xf", "double", mismatch("double", "'float'")),
    ("T{x}d", "double", at_offset(8)),
    ("T{xd}", "double", at_offset(8)),
    ("=T{x}d", "double", at_offset(1)),
    ("T{0qx}^d", "double", at_offset(8)),
    ("2T{=3x}d", "double", at_offset(6)),
    ("T{x0h}^l", "int64_t", at_offset(2)),
    ("7x0d=d", "double", at_offset(8)),
    # long double has no standard size
    ("=g", "double", "Python does not define a standard format string size for long double ('g').."),
    ("<Zg", "int64_t", "Python does not define a standard format string size for long double ('g').."),
    # characters outside the grammar
    ("Zi", "double", "Unexpected format string character: 'Z'"),
    ("Z", "double", "Unexpected format string character: 'Z'"),
    ("T", "double", "Buffer acquisition: Expected '{' after 'T'"),
    ("Td", "double", "Buffer acquisition: Expected '{' after 'T'"),
    ("P", "double", "Does not understand character buffer dtype format string ('P')"),
    ("\td", "double", "Does not understand character buffer dtype format string ('\t')"),
    ("}", "double", "Does not understand character buffer dtype format string ('}')"),
    ("T{d}}", "double", "Does not understand character buffer dtype format string ('}')"),
    ("{d}", "double", "Does not understand character buffer dtype format string ('{')"),
    # sub-array shapes
    ("(2)d", "double", "Expected 0 dimension(s), got 1"),
    ("( 2 , 3 )d", "double", "Expected 0 dimension(s), got 2"),
    ("(2,)d", "double", "Expected 0 dimension(s), got 1"),
    ("2(2)d", "double", "Cannot handle repeated arrays in format string"),
    ("0()d", "double", "Cannot handle repeated arrays in format string"),
    ("(2;3)d", "double", "Expected a comma in format string, got ';'"),
    ("(a)d", "double", "Does not understand character buffer dtype format string ('a')"),
    ("(,)d", "double", "Does not understand character buffer dtype format string (',')"),
    ("d(2)", "double", "Expected 0 dimension(s), got 1"),
    # malformed strings stop at their end
    ("(", "double", "Unexpected end of format string, expected ')'"),
    ("(2", "double", "Unexpected end of format string, expected ')'"),
    ("(2,", "double", "Unexpected end of format string, expected ')'"),
    ("T{", "double", "Unexpected end of format string, expected '}'"),
    ("T{d", "double", "Unexpected end of format string, expected '}'"),
    ("T{T{d}", "double", "Unexpected end of format string, expected '}'"),
    (":", "double", "Unexpected end of format string, expected ':'"),
    ("d:name", "double", "Unexpected end of format string, expected ':'"),
    ("(2\0)d", "double", "Unexpected end of format string, expected ')'"),
    ("T{d\0}", "double", "Unexpected end of format string, expected '}'"),
    (":a\0:d", "double", "Unexpected end of format string, expected ':'"),
    # the first fault in reading order is reported
    ("f>", "double", mismatch("double", "'float'")),
    ("dZ", "double", "Unexpected format string character: 'Z'"),
]


@pytest.mark.parametrize("fmt, elem, message", REFUSED)
def test_formats_refused(Exporter, fmt, elem, message):
    raw = fmt.encode("latin-1")
    assert model_check(raw, elem) == message
    assert one_item(Exporter, raw, elem) == message


@pytest.mark.parametrize("fmt", ["l", "@l", "^l", "q", "h", "I", "=q", "d", "T{i}i", "xi", "=xi", "=g", "(1)i", ""])
def test_formats_refused_as_int32(Exporter, fmt):
    # The int32 refusal itself is dropped by add(); the int64 one is shown.
    raw = fmt.encode()
    assert model_check(raw, "int32_t") is not None
    assert one_item(Exporter, raw, "int32_t") == module_outcome(raw, "int32_t")


def test_format_byte_is_shown_as_latin1(Exporter):
    assert one_item(Exporter, b"\xe9", "double") == (
        "Does not understand character buffer dtype format string ('\xe9')"
    )
    assert one_item(Exporter, b"(1\xff)", "int64_t") == "Expected a comma in format string, got '\xff'"


def test_huge_counts_and_deep_nesting_are_bounded(Exporter):
    big = "9" * 40
    assert one_item(Exporter, f"{big}x=d".encode(), "double") == at_offset(9223372036854775792)
    assert one_item(Exporter, f"{big}T{{{big}T{{=3x}}}}=d".encode(), "double") == at_offset(9223372036854775792)
    assert one_item(Exporter, b"99T{99T{99T{=x}}}d", "double") == at_offset(970299)
    assert one_item(Exporter, f"{big}d".encode(), "double") == END + "'double'"
    assert one_item(Exporter, b"T{" * 100_000 + b"d" + b"}" * 100_000, "double") is None
    assert one_item(Exporter, b"T{" * 100_000, "double") == "Unexpected end of format string, expected '}'"


FORMAT_PIECES = list("@^=<>! \r\n\t:xZTdilqfgLQIhHbB?csOp{}(),0123456789a\0\xe9") + [
    "T{",
    "}",
    "0",
    "2",
    "x",
    "Zd",
    ":n:",
    "0i",
    "0h",
    "2T{",
    "0T{",
    "(2)",
    "()",
]


@settings(max_examples=400, deadline=None)
@given(st.lists(st.sampled_from(FORMAT_PIECES), max_size=12), st.sampled_from(["double", "int32_t", "int64_t"]))
def test_format_check_agrees_with_the_model(Exporter, pieces, elem):
    raw = "".join(pieces).encode("latin-1")
    try:
        expected = module_outcome(raw, elem)
    except TooLong:
        assume(False)
    assert one_item(Exporter, raw, elem) == expected


# --- the checks on the buffer itself ----------------------------------------------


def refusal(call, *exporters):
    try:
        call()
    except Exception as e:  # noqa: BLE001 - the class is part of what is checked
        return type(e), str(e)
    finally:
        for exp in exporters:
            assert exp.exports == 0
    return None


def test_requests_records_and_releases(Exporter, exporter_module):
    exp = Exporter(struct.pack("=2d", 1.5, 2.5), format=b"d", itemsize=8, shape=(2,), strides=(8,))
    assert add_values(exp)["sum"] == 4.0
    assert exp.requests == 1
    assert exp.last_flags == exporter_module.PyBUF_RECORDS
    assert exp.exports == 0


@pytest.mark.parametrize(
    "kw, message",
    [
        (dict(ndim=0, shape=None, strides=None), "Buffer has wrong number of dimensions (expected 1, got 0)"),
        (dict(ndim=2, shape=(1, 1), strides=(8, 8)), "Buffer has wrong number of dimensions (expected 1, got 2)"),
        # dimensions first, then the format, then the item size
        (
            dict(ndim=2, shape=(1, 1), strides=(8, 8), format=b"f"),
            "Buffer has wrong number of dimensions (expected 1, got 2)",
        ),
        (dict(format=b"f", itemsize=4), mismatch("double", "'float'")),
        (dict(format=None), mismatch("double", "'unsigned char'")),
        (dict(format=None, itemsize=1), mismatch("double", "'unsigned char'")),
        (dict(itemsize=4), "Item size of buffer (4 bytes) does not match size of 'double' (8 bytes)"),
        (dict(itemsize=1), "Item size of buffer (1 byte) does not match size of 'double' (8 bytes)"),
        (dict(itemsize=16), "Item size of buffer (16 bytes) does not match size of 'double' (8 bytes)"),
        # wrong formats are refused even with no elements
        (dict(format=b"l", shape=(0,), length=0), mismatch("double", "'long'")),
        (dict(shape=(0,), length=0), None),
        # suboffsets count only when the buffer holds a byte
        (dict(shape=(2,), strides=None, suboffsets=(-1,)), "Buffer exposes suboffsets but no strides"),
        (dict(shape=(2,), strides=None, suboffsets=(0,)), "Buffer exposes suboffsets but no strides"),
        (dict(shape=(1,), strides=None, suboffsets=(-1,)), None),
        (dict(shape=(1,), strides=None, suboffsets=(0,)), "Buffer not compatible with direct access in dimension 0."),
        (dict(shape=(2,), suboffsets=(0,)), "Buffer not compatible with direct access in dimension 0."),
        (dict(shape=(2,), suboffsets=(5,)), "Buffer not compatible with direct access in dimension 0."),
        (dict(shape=(2,), suboffsets=(-1,)), None),
        (dict(shape=(0,), length=0, strides=None, suboffsets=(0,)), None),
        (dict(shape=(2,), length=0, suboffsets=(0,)), None),
    ],
)
def test_buffer_checks(Exporter, kw, message):
    args = dict(format=b"d", itemsize=8, shape=(2,), strides=(8,))
    args.update(kw)
    exp = Exporter(struct.pack("=2d", 1.0, 2.0), **args)
    got = refusal(lambda: add_values(exp), exp)
    assert got == (None if message is None else (ValueError, message))


def test_int64_messages_show_through_add(Exporter):
    ids = Exporter(bytes(8), format=b"i", itemsize=8, shape=(1,), strides=(8,))
    vals = Exporter(bytes(8), format=b"d", itemsize=8, shape=(1,), strides=(8,))
    g = CyGroupedStreamStats(1)
    assert refusal(lambda: g.add(ids, vals), ids, vals) == (ValueError, mismatch("int64_t", "'int'"))
    ids = Exporter(bytes(4), format=b"q", itemsize=4, shape=(1,), strides=(4,))
    assert refusal(lambda: g.add(ids, vals), ids, vals) == (
        ValueError,
        "Item size of buffer (4 bytes) does not match size of 'int64_t' (8 bytes)",
    )
    ids = Exporter(bytes(8), format=b"q", itemsize=8, ndim=2, shape=(1, 1), strides=(8, 8))
    assert refusal(lambda: g.add(ids, vals), ids, vals) == (
        ValueError,
        "Buffer has wrong number of dimensions (expected 1, got 2)",
    )
    assert g.result_arrays()["count"] == [0]


class MyTypeError(TypeError):
    pass


class MyBufferError(BufferError):
    pass


@pytest.mark.parametrize("error", [ValueError, BufferError, MyBufferError, KeyError, OverflowError])
def test_exporter_refusal_propagates_unchanged(Exporter, error):
    exp = Exporter(bytes(8), format=b"d", itemsize=8, shape=(1,), error=error)
    with pytest.raises(error) as info:
        add_values(exp)
    assert type(info.value) is error
    assert "refused by the test exporter" in str(info.value)
    assert exp.exports == 0


def test_exporter_type_error_means_no_buffer(Exporter):
    exp = Exporter(bytes(8), format=b"d", itemsize=8, shape=(1,), error=MyTypeError)
    # add_values iterates instead, and the exporter is not iterable.
    with pytest.raises(TypeError) as info:
        add_values(exp)
    assert type(info.value.__context__) is MyTypeError
    assert exp.exports == 0


def test_read_only_exporter_is_refused(Exporter):
    exp = Exporter(bytes(8), format=b"d", itemsize=8, shape=(1,), readonly=True)
    assert refusal(lambda: add_values(exp), exp) == (BufferError, "Object is not writable.")


def test_group_ids_refused_with_buffer_error_by_the_int32_attempt(Exporter):
    ids = Exporter(bytes(4), format=b"i", itemsize=4, shape=(1,), readonly=True)
    vals = Exporter(bytes(8), format=b"d", itemsize=8, shape=(1,))
    g = CyGroupedStreamStats(1)
    assert refusal(lambda: g.add(ids, vals), ids, vals) == (BufferError, "Object is not writable.")
    assert ids.requests == 1


# Every one of these is iterable, and list ids would pair with it: only a
# TypeError may send a call to iteration, so each refusal reaches the caller
# as it is, from add_values and from add alike, before the ids are looked at.
UNFIT_VALUES = {
    "2d": (np.zeros((2, 2)), ValueError, "Buffer has wrong number of dimensions (expected 1, got 2)"),
    "0d": (np.array(1.0), ValueError, "Buffer has wrong number of dimensions (expected 1, got 0)"),
    "float32": (np.zeros(3, dtype=np.float32), ValueError, mismatch("double", "'float'")),
    "int64": (np.zeros(3, dtype=np.int64), ValueError, mismatch("double", "'long'")),
    "empty-int64": (np.zeros(0, dtype=np.int64), ValueError, mismatch("double", "'long'")),
    "big-endian": (np.zeros(3, dtype=">f8"), ValueError, "Big-endian buffer not supported on little-endian compiler"),
    "complex": (np.zeros(3, dtype=np.complex128), ValueError, mismatch("double", "'complex double'")),
    "bytearray": (bytearray(16), ValueError, mismatch("double", "'unsigned char'")),
    "struct-of-two": (np.zeros(2, dtype="f8,f8"), ValueError, END + "'double'"),
    # NumPy refuses the writable request itself.
    "read-only-ndarray": (read_only(np.arange(3.0)), ValueError, "buffer source array is read-only"),
    "bytes": (bytes(16), BufferError, "Object is not writable."),
    "read-only-memoryview": (
        memoryview(np.zeros(2)).toreadonly(),
        BufferError,
        "memoryview: underlying buffer is not writable",
    ),
}
# entry point: (object before, the call, its count read-out, that count unchanged)
ENTRY_POINTS = {
    "add_values": (lambda: fed([1.0]), lambda s, values: s.add_values(values), lambda s: s.result()["count"], 1),
    "add-list-ids": (lambda: CyGroupedStreamStats(2), lambda g, values: g.add([0, 1], values), counts, [0, 0]),
    "add-float64-ids": (lambda: CyGroupedStreamStats(2), lambda g, values: g.add(np.zeros(2), values), counts, [0, 0]),
}


@pytest.mark.parametrize("entry", ENTRY_POINTS)
@pytest.mark.parametrize("case", UNFIT_VALUES)
def test_unfit_values_are_refused_without_fallback(case, entry):
    values, exc, message = UNFIT_VALUES[case]
    make, call, count, unchanged = ENTRY_POINTS[entry]
    obj = make()
    with pytest.raises(exc) as info:
        call(obj, values)
    assert type(info.value) is exc
    assert str(info.value) == message
    assert info.value.__context__ is None
    assert count(obj) == unchanged


@pytest.mark.parametrize(
    "obj",
    [
        np.array([1.0, -2.5, 7.0]),
        np.array([7.0, -2.5, 1.0])[::-1],
        np.array([1.0, 9.0, -2.5, 9.0, 7.0, 9.0])[::2],
        np.array([[1.0, 0.0], [-2.5, 0.0], [7.0, 0.0]])[:, 0],
        np.zeros(3, dtype=[("x", "f8")])["x"] + np.array([1.0, -2.5, 7.0]),
        np.array([(1.0,), (-2.5,), (7.0,)], dtype=[("x", "f8")]),
        array.array("d", [1.0, -2.5, 7.0]),
        memoryview(array.array("d", [1.0, -2.5, 7.0])),
    ],
    ids=["contiguous", "reversed", "stride-2", "column", "arith", "struct-of-one", "array.array", "memoryview"],
)
def test_accepted_double_buffers_are_read(obj):
    r = add_values(obj)
    assert (r["count"], r["sum"], r["min"], r["max"]) == (3, 5.5, -2.5, 7.0)


def test_one_element_and_none():
    assert add_values(np.array([2.0]))["sum"] == 2.0
    assert add_values(None)["count"] == 0


@pytest.mark.parametrize("offset", range(1, 8))
def test_unaligned_data_is_read(Exporter, offset):
    values = [0.1, -3e300, DBL_MAX]
    exp = Exporter(struct.pack("=3d", *values), format=b"d", itemsize=8, shape=(3,), strides=(8,), offset=offset)
    ids64 = Exporter(
        struct.pack("=3q", 2, 0, 1), format=b"q", itemsize=8, shape=(3,), strides=(8,), offset=(offset + 3) % 8
    )
    ids32 = Exporter(struct.pack("=3i", 1, 2, 0), format=b"i", itemsize=4, shape=(3,), strides=(4,), offset=offset)
    r = add_values(exp)
    assert double_bits(r["min"]) == double_bits(-3e300)
    assert double_bits(r["max"]) == double_bits(DBL_MAX)
    for ids, order in [(ids64, [1, 2, 0]), (ids32, [2, 0, 1])]:
        g = CyGroupedStreamStats(3)
        g.add(ids, exp)
        assert [double_bits(x) for x in g.result_arrays()["sum"]] == [double_bits(values[i]) for i in order]
        assert ids.exports == 0
    assert exp.exports == 0


def test_stride_zero_and_custom_strides(Exporter):
    exp = Exporter(struct.pack("=d", 1.25), format=b"d", itemsize=8, shape=(4,), strides=(0,), length=32)
    r = add_values(exp)
    assert (r["count"], r["sum"]) == (4, 5.0)
    # no strides reported: the element size is the stride
    exp = Exporter(struct.pack("=3d", 1.0, 2.0, 4.0), format=b"d", itemsize=8, shape=(3,), strides=None)
    assert add_values(exp)["sum"] == 7.0


def test_group_id_views_by_width(Exporter):
    # "=l" is a 4-byte signed integer: taken as int32 ids; "l" as int64 ids.
    vals = np.array([1.0, 2.0, 4.0])
    for fmt, size, pack in [(b"=l", 4, "=3i"), (b"l", 8, "=3q"), (b"<q", 8, "=3q"), (b"i", 4, "=3i")]:
        ids = Exporter(struct.pack(pack, 1, 0, 1), format=fmt, itemsize=size, shape=(3,), strides=(size,))
        g = CyGroupedStreamStats(2)
        g.add(ids, vals)
        assert g.result_arrays()["sum"] == [2.0, 5.0]
        assert ids.exports == 0
    g = CyGroupedStreamStats(4)
    g.add(np.arange(8, dtype=np.int32)[::2] // 2, np.array([3.0, 2.0, 1.0, 0.5])[::-1])
    assert g.result_arrays()["sum"] == [0.5, 1.0, 2.0, 3.0]


def test_every_view_is_released_on_every_path(Exporter):
    def vals_exp(n=2):
        return Exporter(bytes(8 * n), format=b"d", itemsize=8, shape=(n,), strides=(8,))

    def ids_exp(fmt, n=2, size=8):
        return Exporter(bytes(size * n), format=fmt, itemsize=size, shape=(n,), strides=(size,))

    g = CyGroupedStreamStats(1)
    cases = [
        (ids_exp(b"q"), vals_exp(), None),  # int64 path
        (ids_exp(b"i", size=4), vals_exp(), None),  # int32 path
        (ids_exp(b"q", n=3), vals_exp(), ValueError),  # length mismatch
        (ids_exp(b"f"), vals_exp(), ValueError),  # both id views refused
        (ids_exp(b"q"), Exporter(bytes(8), format=b"f", itemsize=4, shape=(2,)), ValueError),
    ]
    for ids, vals, exc in cases:
        got = refusal(lambda: g.add(ids, vals), ids, vals)
        assert (got and got[0]) == exc
        assert ids.exports == 0 and vals.exports == 0
    bad = Exporter(struct.pack("=2q", 0, 5), format=b"q", itemsize=8, shape=(2,), strides=(8,))
    vals = vals_exp()
    assert refusal(lambda: g.add(bad, vals), bad, vals)[0] is ValueError
