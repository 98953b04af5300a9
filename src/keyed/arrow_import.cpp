// Key columns through the Arrow PyCapsule interface (__arrow_c_stream__ or
// __arrow_c_array__) without pyarrow: the C data interface's arrays are
// moved into a holder object, and each becomes a chunk description of the
// kinds common/key_batch.hpp reads, with views over the producer's buffers (validity
// bitmaps and bit-packed bools are unpacked into bytes the holder owns).
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "common/entry_point.hpp"
#include "common/pyref.hpp"
#include "keyed/arrow_c.hpp"
#include "keyed/arrow_check.hpp"
#include "keyed/table_object.hpp"

namespace merovant {

namespace {

// What the holder keeps alive: the moved schema and arrays, and the bytes
// made from them.
struct Imported {
    ArrowSchema schema{};
    std::vector<ArrowArray> arrays;
    std::vector<std::unique_ptr<char[]>> owned;

    Imported() = default;
    Imported(const Imported&) = delete;
    Imported& operator=(const Imported&) = delete;
    ~Imported() {
        for (ArrowArray& a : arrays) release_arrow(&a);
        release_arrow(&schema);
    }

    // n bytes the holder owns, left for the caller to fill.
    char* bytes(std::size_t n) {
        owned.push_back(std::make_unique_for_overwrite<char[]>(n == 0 ? 1 : n));
        return owned.back().get();
    }
};

struct HolderObject {
    PyObject_HEAD
    Imported* imported;
};

// The type is read first because o is gone after tp_free. Instances of a heap type hold a
// reference to it, which is dropped last. imported may still be null if its allocation failed, and
// deleting null does nothing.
void holder_dealloc(PyObject* o) {
    PyTypeObject* type = Py_TYPE(o);
    delete reinterpret_cast<HolderObject*>(o)->imported;
    type->tp_free(o);
    Py_DECREF(type);
}

PyType_Slot holder_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(holder_dealloc)},
    {Py_tp_doc, const_cast<char*>("Arrow arrays imported for a batch of keys, released with this object.")},
    {0, nullptr},
};

