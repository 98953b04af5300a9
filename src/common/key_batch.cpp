/*
 * Turns a Python tuple of key columns into KeyChunk records that hold raw pointers, strides and
 * lengths. take() walks columns and chunks and hands each chunk tuple to take_chunk(), which picks
 * a branch by the kind string and calls itself for the dictionary of a "dict" chunk. Buffers,
 * converted object text and dictionary chunks go into deques, because growing a deque at its end
 * leaves earlier elements in place and the chunks point at or into them. Failures return false
 * with a Python exception set, and what was taken before stays in the batch. Column lengths are
 * not compared while taking; lengths() and rows() report them afterwards.
 */
#include "common/key_batch.hpp"

#include <cstring>
#include <new>

#include "core/dtype.hpp"

namespace merovant {

namespace {

using keyed::ChunkKind;
using keyed::IntType;
using keyed::KeyChunk;

// A dtype without a key type, such as a floating one, returns false and leaves *out untouched.
bool int_type_of(Dtype d, IntType* out) noexcept {
    switch (d) {
        case Dtype::Int8: *out = IntType::I8; return true;
        case Dtype::Int16: *out = IntType::I16; return true;
        case Dtype::Int32: *out = IntType::I32; return true;
        case Dtype::Int64: *out = IntType::I64; return true;
        case Dtype::UInt8: *out = IntType::U8; return true;
        case Dtype::UInt16: *out = IntType::U16; return true;
        case Dtype::UInt32: *out = IntType::U32; return true;
        case Dtype::UInt64: *out = IntType::U64; return true;
        case Dtype::Bool: *out = IntType::Bool; return true;
        default: return false;
    }
}

// Returns false every time, so a caller can set the exception and fail in one return statement.
bool spec_error(const char* what) noexcept {
    PyErr_Format(PyExc_TypeError, "a key chunk must be %s", what);
    return false;
}

}  // namespace

// The holder is added first and filled in place, so the Py_buffer address handed back through *out
// stays valid while later buffers are added.
bool KeyBatch::take_buffer(PyObject* obj, const char* role, Py_buffer** out) {
    buffers_.emplace_back();
    if (!buffers_.back().acquire(obj, PyBUF_RECORDS_RO)) return false;
    const Py_buffer& b = buffers_.back().get();
    // A chunk describes its memory by a start pointer and one stride, which can express neither a
    // second dimension nor the pointer chasing that a non-negative suboffset asks for.
    if (b.ndim != 1 || (b.suboffsets && b.suboffsets[0] >= 0)) {
        PyErr_Format(PyExc_ValueError, "%s must be a one-dimensional buffer", role);
        return false;
    }
    *out = const_cast<Py_buffer*>(&b);
    return true;
}

// One element of the buffer's dtype, an integer or bool one.
static bool fixed_view(const Py_buffer& b, const char* role, IntType* type) {
    Dtype d;
    std::string message;
    if (!parse_dtype(b.format, static_cast<std::size_t>(b.itemsize), Accept::Real, role, &d, &message) ||
        !int_type_of(d, type)) {
        // A dtype can parse and still have no IntType; message may then be empty, and the general
        // text built from role is used.
        raise_value_error_latin1(message.empty() ? std::string(role) + " must hold integers or bools" : message);
        return false;
    }
    return true;
}

static std::int64_t length_of(const Py_buffer& b) noexcept { return buffer_extent(b); }
static std::ptrdiff_t stride_of(const Py_buffer& b) noexcept { return buffer_stride(b); }

// None leaves the chunk's missing fields as they were. Otherwise the mask must have exactly n
// entries, so that each key has its own byte. Only the item size is checked, not the format, and
// the stride is kept, so a mask need not be contiguous.
bool KeyBatch::take_missing(PyObject* obj, std::int64_t n, KeyChunk* out) {
    if (obj == Py_None) return true;
    Py_buffer* b = nullptr;
    if (!take_buffer(obj, "a missing-key mask", &b)) return false;
    if (b->itemsize != 1 || length_of(*b) != n) {
        PyErr_SetString(PyExc_ValueError, "a missing-key mask must hold one byte per key");
        return false;
    }
    out->missing = static_cast<const char*>(b->buf);
    out->missing_stride = stride_of(*b);
    return true;
}

// Lays the items end to end as offsets text. For example ["ab", None, "c"] gives bytes "abc",
// offsets 0, 2, 2, 3 and missing 0, 1, 0: a missing item still gets an offset, equal to the one
// before it.
bool KeyBatch::take_objects(PyObject* list, KeyChunk* out) {
    if (!PyList_Check(list)) return spec_error("(\"object\", list)");
    texts_.emplace_back();
    Text& t = texts_.back();
    const Py_ssize_t n = PyList_GET_SIZE(list);
    t.offsets.reserve(static_cast<std::size_t>(n) + 1);
    t.missing.reserve(static_cast<std::size_t>(n));
    t.offsets.push_back(0);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyList_GET_ITEM(list, i);
        const char* data = nullptr;
        Py_ssize_t len = 0;
        if (PyUnicode_Check(item)) {
            data = PyUnicode_AsUTF8AndSize(item, &len);
            if (data == nullptr) {
                // Lone surrogates: kept as their three bytes, as from a NumPy array.
                PyErr_Clear();
                PyObject* raw = PyUnicode_AsEncodedString(item, "utf-8", "surrogatepass");
                if (raw == nullptr) return false;
                t.bytes.append(PyBytes_AS_STRING(raw), static_cast<std::size_t>(PyBytes_GET_SIZE(raw)));
                Py_DECREF(raw);
            }
        } else if (PyBytes_Check(item)) {
            data = PyBytes_AS_STRING(item);
            len = PyBytes_GET_SIZE(item);
        }
        if (data != nullptr) t.bytes.append(data, static_cast<std::size_t>(len));
        // A str that took the surrogatepass path has its bytes appended but data still null, so
        // the type is tested again to keep it from counting as missing. An empty str or bytes has
        // non-null data and is a present key of length 0.
        t.missing.push_back(data == nullptr && !PyUnicode_Check(item) ? 1 : 0);
        t.offsets.push_back(static_cast<std::int64_t>(t.bytes.size()));
    }
    // The pointers are read only after the loop, since appending to t.bytes may move its storage.
    out->kind = ChunkKind::Offsets;
    out->length = n;
    out->offsets = reinterpret_cast<const char*>(t.offsets.data());
    out->offset_width = 8;
    out->bytes = t.bytes.data();
    out->data = nullptr;
    out->missing = t.missing.data();
    out->missing_stride = 1;
    return true;
}

