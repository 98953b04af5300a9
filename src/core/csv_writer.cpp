#include "core/csv_writer.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>

#include "core/float_text.hpp"

namespace merovant {

char* TextRun::room(std::size_t n) {
    if (capacity_ - size_ < n) {
        const std::size_t wanted = std::max(size_ + n, capacity_ * 2);
        std::unique_ptr<char[]> grown(new char[wanted]);
        if (size_ > 0) std::memcpy(grown.get(), data_.get(), size_);
        data_ = std::move(grown);
        capacity_ = wanted;
    }
    return data_.get() + size_;
}

char* write_csv_text(const char* text, std::size_t n, char* out) noexcept {
    bool quoted = n == 0;
    for (std::size_t i = 0; i < n && !quoted; ++i) {
        const char c = text[i];
        quoted = c == ',' || c == '"' || c == '\r' || c == '\n';
    }
    if (!quoted) {
        if (n > 0) std::memcpy(out, text, n);
        return out + n;
    }
    *out++ = '"';
    for (std::size_t i = 0; i < n; ++i) {
        if (text[i] == '"') *out++ = '"';
        *out++ = text[i];
    }
    *out++ = '"';
    return out;
}

namespace {

// The most bytes a field of the column takes in row i.
std::size_t field_bound(const CsvColumn& c, std::int64_t i) noexcept {
    if (c.kind != CsvColumn::Kind::Text) return kFloatReprMax;
    return 2 * static_cast<std::size_t>(c.offsets[i + 1] - c.offsets[i]) + 2;
}

char* write_field(const CsvColumn& c, std::int64_t i, char* out) noexcept {
    if (c.empty != nullptr && c.empty[i * c.empty_stride] != 0) return out;
    switch (c.kind) {
        case CsvColumn::Kind::Float64: {
            double x;
            std::memcpy(&x, c.values + i * c.stride, sizeof x);
            return write_float_repr(x, out);
        }
        case CsvColumn::Kind::Int64: {
            std::int64_t v;
            std::memcpy(&v, c.values + i * c.stride, sizeof v);
            return std::to_chars(out, out + kFloatReprMax, v).ptr;
        }
        case CsvColumn::Kind::Text:
            return write_csv_text(c.values + c.offsets[i], static_cast<std::size_t>(c.offsets[i + 1] - c.offsets[i]),
                                  out);
    }
    return out;
}

}  // namespace

void append_csv_rows(const std::vector<CsvColumn>& columns, std::int64_t lo, std::int64_t hi, TextRun& out) {
    for (std::int64_t i = lo; i < hi; ++i) {
        std::size_t bound = columns.size() + 1;
        for (const CsvColumn& c : columns) bound += field_bound(c, i);
        char* p = out.room(bound);
        for (std::size_t j = 0; j < columns.size(); ++j) {
            if (j > 0) *p++ = ',';
            p = write_field(columns[j], i, p);
        }
        *p++ = '\n';
        out.commit(p);
    }
}

}  // namespace merovant