PyType_Spec holder_spec = {
    .name = "merovant._keyed.ArrowHolder",
    .basicsize = sizeof(HolderObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT,
    .slots = holder_slots,
};

// Set once by keyed_init_arrow, which must have succeeded before keyed_arrow_column is called.
PyTypeObject* holder_type = nullptr;

struct Format {
    std::string type;    // the key type ("int32", "str", "datetime64[ms]", ...)
    ArrowLayout form;
    int width = 0;       // Fixed: bytes per element
    const char* code = "";  // the buffer-protocol format of the elements
};

bool parse_format(const char* f, Format* out) {
    if (f == nullptr) return false;
    const std::string s = f;
    struct Simple {
        const char* arrow;
        const char* type;
        int width;
        const char* code;
    };
    static const Simple simple[] = {
        {"c", "int8", 1, "b"},
        {"C", "uint8", 1, "B"},
        {"s", "int16", 2, "h"},
        {"S", "uint16", 2, "H"},
        {"i", "int32", 4, "i"},
        {"I", "uint32", 4, "I"},
        {"l", "int64", 8, "q"},
        {"L", "uint64", 8, "Q"},
        {"tdD", "datetime64[D]", 4, "i"},
        {"tdm", "datetime64[ms]", 8, "q"},
        {"tDs", "timedelta64[s]", 8, "q"},
        {"tDm", "timedelta64[ms]", 8, "q"},
        {"tDu", "timedelta64[us]", 8, "q"},
        {"tDn", "timedelta64[ns]", 8, "q"},
    };
    for (const Simple& x : simple) {
        if (s == x.arrow) {
            *out = Format{x.type, ArrowLayout::Fixed, x.width, x.code};
            return true;
        }
    }
    if (s.size() >= 4 && s.compare(0, 2, "ts") == 0 && s[3] == ':') {
        static const char* const units[] = {"s", "ms", "us", "ns"};
        const std::size_t u = std::string("smun").find(s[2]);
        if (u == std::string::npos) return false;
        *out = Format{std::string("datetime64[") + units[u] + "]", ArrowLayout::Fixed, 8, "q"};
        return true;
    }
    if (s == "b")
        *out = Format{"bool", ArrowLayout::Bool, 1, "?"};
    else if (s == "u")
        *out = Format{"str", ArrowLayout::Offsets32};
    else if (s == "U")
        *out = Format{"str", ArrowLayout::Offsets64};
    else if (s == "z")
        *out = Format{"bytes", ArrowLayout::Offsets32};
    else if (s == "Z")
        *out = Format{"bytes", ArrowLayout::Offsets64};
    else if (s == "vu")
        *out = Format{"str", ArrowLayout::View};
    else if (s == "vz")
        *out = Format{"bytes", ArrowLayout::View};
    else if (s == "n")
        *out = Format{"", ArrowLayout::Null};
    else
        return false;
    return true;
}

PyObject* view_of(const void* p, std::size_t bytes, const char* code, std::size_t itemsize) {
    // A read-only memoryview of the producer's (or the holder's) memory, of
    // `code` elements; never written.
    static const char empty = 0;
    // The memoryview does not own or pin the memory, so the holder must outlive it. A null p with
    // zero bytes becomes an empty view over a static byte, because a real address is needed.
    PyRef raw =
        PyRef::steal(PyMemoryView_FromMemory(const_cast<char*>(p != nullptr ? static_cast<const char*>(p) : &empty),
                                             static_cast<Py_ssize_t>(bytes), PyBUF_READ));
    // The raw view already has format "B", so only other codes need the cast. The cast demands a
    // byte count that is a multiple of the element size.
    if (!raw || (code[0] == 'B' && itemsize == 1)) return raw.release();
    return PyObject_CallMethod(raw.get(), "cast", "s", code);
}

// The missing-key mask of an array (None when it has no nulls).
PyObject* missing_of(const ArrowArray& a, Imported& im) {
    if (a.null_count == 0 || a.n_buffers < 1 || a.buffers[0] == nullptr) return Py_NewRef(Py_None);
    char* bytes = im.bytes(static_cast<std::size_t>(a.length));
    for (std::int64_t i = 0; i < a.length; ++i) bytes[i] = arrow_bit(a.buffers[0], a.offset + i) ? 0 : 1;
    return view_of(bytes, static_cast<std::size_t>(a.length), "B", 1);
}

// The first element of a fixed-width array's values (none without keys,
// where the buffer may be left out).
const char* values_of(const ArrowArray& a, int width) noexcept {
    return a.length == 0 ? nullptr : static_cast<const char*>(a.buffers[1]) + a.offset * width;
}

// A string or binary view array as int64 offsets and bytes of the holder's:
// the views are checked and their bytes counted, then copied (a null's view
// is not read).
PyObject* views_as_offsets(const ArrowArray& a, Imported& im, PyObject* missing, ArrowPlace place) {
    std::int64_t total = 0;
    ArrowViews views;
    if (!check_arrow_views(a, place, &total) || !views.init(a, place)) return nullptr;
    const auto n = static_cast<std::size_t>(a.length);
    auto* ends = reinterpret_cast<std::int64_t*>(im.bytes((n + 1) * 8));
    // 12 bytes of slack, so that an inline key is copied whole, as one word.
    char* data = im.bytes(static_cast<std::size_t>(total) + 12);
    const char* p = nullptr;
    std::int32_t len = 0;
    ends[0] = 0;
    for (std::size_t i = 0; i < n; ++i) {
        len = 0;
        if (arrow_valid(a, static_cast<std::int64_t>(i))) {
            views.key(static_cast<std::int64_t>(i), &p, &len);  // checked above
            std::memcpy(data + ends[i], p, len <= 12 ? 12 : static_cast<std::size_t>(len));
        }
        ends[i + 1] = ends[i] + len;
    }
    PyRef o = PyRef::steal(view_of(ends, (n + 1) * 8, "q", 8));
    PyRef d = PyRef::steal(view_of(data, static_cast<std::size_t>(total), "B", 1));
    if (!o || !d) return nullptr;
    return Py_BuildValue("(sOOO)", "offsets", o.get(), d.get(), missing);
}

// The chunk of one array of the column, checked first (with `read` false,
// None once checked); `first` is the position of its first key in the
// column, `of` "" or " of the dictionary" (for messages).
PyObject* chunk_of(const ArrowSchema& schema, const ArrowArray& a, Imported& im, std::string* type, std::int64_t first,
                   const char* of, bool read) {
    Format f;
    if (schema.dictionary != nullptr) {
        if (!parse_format(schema.format, &f) || f.form != ArrowLayout::Fixed || f.type.rfind("datetime", 0) == 0 ||
            f.type.rfind("timedelta", 0) == 0) {
            PyErr_Format(PyExc_TypeError, "Arrow dictionary indices of format %s cannot be read",
                         schema.format != nullptr ? schema.format : "(none)");
            return nullptr;
        }
        if (schema.dictionary->dictionary != nullptr) {
            PyErr_SetString(PyExc_TypeError, "a dictionary of dictionaries cannot be a key");
            return nullptr;
        }
        if (!check_arrow_array(a, schema.format, f.form)) return nullptr;
        if (a.dictionary == nullptr || a.dictionary->release == nullptr) {
            PyErr_SetString(PyExc_ValueError, a.dictionary == nullptr
                                                  ? "an Arrow dictionary array has no dictionary"
                                                  : "an Arrow dictionary array's dictionary was released");
            return nullptr;
        }
        if (!read) return chunk_of(*schema.dictionary, *a.dictionary, im, type, 0, " of the dictionary", false);
        PyRef missing = PyRef::steal(missing_of(a, im));
        PyRef codes =
            PyRef::steal(view_of(values_of(a, f.width), static_cast<std::size_t>(a.length * f.width), f.code, f.width));
        PyRef inner =
            PyRef::steal(chunk_of(*schema.dictionary, *a.dictionary, im, type, 0, " of the dictionary", true));
        if (!missing || !codes || !inner) return nullptr;
        return Py_BuildValue("(sOOO)", "dict", codes.get(), missing.get(), inner.get());
    }
    if (!parse_format(schema.format, &f)) {
        PyErr_Format(PyExc_TypeError,
                     "keys of Arrow format %s cannot be a key; accepted: integers, bool, "
                     "timestamps, dates, durations, string, binary and dictionaries of these",
                     schema.format != nullptr ? schema.format : "(none)");
        return nullptr;
    }
    if (!check_arrow_array(a, schema.format, f.form)) return nullptr;
    *type = f.type;
    const ArrowPlace place{f.type == "str" ? "string" : "binary", first, of};
    if (!read) {
        const char* at = nullptr;
        std::int64_t end = 0;
        bool ok = true;
        if (f.form == ArrowLayout::View) {
            ok = check_arrow_views(a, place, &end);
        } else if (f.form == ArrowLayout::Offsets32 || f.form == ArrowLayout::Offsets64) {
            ok = read_arrow_offsets(a, f.form == ArrowLayout::Offsets32 ? 4 : 8, place, &at, &end);
        }
        return ok ? Py_NewRef(Py_None) : nullptr;
    }
    PyRef missing;
    if (f.form != ArrowLayout::Null) {
        missing = PyRef::steal(missing_of(a, im));
        if (!missing) return nullptr;
    }
    switch (f.form) {
        case ArrowLayout::Null: {
            PyRef items = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(a.length)));
            if (!items) return nullptr;
            for (Py_ssize_t i = 0; i < a.length; ++i) PyList_SET_ITEM(items.get(), i, Py_NewRef(Py_None));
            return Py_BuildValue("(sO)", "object", items.get());
        }
        case ArrowLayout::Fixed: {
            PyRef data = PyRef::steal(
                view_of(values_of(a, f.width), static_cast<std::size_t>(a.length * f.width), f.code, f.width));
            if (!data) return nullptr;
            return Py_BuildValue("(sOO)", "fixed", data.get(), missing.get());
        }
        case ArrowLayout::Bool: {
            char* bytes = im.bytes(static_cast<std::size_t>(a.length));
            for (std::int64_t i = 0; i < a.length; ++i) bytes[i] = arrow_bit(a.buffers[1], a.offset + i);
            PyRef data = PyRef::steal(view_of(bytes, static_cast<std::size_t>(a.length), "?", 1));
            if (!data) return nullptr;
            return Py_BuildValue("(sOO)", "fixed", data.get(), missing.get());
        }
        case ArrowLayout::Offsets32:
        case ArrowLayout::Offsets64: {
            const int w = f.form == ArrowLayout::Offsets32 ? 4 : 8;
            const char* at = nullptr;
            std::int64_t end = 0;  // the bytes the keys span, from the data buffer's start
            if (!read_arrow_offsets(a, w, place, &at, &end)) return nullptr;
            PyRef offsets =
                PyRef::steal(view_of(at, static_cast<std::size_t>((a.length + 1) * w), w == 4 ? "i" : "q", w));
            PyRef data = PyRef::steal(view_of(a.buffers[2], static_cast<std::size_t>(end), "B", 1));
            if (!offsets || !data) return nullptr;
            return Py_BuildValue("(sOOO)", "offsets", offsets.get(), data.get(), missing.get());
        }
        case ArrowLayout::View: return views_as_offsets(a, im, missing.get(), place);
    }
    return nullptr;
}

