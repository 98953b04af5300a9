/*
 * Turns columns of raw memory into CSV, JSON or table text, appended to a TextRun. For each row,
 * append_rows and append_table_rows ask for room once, write the fields through a bare pointer and
 * commit the end; write_field picks the form by row format and column kind. A table takes two
 * passes: widen_table_columns measures the cells, then table_head and append_table_rows pad to
 * those widths. The functions keep no state between calls beyond the run and the widths passed in,
 * so separate row ranges can go to separate runs and be joined in order.
 */
#include "core/csv_writer.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>
#include <utility>

#include "core/float_text.hpp"

namespace merovant {

// Returns the write position with at least n free bytes after it. The size moves only in commit,
// so bytes written but not committed are overwritten by the next row and are not carried over when
// the run grows.
char* TextRun::room(std::size_t n) {
    if (capacity_ - size_ < n) {
        // Doubling keeps the copying linear over many rows; the first term covers a row longer
        // than that. With size 90, capacity 100 and n 50, the new capacity is max(140, 200) = 200.
        const std::size_t wanted = std::max(size_ + n, capacity_ * 2);
        std::unique_ptr<char[]> grown(new char[wanted]);
        if (size_ > 0) std::memcpy(grown.get(), data_.get(), size_);
        // Frees the old block: pointers from an earlier room() or data() dangle from here on.
        data_ = std::move(grown);
        capacity_ = wanted;
    }
    return data_.get() + size_;
}

char* write_csv_text(const char* text, std::size_t n, char* out) noexcept {
    // An empty text starts out as quoted, skips the scan and comes out as two quotes.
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
        // A quote inside is written twice: the three bytes a"b become the six bytes "a""b".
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
        // Unsigned, so that UTF-8 bytes from 0x80 up compare as large and pass through unchanged;
        // as negative chars they would be taken for control characters.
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
    const std::size_t name = format == RowFormat::Json ? c.name.size() + 2 : 1;
    switch (c.kind) {
        case CsvColumn::Kind::Text: return name + (format == RowFormat::Json ? 6 : 2) * text_length(c, i) + 2;
        case CsvColumn::Kind::Raw: return name + text_length(c, i);
        default: return name + kFloatReprMax;
    }
}

char* put(char* out, const char* text, std::size_t n) noexcept {
    return static_cast<char*>(std::memcpy(out, text, n)) + n;
}

// For CSV nothing is written, which leaves the field empty between its commas.
char* write_null(RowFormat format, char* out) noexcept { return format == RowFormat::Json ? put(out, "null", 4) : out; }

char* write_field(RowFormat format, const CsvColumn& c, std::int64_t i, char* out) noexcept {
    // The flag is tested before the value is read, so whatever number lies under a set flag never
    // reaches the output.
    if (c.empty != nullptr && c.empty[i * c.empty_stride] != 0) {
        if (format != RowFormat::Table) return write_null(format, out);
        return c.kind == CsvColumn::Kind::Text ? put(out, "null", 4) : put(out, "-", 1);
    }
    switch (c.kind) {
        case CsvColumn::Kind::Float64: {
            double x;
            // Copied out rather than read through a cast pointer, since the stride may place
            // values at addresses not aligned for a double. Below, x - x is 0 for a finite number
            // and NaN for NaN and both infinities, so one comparison sorts out all three.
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
            if (format == RowFormat::Table) return put(out, text, text_length(c, i));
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
        // The separator depends on the row's absolute index, not on lo: a range starting at row
        // 100 opens with the comma and line break, so runs for [0, 100) and [100, 200) join into
        // the same text as a single run.
        if (json) p = i > 0 ? put(p, ",\n  {", 5) : put(p, "  {", 3);
        for (std::size_t j = 0; j < columns.size(); ++j) {
            if (json) {
                if (j > 0) p = put(p, ", ", 2);
                const std::string& name = columns[j].name;
                if (!name.empty()) p = put(p, name.data(), name.size());
            } else if (j > 0) {
                *p++ = ',';
            }
            p = write_field(format, columns[j], i, p);
        }
        *p++ = json ? '}' : '\n';
        // Only now does the row count as part of the run.
        out.commit(p);
    }
}

namespace {

// Code points in UTF-8 text: the bytes that do not continue one.
std::size_t code_points(const char* text, std::size_t n) noexcept {
    std::size_t count = 0;
    // Continuation bytes have the form 10xxxxxx, which the mask 0xC0 reduces to 0x80. The two
    // bytes C3 A9 of é therefore count as one.
    for (std::size_t i = 0; i < n; ++i) count += (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    return count;
}

// A table cell's width, its text written at scratch.
std::size_t cell_width(const CsvColumn& c, std::int64_t i, char* scratch) noexcept {
    // Text is measured where it lies, because scratch has room for a number only.
    if (c.kind == CsvColumn::Kind::Text || c.kind == CsvColumn::Kind::Raw) {
        if (c.empty != nullptr && c.empty[i * c.empty_stride] != 0) return 4;  // null
        return code_points(c.values + c.offsets[i], text_length(c, i));
    }
    // Numbers are formatted just to learn their length; their text is ASCII, so bytes equal code
    // points.
    return static_cast<std::size_t>(write_field(RowFormat::Table, c, i, scratch) - scratch);
}

// One line of cells padded to the widths, two spaces apart, without the
// spaces a line would end with.
template <typename Cell>
char* table_line(const std::vector<CsvColumn>& columns, const std::vector<std::size_t>& widths, char* p,
                 Cell&& cell) noexcept {
    // The trim at the end stops here, so a line of nothing but spaces cannot eat into the row
    // before it.
    char* start = p;
    for (std::size_t j = 0; j < columns.size(); ++j) {
        if (j > 0) p = put(p, "  ", 2);
        char* at = p;
        p = cell(j, p);
        const std::size_t shown = code_points(at, static_cast<std::size_t>(p - at));
        // A cell wider than its column gets no padding; the plain unsigned difference would wrap
        // to a huge value.
        const std::size_t pad = widths[j] > shown ? widths[j] - shown : 0;
        if (columns[j].numeric && pad > 0) {
            // The cell was written at the left and now moves right, possibly over itself, hence
            // memmove. For 42 in a column of width 5, pad is 3: the digits move by three and three
            // spaces fill the gap.
            std::memmove(at + pad, at, static_cast<std::size_t>(p - at));
            std::memset(at, ' ', pad);
            p += pad;
        } else if (pad > 0) {
            std::memset(p, ' ', pad);
            p += pad;
        }
    }
    while (p > start && p[-1] == ' ') --p;
    *p++ = '\n';
    return p;
}

}  // namespace

void widen_table_columns(const std::vector<CsvColumn>& columns, std::int64_t lo, std::int64_t hi,
                         std::vector<std::size_t>& widths) {
    char scratch[kFloatReprMax];
    for (std::size_t j = 0; j < columns.size(); ++j) {
        // Starts from the width passed in, so the caller can seed it, for example with the
        // header's width, and call again for further ranges: widths only grow.
        std::size_t w = widths[j];
        for (std::int64_t i = lo; i < hi; ++i) w = std::max(w, cell_width(columns[j], i, scratch));
        widths[j] = w;
    }
}

std::string table_head(const std::vector<CsvColumn>& columns, const std::vector<std::size_t>& widths) {
    std::size_t bound = 2;
    // Each column counts twice, once for the header line and once for the dashes, with its
    // separator. The name's bytes come on top, as a name can have more bytes than code points. The
    // 2 above is for the line breaks.
    for (std::size_t j = 0; j < columns.size(); ++j) bound += 2 * (widths[j] + 2) + columns[j].name.size();
    std::string head(bound, '\0');
    char* p = head.data();
    p = table_line(columns, widths, p,
                   [&](std::size_t j, char* at) { return put(at, columns[j].name.data(), columns[j].name.size()); });
    p = table_line(columns, widths, p, [&](std::size_t j, char* at) {
        // The dashes fill the whole width, so table_line adds no padding to them.
        std::memset(at, '-', widths[j]);
        return at + widths[j];
    });
    // The bound is generous; the string is cut to what was written.
    head.resize(static_cast<std::size_t>(p - head.data()));
    return head;
}

// The widths should already cover these rows: a wider cell is not cut but pushes the rest of its
// line to the right.
void append_table_rows(const std::vector<CsvColumn>& columns, const std::vector<std::size_t>& widths, std::int64_t lo,
                       std::int64_t hi, TextRun& out) {
    for (std::int64_t i = lo; i < hi; ++i) {
        std::size_t bound = 1;
        for (std::size_t j = 0; j < columns.size(); ++j) {
            bound += std::max(widths[j], field_bound(RowFormat::Table, columns[j], i)) + 2 + kFloatReprMax;
        }
        char* p = out.room(bound);
        p = table_line(columns, widths, p,
                       [&](std::size_t j, char* at) { return write_field(RowFormat::Table, columns[j], i, at); });
        out.commit(p);
    }
}

}  // namespace merovant
