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

// A JSON string of the text, escaped as json.dumps does without
// ensure_ascii; room for 6 * n + 2 bytes at out.
char* write_json_text(const char* text, std::size_t n, char* out) noexcept {
    static const char hex[] = "0123456789abcdef";
    *out++ = '"';
    for (std::size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') {
            *out++ = static_cast<char>(c);
            continue;
        }
        *out++ = '\\';
        switch (c) {
            case '"': *out++ = '"'; break;
            case '\\': *out++ = '\\'; break;
            case '\n': *out++ = 'n'; break;
            case '\r': *out++ = 'r'; break;
            case '\t': *out++ = 't'; break;
            case '\b': *out++ = 'b'; break;
            case '\f': *out++ = 'f'; break;
            default:
                out = static_cast<char*>(std::memcpy(out, "u00", 3)) + 3;
                *out++ = hex[c >> 4];
                *out++ = hex[c & 15];
        }
    }
    *out++ = '"';
    return out;
}

std::size_t text_length(const CsvColumn& c, std::int64_t i) noexcept {
    return static_cast<std::size_t>(c.offsets[i + 1] - c.offsets[i]);
}

// The most bytes a field of the column takes in row i.
std::size_t field_bound(RowFormat format, const CsvColumn& c, std::int64_t i) noexcept {
    const std::size_t name = format == RowFormat::Json ? c.json_name.size() + 2 : 1;
    switch (c.kind) {
        case CsvColumn::Kind::Text: return name + (format == RowFormat::Json ? 6 : 2) * text_length(c, i) + 2;
        case CsvColumn::Kind::Raw: return name + text_length(c, i);
        default: return name + kFloatReprMax;
    }
}

char* write_null(RowFormat format, char* out) noexcept {
    return format == RowFormat::Json ? static_cast<char*>(std::memcpy(out, "null", 4)) + 4 : out;
}

char* write_field(RowFormat format, const CsvColumn& c, std::int64_t i, char* out) noexcept {
    if (c.empty != nullptr && c.empty[i * c.empty_stride] != 0) return write_null(format, out);
    switch (c.kind) {
        case CsvColumn::Kind::Float64: {
            double x;
            std::memcpy(&x, c.values + i * c.stride, sizeof x);
            // JSON has no NaN or infinities.
            if (format == RowFormat::Json && !(x - x == 0.0)) return write_null(format, out);
            return write_float_repr(x, out);
        }
        case CsvColumn::Kind::Int64: {
            std::int64_t v;
            std::memcpy(&v, c.values + i * c.stride, sizeof v);
            return std::to_chars(out, out + kFloatReprMax, v).ptr;
        }
        case CsvColumn::Kind::Text: {
            const char* text = c.values + c.offsets[i];
            return format == RowFormat::Json ? write_json_text(text, text_length(c, i), out)
                                             : write_csv_text(text, text_length(c, i), out);
        }
        case CsvColumn::Kind::Raw: {
            const std::size_t n = text_length(c, i);
            if (n > 0) std::memcpy(out, c.values + c.offsets[i], n);
            return out + n;
        }
    }
    return out;
}

}  // namespace

void append_rows(RowFormat format, const std::vector<CsvColumn>& columns, std::int64_t lo, std::int64_t hi,
                 TextRun& out) {
    const bool json = format == RowFormat::Json;
    for (std::int64_t i = lo; i < hi; ++i) {
        std::size_t bound = 8;
        for (const CsvColumn& c : columns) bound += field_bound(format, c, i);
        char* p = out.room(bound);
        if (json) p = static_cast<char*>(std::memcpy(p, i > 0 ? ",\n  {" : "  {", i > 0 ? 5 : 3)) + (i > 0 ? 5 : 3);
        for (std::size_t j = 0; j < columns.size(); ++j) {
            if (json) {
                if (j > 0) p = static_cast<char*>(std::memcpy(p, ", ", 2)) + 2;
                const std::string& name = columns[j].json_name;
                if (!name.empty()) p = static_cast<char*>(std::memcpy(p, name.data(), name.size())) + name.size();
            } else if (j > 0) {
                *p++ = ',';
            }
            p = write_field(format, columns[j], i, p);
        }
        *p++ = json ? '}' : '\n';
        out.commit(p);
    }
}

}  // namespace merovant