// The capsule's struct, moved out (the capsule's own is marked released, as
// the interface asks of a consumer); `what` names it for the message when the
// capsule was released or taken before.
template <typename T>
bool take_capsule(PyObject* capsule, const char* name, const char* what, T* out) {
    auto* p = static_cast<T*>(PyCapsule_GetPointer(capsule, name));
    if (p == nullptr) return false;
    if (p->release == nullptr) {
        PyErr_Format(PyExc_ValueError, "the Arrow %s capsule was released already (or read before)", what);
        return false;
    }
    *out = *p;
    p->release = nullptr;
    return true;
}

}  // namespace

// Creates the holder type once and keeps it; later calls return true without making another.
bool keyed_init_arrow(PyObject* module) noexcept {
    if (holder_type == nullptr) {
        PyObject* t = PyType_FromModuleAndSpec(module, &holder_spec, nullptr);
        if (t == nullptr) return false;
        holder_type = reinterpret_cast<PyTypeObject*>(t);
    }
    return true;
}

namespace {

// The schema and arrays of an object offering __arrow_c_stream__ or
// __arrow_c_array__, moved into im; false with an exception set.
bool import_arrow(PyObject* obj, Imported& im) {
    if (PyObject_HasAttrString(obj, "__arrow_c_stream__")) {
        PyRef capsule = PyRef::steal(PyObject_CallMethod(obj, "__arrow_c_stream__", nullptr));
        if (!capsule) return false;
        ArrowArrayStream stream{};
        if (!take_capsule(capsule.get(), "arrow_array_stream", "stream", &stream)) return false;
        struct Releaser {
            ArrowArrayStream* s;
            ~Releaser() { release_arrow(s); }
        } releaser{&stream};
        // The producer's message is copied into the exception before the
        // stream is released (which frees it).
        if (stream.get_schema(&stream, &im.schema) != 0) {
            im.schema = ArrowSchema{};  // not filled on failure: nothing to release
            const char* e = stream.get_last_error ? stream.get_last_error(&stream) : nullptr;
            PyErr_Format(PyExc_ValueError, "the Arrow stream gave no schema: %s", e ? e : "unknown error");
            return false;
        }
        if (im.schema.release == nullptr) {
            PyErr_SetString(PyExc_ValueError, "the Arrow stream gave a released schema");
            return false;
        }
        for (;;) {
            ArrowArray a{};
            if (stream.get_next(&stream, &a) != 0) {
                const char* e = stream.get_last_error ? stream.get_last_error(&stream) : nullptr;
                PyErr_Format(PyExc_ValueError, "the Arrow stream failed: %s", e ? e : "unknown error");
                return false;
            }
            if (a.release == nullptr) break;
            im.arrays.push_back(a);
        }
    } else {
        PyRef pair = PyRef::steal(PyObject_CallMethod(obj, "__arrow_c_array__", nullptr));
        if (!pair) return false;
        if (!PyTuple_Check(pair.get()) || PyTuple_GET_SIZE(pair.get()) != 2) {
            PyErr_SetString(PyExc_TypeError, "__arrow_c_array__ must return a (schema, array) pair of capsules");
            return false;
        }
        ArrowArray a{};
        if (!take_capsule(PyTuple_GET_ITEM(pair.get(), 0), "arrow_schema", "schema", &im.schema) ||
            !take_capsule(PyTuple_GET_ITEM(pair.get(), 1), "arrow_array", "array", &a)) {
            return false;
        }
        im.arrays.push_back(a);
    }
    if (im.schema.n_children != 0) {
        PyErr_Format(PyExc_TypeError,
                     "an Arrow key column must be one array, not a struct of %lld fields; pass "
                     "its key columns as a tuple",
                     static_cast<long long>(im.schema.n_children));
        return false;
    }
    return true;
}

// The chunks of the imported arrays, their key type ("" for nulls only) and
// length (with `read` false, every array checked and no chunk made); false
// with an exception set.
bool read_arrow(Imported& im, bool read, PyObject* chunks, std::string* type, std::int64_t* length) {
    for (const ArrowArray& a : im.arrays) {
        std::string t;
        PyRef chunk = PyRef::steal(chunk_of(im.schema, a, im, &t, *length, "", read));
        if (!chunk || (read && PyList_Append(chunks, chunk.get()) < 0)) return false;
        if (a.length > kArrowMaxKeys - *length) {
            PyErr_SetString(PyExc_ValueError, "the Arrow stream's arrays hold more keys than can be counted");
            return false;
        }
        if (!t.empty()) *type = t;
        *length += a.length;
    }
    if (type->empty()) {
        Format f;
        if (im.schema.dictionary == nullptr && parse_format(im.schema.format, &f)) *type = f.type;
    }
    return true;
}

}  // namespace