// A known kind with the wrong number of elements matches no branch and ends in the "unknown key
// chunk" error. "object" alone skips the exact size test; the check for at least two elements is
// what makes item(1) valid there.
bool KeyBatch::take_chunk(PyObject* spec, KeyChunk* out) {
    if (!PyTuple_Check(spec) || PyTuple_GET_SIZE(spec) < 2 || !PyUnicode_Check(PyTuple_GET_ITEM(spec, 0))) {
        return spec_error("a tuple (kind, ...)");
    }
    const char* kind = PyUnicode_AsUTF8(PyTuple_GET_ITEM(spec, 0));
    if (kind == nullptr) return false;
    const Py_ssize_t size = PyTuple_GET_SIZE(spec);
    const auto item = [spec](Py_ssize_t i) { return PyTuple_GET_ITEM(spec, i); };
    Py_buffer* b = nullptr;
    if (std::strcmp(kind, "object") == 0) return take_objects(item(1), out);
    if (std::strcmp(kind, "fixed") == 0 && size == 3) {
        if (!take_buffer(item(1), "keys", &b) || !fixed_view(*b, "keys", &out->int_type)) return false;
        out->kind = ChunkKind::Fixed;
        out->length = length_of(*b);
        out->data = static_cast<const char*>(b->buf);
        out->stride = stride_of(*b);
        return take_missing(item(2), out->length, out);
    }
    if (std::strcmp(kind, "offsets") == 0 && size == 4) {
        Py_buffer* data = nullptr;
        if (!take_buffer(item(1), "key offsets", &b)) return false;
        // n keys need n + 1 offsets, so 5 offsets describe 4 keys. At least one offset is required
        // even for no keys, which keeps the length below from becoming -1.
        if ((b->itemsize != 4 && b->itemsize != 8) || stride_of(*b) != b->itemsize || length_of(*b) < 1) {
            PyErr_SetString(PyExc_ValueError, "key offsets must be contiguous int32 or int64, one more than the keys");
            return false;
        }
        if (!take_buffer(item(2), "key bytes", &data)) return false;
        out->kind = ChunkKind::Offsets;
        out->length = length_of(*b) - 1;
        out->offsets = static_cast<const char*>(b->buf);
        out->offset_width = static_cast<int>(b->itemsize);
        out->bytes = static_cast<const char*>(data->buf);
        return take_missing(item(3), out->length, out);
    }
    if ((std::strcmp(kind, "utf32") == 0 || std::strcmp(kind, "bytes") == 0) && size == 4) {
        const Py_ssize_t itemsize = PyLong_AsSsize_t(item(2));
        // -1 is also a legal int value, so only a pending exception means the conversion failed; a
        // real -1 is turned down by the itemsize < 1 test.
        if (itemsize == -1 && PyErr_Occurred()) return false;
        if (!take_buffer(item(1), "keys", &b)) return false;
        const bool utf32 = kind[0] == 'u';
        // itemsize < 1 is tested first, which keeps the modulo from dividing by zero. The key
        // count comes from total bytes, not from the buffer's own items: 60 bytes with itemsize 20
        // are 3 keys, even when the buffer is exposed as single bytes. UTF-32 uses 4 bytes per
        // code point, hence the multiple of 4.
        if (itemsize < 1 || b->len % itemsize != 0 || (utf32 && itemsize % 4 != 0) || stride_of(*b) != b->itemsize) {
            PyErr_SetString(PyExc_ValueError, "fixed-width text keys must be contiguous whole items");
            return false;
        }
        out->kind = utf32 ? ChunkKind::FixedUtf32 : ChunkKind::FixedBytes;
        out->length = b->len / itemsize;
        out->data = static_cast<const char*>(b->buf);
        out->stride = itemsize;
        out->itemsize = static_cast<std::size_t>(itemsize);
        return take_missing(item(3), out->length, out);
    }
    if (std::strcmp(kind, "dict") == 0 && size == 4) {
        if (!take_buffer(item(1), "codes", &b) || !fixed_view(*b, "codes", &out->int_type)) return false;
        out->kind = ChunkKind::Dict;
        out->length = length_of(*b);
        out->data = static_cast<const char*>(b->buf);
        out->stride = stride_of(*b);
        // This mask has one entry per code. The dictionary chunk is described by its own tuple and
        // can bring a mask for its entries.
        if (!take_missing(item(2), out->length, out)) return false;
        dictionaries_.emplace_back();
        if (!take_chunk(item(3), &dictionaries_.back())) return false;
        if (dictionaries_.back().kind == ChunkKind::Dict) return spec_error("a dictionary of plain keys");
        out->dictionary = &dictionaries_.back();
        return true;
    }
    PyErr_Format(PyExc_TypeError, "unknown key chunk %R", spec);
    return false;
}

