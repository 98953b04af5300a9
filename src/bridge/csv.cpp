// csv_rows and json_rows: the rows of a result as CSV or JSON bytes, built
// in C++ from the columns' buffers (core/csv_writer.hpp), on the pool for
// large results.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/module.hpp"
#include "common/buffer.hpp"
#include "core/csv_writer.hpp"

namespace merovant {

namespace {

// A one-dimensional buffer of 8-byte numbers ('d' or a signed 8-byte
// integer), or of one-byte flags, or any contiguous bytes.
enum class Want { Number, Flags, Bytes, Offsets };

bool take(PyObject* o, Want want, HeldBuffer& held, Py_ssize_t& n, const char* what) noexcept {
    const int flags =
        want == Want::Bytes || want == Want::Offsets ? PyBUF_C_CONTIGUOUS | PyBUF_FORMAT : PyBUF_RECORDS_RO;
    if (!held.acquire(o, flags)) return false;
    const Py_buffer& b = held.get();
    const char* f = b.format ? b.format : "B";
    if (*f == '<' || *f == '=' || *f == '@') ++f;
    bool fits = b.ndim <= 1;
    switch (want) {
        case Want::Number: fits = fits && b.itemsize == 8 && std::strchr("dql", *f) != nullptr; break;
        case Want::Flags: fits = fits && b.itemsize == 1 && std::strchr("?bB", *f) != nullptr; break;
        case Want::Offsets: fits = fits && b.itemsize == 8 && std::strchr("ql", *f) != nullptr; break;
        case Want::Bytes: fits = fits && b.itemsize == 1; break;
    }
    if (!fits || f[0] == '\0' || f[1] != '\0') {
        PyErr_Format(PyExc_TypeError, "%s has the wrong item type (format %s)", what, f);
        return false;
    }
    n = buffer_extent(b);
    return true;
}

}  // namespace

namespace {

// columns a sequence of (values, empty) for numbers (float64 or int64),
// (offsets, bytes, empty) for text and (offsets, bytes, None, "json") for
// text that is JSON already; empty None or one flag a row (an empty field
// where set). names (JSON): each column's key and ": " as bytes.
// The bytes: head, the rows, tail; `empty` alone for no rows.
struct Frame {
    std::string_view head, tail, empty;
};

// Runs piece(p) for p in [0, pieces), on the pool when more than one (the
// interpreter lock released); false if one ran out of memory.
template <typename Piece>
bool on_pieces(int pieces, int threads, Piece&& piece) {
    std::atomic<bool> failed{false};
    auto guarded_piece = [&](int p) noexcept {
        try {
            piece(p);
        } catch (const std::bad_alloc&) {
            failed.store(true);
        }
    };
    using Guarded = decltype(guarded_piece);
    if (pieces == 1) {
        guarded_piece(0);
    } else {
        Released released;
        module_pool().run_tasks(
            pieces, threads, [](void* ctx, int p, int) noexcept { (*static_cast<Guarded*>(ctx))(p); }, &guarded_piece);
    }
    return !failed.load();
}

PyObject* rows_text(RowFormat format, PyObject* columns_arg, PyObject* names_arg, Frame frame,
                    PyObject* numeric_arg = nullptr) {
    PyRef seq = PyRef::steal(PySequence_Fast(columns_arg, "columns must be a sequence"));
    if (!seq) return nullptr;
    const Py_ssize_t k = PySequence_Fast_GET_SIZE(seq.get());
    PyRef names;
    if (names_arg != nullptr) {
        names = PyRef::steal(PySequence_Fast(names_arg, "names must be a sequence"));
        if (!names) return nullptr;
        if (PySequence_Fast_GET_SIZE(names.get()) != k) {
            PyErr_SetString(PyExc_ValueError, "a name for each column");
            return nullptr;
        }
    }
    PyRef numeric;
    if (numeric_arg != nullptr) {
        numeric = PyRef::steal(PySequence_Fast(numeric_arg, "numeric must be a sequence"));
        if (!numeric) return nullptr;
        if (PySequence_Fast_GET_SIZE(numeric.get()) != k) {
            PyErr_SetString(PyExc_ValueError, "a numeric flag for each column");
            return nullptr;
        }
    }
    // Three held buffers a column at most: values (or offsets), bytes, flags.
    std::unique_ptr<HeldBuffer[]> held(new HeldBuffer[static_cast<std::size_t>(3 * k)]);
    std::vector<CsvColumn> columns(static_cast<std::size_t>(k));
    Py_ssize_t rows = -1;
    for (Py_ssize_t j = 0; j < k; ++j) {
        PyObject* item = PySequence_Fast_GET_ITEM(seq.get(), j);
        if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) < 2 || PyTuple_GET_SIZE(item) > 4) {
            PyErr_SetString(PyExc_TypeError, "each column is (values, empty) or (offsets, bytes, empty)");
            return nullptr;
        }
        CsvColumn& c = columns[static_cast<std::size_t>(j)];
        if (names) {
            char* name = nullptr;
            Py_ssize_t length = 0;
            if (PyBytes_AsStringAndSize(PySequence_Fast_GET_ITEM(names.get(), j), &name, &length) < 0) return nullptr;
            c.name.assign(name, static_cast<std::size_t>(length));
            if (numeric) c.numeric = PyObject_IsTrue(PySequence_Fast_GET_ITEM(numeric.get(), j)) == 1;
        }
        HeldBuffer* h = &held[static_cast<std::size_t>(3 * j)];
        Py_ssize_t n = 0;
        const bool text = PyTuple_GET_SIZE(item) >= 3;
        if (text) {
            Py_ssize_t n_bytes = 0;
            if (!take(PyTuple_GET_ITEM(item, 0), Want::Offsets, h[0], n, "offsets") ||
                !take(PyTuple_GET_ITEM(item, 1), Want::Bytes, h[1], n_bytes, "bytes")) {
                return nullptr;
            }
            c.kind = PyTuple_GET_SIZE(item) == 4 ? CsvColumn::Kind::Raw : CsvColumn::Kind::Text;
            c.offsets = static_cast<const std::int64_t*>(h[0].get().buf);
            c.values = static_cast<const char*>(h[1].get().buf);
            n = n > 0 ? n - 1 : -1;
            // Every offset must lie in the bytes, in order: checked once here.
            for (Py_ssize_t i = 0; n >= 0 && i <= n; ++i) {
                if (c.offsets[i] < 0 || c.offsets[i] > n_bytes || (i > 0 && c.offsets[i] < c.offsets[i - 1])) n = -1;
            }
            if (n < 0) {
                PyErr_SetString(PyExc_ValueError, "text offsets out of order or beyond the bytes");
                return nullptr;
            }
        } else {
            if (!take(PyTuple_GET_ITEM(item, 0), Want::Number, h[0], n, "values")) return nullptr;
            const Py_buffer& b = h[0].get();
            c.kind = b.format && std::strchr(b.format, 'd') ? CsvColumn::Kind::Float64 : CsvColumn::Kind::Int64;
            c.values = static_cast<const char*>(b.buf);
            c.stride = buffer_stride(b);
        }
        PyObject* empty = PyTuple_GET_ITEM(item, text ? 2 : 1);
        if (empty != Py_None) {
            Py_ssize_t m = 0;
            if (!take(empty, Want::Flags, h[2], m, "empty")) return nullptr;
            if (m != n) {
                PyErr_SetString(PyExc_ValueError, "empty flags and values differ in length");
                return nullptr;
            }
            c.empty = static_cast<const std::uint8_t*>(h[2].get().buf);
            c.empty_stride = buffer_stride(h[2].get());
        }
        if (rows >= 0 && n != rows) {
            PyErr_SetString(PyExc_ValueError, "the columns differ in length");
            return nullptr;
        }
        rows = n;
    }
    const int threads = module_pool().get_threads();
    std::string table_head_text;
    std::vector<std::size_t> widths;
    if (format == RowFormat::Table) {
        // The widths first: every cell measured, on the pool for many rows.
        if (rows <= 0) {
            for (CsvColumn& c : columns) c.numeric = false;  // no rows: every name to the left
        }
        widths.resize(columns.size());
        for (std::size_t j = 0; j < columns.size(); ++j) {
            const std::string& name = columns[j].name;
            widths[j] = 0;
            for (unsigned char ch : name) widths[j] += (ch & 0xC0) != 0x80;
        }
        if (rows > 0) {
            const int parts = static_cast<int>(std::clamp<std::int64_t>(rows / (std::int64_t{1} << 14), 1, threads));
            std::vector<std::vector<std::size_t>> found(static_cast<std::size_t>(parts), widths);
            const auto cut = [&](int at) { return rows / parts * at + std::min<std::int64_t>(at, rows % parts); };
            if (!on_pieces(parts, threads, [&](int p) {
                    widen_table_columns(columns, cut(p), cut(p + 1), found[static_cast<std::size_t>(p)]);
                })) {
                return PyErr_NoMemory();
            }
            for (const auto& w : found) {
                for (std::size_t j = 0; j < widths.size(); ++j) widths[j] = std::max(widths[j], w[j]);
            }
        }
        table_head_text = table_head(columns, widths);
        frame.head = frame.empty = table_head_text;
    }
    if (rows <= 0) return PyBytes_FromStringAndSize(frame.empty.data(), static_cast<Py_ssize_t>(frame.empty.size()));
    // Pieces of rows written side by side, then joined in order.
    const std::int64_t piece_rows = std::int64_t{1} << 14;
    const int pieces =
        static_cast<int>(std::clamp<std::int64_t>(rows / piece_rows, 1, std::int64_t{4} * std::max(threads, 1)));
    std::vector<TextRun> runs(static_cast<std::size_t>(pieces));
    const auto cut = [&](int at) { return rows / pieces * at + std::min<std::int64_t>(at, rows % pieces); };
    const bool written = on_pieces(pieces, threads, [&](int p) {
        TextRun& run = runs[static_cast<std::size_t>(p)];
        if (format == RowFormat::Table) {
            append_table_rows(columns, widths, cut(p), cut(p + 1), run);
        } else {
            append_rows(format, columns, cut(p), cut(p + 1), run);
        }
    });
    if (!written) return PyErr_NoMemory();
    std::size_t total = frame.head.size() + frame.tail.size();
    for (const TextRun& r : runs) total += r.size();
    PyRef out = PyRef::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(total)));
    if (!out) return nullptr;
    char* at = PyBytes_AS_STRING(out.get());
    if (!frame.head.empty())
        at = static_cast<char*>(std::memcpy(at, frame.head.data(), frame.head.size())) + frame.head.size();
    for (TextRun& r : runs) {
        if (r.size() > 0) std::memcpy(at, r.data(), r.size());
        at += r.size();
        r = TextRun();  // each run given back as soon as it is copied
    }
    if (!frame.tail.empty()) std::memcpy(at, frame.tail.data(), frame.tail.size());
    return out.release();
}

}  // namespace

PyObject* bridge_csv_rows(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!check_nargs("csv_rows", nargs, 2)) return nullptr;
    char* head = nullptr;
    Py_ssize_t length = 0;
    if (PyBytes_AsStringAndSize(args[1], &head, &length) < 0) return nullptr;
    const std::string_view header(head, static_cast<std::size_t>(length));
    return rows_text(RowFormat::Csv, args[0], nullptr, Frame{header, {}, header});
}

// One block of the aligned table: the header, a line of dashes, the rows.
PyObject* bridge_table_rows(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!check_nargs("table_rows", nargs, 3)) return nullptr;
    return rows_text(RowFormat::Table, args[0], args[1], Frame{}, args[2]);
}

// The document json.dumps makes of a list of rows, one a line: "[]" alone
// for none.
PyObject* bridge_json_rows(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!check_nargs("json_rows", nargs, 2)) return nullptr;
    return rows_text(RowFormat::Json, args[0], args[1], Frame{"[\n", "\n]\n", "[]\n"});
}

}  // namespace merovant
