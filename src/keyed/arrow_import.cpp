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
#include "keyed/table_object.hpp"

// The Arrow C data and stream interfaces, as the Arrow project documents
// them (ABI-stable structs).
extern "C" {
struct ArrowSchema {
    const char* format;
    const char* name;
    const char* metadata;
    int64_t flags;
    int64_t n_children;
    struct ArrowSchema** children;
    struct ArrowSchema* dictionary;
    void (*release)(struct ArrowSchema*);
    void* private_data;
};

struct ArrowArray {
    int64_t length;
    int64_t null_count;
    int64_t offset;
    int64_t n_buffers;
    int64_t n_children;
    const void** buffers;
    struct ArrowArray** children;
    struct ArrowArray* dictionary;
    void (*release)(struct ArrowArray*);
    void* private_data;
};

struct ArrowArrayStream {
    int (*get_schema)(struct ArrowArrayStream*, struct ArrowSchema* out);
    int (*get_next)(struct ArrowArrayStream*, struct ArrowArray* out);
    const char* (*get_last_error)(struct ArrowArrayStream*);
    void (*release)(struct ArrowArrayStream*);
    void* private_data;
};
}

namespace merovant {

namespace {

// What the holder keeps alive: the moved schema and arrays, and the bytes
// made from them.
struct Imported {
    ArrowSchema schema{};
    std::vector<ArrowArray> arrays;
    std::vector<std::unique_ptr<std::vector<char>>> owned;

    Imported() = default;
    Imported(const Imported&) = delete;
    Imported& operator=(const Imported&) = delete;
    ~Imported() {
        for (ArrowArray& a : arrays) {
            if (a.release != nullptr) a.release(&a);
        }
        if (schema.release != nullptr) schema.release(&schema);
    }
};

struct HolderObject {
    PyObject_HEAD
    Imported* imported;
};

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

PyTypeObject* holder_type = nullptr;

struct Format {
    std::string type;    // the key type ("int32", "str", "datetime64[ms]", ...)
    enum { Fixed, Bool, Offsets32, Offsets64, View, Null } form;
    int width = 0;       // Fixed: bytes per element
    const char* code = "";  // the buffer-protocol format of the elements
};

bool parse_format(const char* f, Format* out) {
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
            *out = Format{x.type, Format::Fixed, x.width, x.code};
            return true;
        }
    }
    if (s.size() >= 4 && s.compare(0, 2, "ts") == 0 && s[3] == ':') {
        static const char* const units[] = {"s", "ms", "us", "ns"};
        const std::size_t u = std::string("smun").find(s[2]);
        if (u == std::string::npos) return false;
        *out = Format{std::string("datetime64[") + units[u] + "]", Format::Fixed, 8, "q"};
        return true;
    }
    if (s == "b")
        *out = Format{"bool", Format::Bool, 1, "?"};
    else if (s == "u")
        *out = Format{"str", Format::Offsets32};
    else if (s == "U")
        *out = Format{"str", Format::Offsets64};
    else if (s == "z")
        *out = Format{"bytes", Format::Offsets32};
    else if (s == "Z")
        *out = Format{"bytes", Format::Offsets64};
    else if (s == "vu")
        *out = Format{"str", Format::View};
    else if (s == "vz")
        *out = Format{"bytes", Format::View};
    else if (s == "n")
        *out = Format{"", Format::Null};
    else
        return false;
    return true;
}

PyObject* view_of(const void* p, std::size_t bytes, const char* code, std::size_t itemsize) {
    // A read-only memoryview of the producer's (or the holder's) memory, of
    // `code` elements; never written.
    static const char empty = 0;
    PyRef raw =
        PyRef::steal(PyMemoryView_FromMemory(const_cast<char*>(p != nullptr ? static_cast<const char*>(p) : &empty),
                                             static_cast<Py_ssize_t>(bytes), PyBUF_READ));
    if (!raw || (code[0] == 'B' && itemsize == 1)) return raw.release();
    return PyObject_CallMethod(raw.get(), "cast", "s", code);
}

bool bit(const void* bits, std::int64_t i) noexcept {
    return (static_cast<const unsigned char*>(bits)[i >> 3] >> (i & 7)) & 1;
}

// The missing-key mask of an array (None when it has no nulls).
PyObject* missing_of(const ArrowArray& a, Imported& im) {
    if (a.null_count == 0 || a.n_buffers < 1 || a.buffers[0] == nullptr) return Py_NewRef(Py_None);
    auto bytes = std::make_unique<std::vector<char>>(static_cast<std::size_t>(a.length));
    for (std::int64_t i = 0; i < a.length; ++i)
        (*bytes)[static_cast<std::size_t>(i)] = bit(a.buffers[0], a.offset + i) ? 0 : 1;
    PyObject* v = view_of(bytes->data(), bytes->size(), "B", 1);
    im.owned.push_back(std::move(bytes));
    return v;
}