bool KeyBatch::take(PyObject* columns) {
    if (!PyTuple_Check(columns)) {
        PyErr_SetString(PyExc_TypeError, "key columns must be a tuple");
        return false;
    }
    const Py_ssize_t k = PyTuple_GET_SIZE(columns);
    columns_.resize(static_cast<std::size_t>(k));
    for (Py_ssize_t c = 0; c < k; ++c) {
        PyObject* chunks = PyTuple_GET_ITEM(columns, c);
        // The PySequence_Fast macros below do no type check of their own and are valid only on a
        // list or tuple.
        if (!PyTuple_Check(chunks) && !PyList_Check(chunks)) return spec_error("in a tuple or list per column");
        const Py_ssize_t m = PySequence_Fast_GET_SIZE(chunks);
        columns_[static_cast<std::size_t>(c)].resize(static_cast<std::size_t>(m));
        for (Py_ssize_t j = 0; j < m; ++j) {
            if (!take_chunk(PySequence_Fast_GET_ITEM(chunks, j),
                            &columns_[static_cast<std::size_t>(c)][static_cast<std::size_t>(j)])) {
                return false;
            }
        }
    }
    return true;
}

// A column's length is the sum over its chunks, so chunks of 3 and 2 keys give 5, and a column
// without chunks gives 0.
std::vector<std::int64_t> KeyBatch::lengths() const {
    std::vector<std::int64_t> out;
    for (const auto& column : columns_) {
        std::int64_t n = 0;
        for (const auto& chunk : column) n += chunk.length;
        out.push_back(n);
    }
    return out;
}

// Lengths {5, 5} give 5, {5, 4} give -1, and no columns give 0. lengths() allocates and this
// method is noexcept, so bad_alloc is caught here and also comes back as -1.
std::int64_t KeyBatch::rows() const noexcept {
    try {
        const std::vector<std::int64_t> n = lengths();
        for (std::int64_t v : n) {
            if (v != n[0]) return -1;
        }
        return n.empty() ? 0 : n[0];
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

}  // namespace merovant