// arrow_column(obj): (key type or None for nulls only, length, [chunks],
// holder) for an object offering __arrow_c_stream__ or __arrow_c_array__.
PyObject* keyed_arrow_column(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&]() -> PyObject* {
        if (nargs != 1) {
            PyErr_SetString(PyExc_TypeError, "arrow_column(obj)");
            return nullptr;
        }
        PyRef holder = PyRef::steal(holder_type->tp_alloc(holder_type, 0));
        if (!holder) return nullptr;
        auto* h = reinterpret_cast<HolderObject*>(holder.get());
        h->imported = new Imported();
        PyRef chunks = PyRef::steal(PyList_New(0));
        std::string type;
        std::int64_t length = 0;
        if (!chunks || !import_arrow(args[0], *h->imported) ||
            !read_arrow(*h->imported, true, chunks.get(), &type, &length)) {
            return nullptr;
        }
        PyRef type_obj = PyRef::steal(type.empty() ? Py_NewRef(Py_None) : PyUnicode_FromString(type.c_str()));
        if (!type_obj) return nullptr;
        return Py_BuildValue("(OLOO)", type_obj.get(), static_cast<long long>(length), chunks.get(), holder.get());
    });
}

// arrow_check(obj): None once every array obj offers has passed the checks
// of arrow_column, for code that trusts the arrays to read them after.
PyObject* keyed_arrow_check(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&]() -> PyObject* {
        if (nargs != 1) {
            PyErr_SetString(PyExc_TypeError, "arrow_check(obj)");
            return nullptr;
        }
        Imported im;
        std::string type;
        std::int64_t length = 0;
        if (!import_arrow(args[0], im) || !read_arrow(im, false, nullptr, &type, &length)) return nullptr;
        return Py_NewRef(Py_None);
    });
}

}  // namespace merovant