PyObject* chunk_of(const ArrowSchema& schema, const ArrowArray& a, Imported& im, std::string* type);

// A string or binary view array as int64 offsets and bytes of the holder's.
PyObject* views_as_offsets(const ArrowArray& a, Imported& im, PyObject* missing) {
    auto offsets = std::make_unique<std::vector<char>>(static_cast<std::size_t>(a.length + 1) * 8);
    auto data = std::make_unique<std::vector<char>>();
    std::int64_t at = 0;
    std::memcpy(offsets->data(), &at, 8);
    const auto* views = static_cast<const unsigned char*>(a.buffers[1]);
    for (std::int64_t i = 0; i < a.length; ++i) {
        const unsigned char* v = views + 16 * (a.offset + i);
        std::int32_t len;
        std::memcpy(&len, v, 4);
        if (len > 0) {
            if (len <= 12) {
                data->insert(data->end(), v + 4, v + 4 + len);
            } else {
                std::int32_t buffer, offset;
                std::memcpy(&buffer, v + 8, 4);
                std::memcpy(&offset, v + 12, 4);
                const char* p = static_cast<const char*>(a.buffers[2 + buffer]) + offset;
                data->insert(data->end(), p, p + len);
            }
        }
        at = static_cast<std::int64_t>(data->size());
        std::memcpy(offsets->data() + 8 * (i + 1), &at, 8);
    }
    PyRef o = PyRef::steal(view_of(offsets->data(), offsets->size(), "q", 8));
    PyRef d = PyRef::steal(view_of(data->data(), data->size(), "B", 1));
    im.owned.push_back(std::move(offsets));
    im.owned.push_back(std::move(data));
    if (!o || !d) return nullptr;
    return Py_BuildValue("(sOOO)", "offsets", o.get(), d.get(), missing);
}

PyObject* chunk_of(const ArrowSchema& schema, const ArrowArray& a, Imported& im, std::string* type) {
    Format f;
    if (schema.dictionary != nullptr) {
        if (!parse_format(schema.format, &f) || f.form != Format::Fixed || f.type.rfind("datetime", 0) == 0 ||
            f.type.rfind("timedelta", 0) == 0 || a.dictionary == nullptr) {
            PyErr_Format(PyExc_TypeError, "Arrow dictionary indices of format %s cannot be read", schema.format);
            return nullptr;
        }
        PyRef missing = PyRef::steal(missing_of(a, im));
        PyRef codes = PyRef::steal(view_of(static_cast<const char*>(a.buffers[1]) + a.offset * f.width,
                                           static_cast<std::size_t>(a.length * f.width), f.code, f.width));
        PyRef inner = PyRef::steal(chunk_of(*schema.dictionary, *a.dictionary, im, type));
        if (!missing || !codes || !inner) return nullptr;
        return Py_BuildValue("(sOOO)", "dict", codes.get(), missing.get(), inner.get());
    }
    if (!parse_format(schema.format, &f)) {
        PyErr_Format(PyExc_TypeError,
                     "keys of Arrow format %s cannot be a key; accepted: integers, bool, "
                     "timestamps, dates, durations, string, binary and dictionaries of these",
                     schema.format);
        return nullptr;
    }
    *type = f.type;
    PyRef missing;
    if (f.form != Format::Null) {
        missing = PyRef::steal(missing_of(a, im));
        if (!missing) return nullptr;
    }
    switch (f.form) {
        case Format::Null: {
            PyRef items = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(a.length)));
            if (!items) return nullptr;
            for (Py_ssize_t i = 0; i < a.length; ++i) PyList_SET_ITEM(items.get(), i, Py_NewRef(Py_None));
            return Py_BuildValue("(sO)", "object", items.get());
        }
        case Format::Fixed: {
            PyRef data = PyRef::steal(view_of(static_cast<const char*>(a.buffers[1]) + a.offset * f.width,
                                              static_cast<std::size_t>(a.length * f.width), f.code, f.width));
            if (!data) return nullptr;
            return Py_BuildValue("(sOO)", "fixed", data.get(), missing.get());
        }
        case Format::Bool: {
            auto bytes = std::make_unique<std::vector<char>>(static_cast<std::size_t>(a.length));
            for (std::int64_t i = 0; i < a.length; ++i)
                (*bytes)[static_cast<std::size_t>(i)] = bit(a.buffers[1], a.offset + i);
            PyRef data = PyRef::steal(view_of(bytes->data(), bytes->size(), "?", 1));
            im.owned.push_back(std::move(bytes));
            if (!data) return nullptr;
            return Py_BuildValue("(sOO)", "fixed", data.get(), missing.get());
        }
        case Format::Offsets32:
        case Format::Offsets64: {
            const int w = f.form == Format::Offsets32 ? 4 : 8;
            PyRef offsets = PyRef::steal(view_of(static_cast<const char*>(a.buffers[1]) + a.offset * w,
                                                 static_cast<std::size_t>((a.length + 1) * w), w == 4 ? "i" : "q", w));
            // The data buffer may be absent when every key is empty.
            std::int64_t end = 0;
            if (a.length > 0) {
                const char* last = static_cast<const char*>(a.buffers[1]) + (a.offset + a.length) * w;
                if (w == 4) {
                    std::int32_t v;
                    std::memcpy(&v, last, 4);
                    end = v;
                } else {
                    std::memcpy(&end, last, 8);
                }
            }
            PyRef data = PyRef::steal(view_of(a.buffers[2], static_cast<std::size_t>(end), "B", 1));
            if (!offsets || !data) return nullptr;
            return Py_BuildValue("(sOOO)", "offsets", offsets.get(), data.get(), missing.get());
        }
        case Format::View: return views_as_offsets(a, im, missing.get());
    }
    return nullptr;
}

// The capsule's struct, moved out (the capsule's own is marked released, as
// the interface asks of a consumer).
template <typename T>
bool take_capsule(PyObject* capsule, const char* name, T* out) {
    auto* p = static_cast<T*>(PyCapsule_GetPointer(capsule, name));
    if (p == nullptr) return false;
    *out = *p;
    p->release = nullptr;
    return true;
}

}  // namespace

bool keyed_init_arrow(PyObject* module) noexcept {
    if (holder_type == nullptr) {
        PyObject* t = PyType_FromModuleAndSpec(module, &holder_spec, nullptr);
        if (t == nullptr) return false;
        holder_type = reinterpret_cast<PyTypeObject*>(t);
    }
    return true;
}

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
        Imported& im = *h->imported;
        PyObject* obj = args[0];
        if (PyObject_HasAttrString(obj, "__arrow_c_stream__")) {
            PyRef capsule = PyRef::steal(PyObject_CallMethod(obj, "__arrow_c_stream__", nullptr));
            if (!capsule) return nullptr;
            ArrowArrayStream stream{};
            if (!take_capsule(capsule.get(), "arrow_array_stream", &stream)) return nullptr;
            struct Releaser {
                ArrowArrayStream* s;
                ~Releaser() {
                    if (s->release != nullptr) s->release(s);
                }
            } releaser{&stream};
            if (stream.get_schema(&stream, &im.schema) != 0) {
                const char* e = stream.get_last_error ? stream.get_last_error(&stream) : nullptr;
                PyErr_Format(PyExc_ValueError, "the Arrow stream gave no schema: %s", e ? e : "unknown error");
                return nullptr;
            }
            for (;;) {
                ArrowArray a{};
                if (stream.get_next(&stream, &a) != 0) {
                    const char* e = stream.get_last_error ? stream.get_last_error(&stream) : nullptr;
                    PyErr_Format(PyExc_ValueError, "the Arrow stream failed: %s", e ? e : "unknown error");
                    return nullptr;
                }
                if (a.release == nullptr) break;
                im.arrays.push_back(a);
            }
        } else {
            PyRef pair = PyRef::steal(PyObject_CallMethod(obj, "__arrow_c_array__", nullptr));
            if (!pair) return nullptr;
            if (!PyTuple_Check(pair.get()) || PyTuple_GET_SIZE(pair.get()) != 2) {
                PyErr_SetString(PyExc_TypeError, "__arrow_c_array__ must return a (schema, array) pair of capsules");
                return nullptr;
            }
            ArrowArray a{};
            if (!take_capsule(PyTuple_GET_ITEM(pair.get(), 0), "arrow_schema", &im.schema) ||
                !take_capsule(PyTuple_GET_ITEM(pair.get(), 1), "arrow_array", &a)) {
                return nullptr;
            }
            im.arrays.push_back(a);
        }
        if (im.schema.n_children != 0) {
            PyErr_Format(PyExc_TypeError,
                         "an Arrow key column must be one array, not a struct of %lld fields; pass "
                         "its key columns as a tuple",
                         static_cast<long long>(im.schema.n_children));
            return nullptr;
        }
        PyRef chunks = PyRef::steal(PyList_New(0));
        if (!chunks) return nullptr;
        std::string type;
        std::int64_t length = 0;
        for (const ArrowArray& a : im.arrays) {
            std::string t;
            PyRef chunk = PyRef::steal(chunk_of(im.schema, a, im, &t));
            if (!chunk || PyList_Append(chunks.get(), chunk.get()) < 0) return nullptr;
            if (!t.empty()) type = t;
            length += a.length;
        }
        if (type.empty()) {
            Format f;
            if (im.schema.dictionary == nullptr && parse_format(im.schema.format, &f)) type = f.type;
        }
        PyRef type_obj = PyRef::steal(type.empty() ? Py_NewRef(Py_None) : PyUnicode_FromString(type.c_str()));
        if (!type_obj) return nullptr;
        return Py_BuildValue("(OLOO)", type_obj.get(), static_cast<long long>(length), chunks.get(), holder.get());
    });
}

}  // namespace merovant
