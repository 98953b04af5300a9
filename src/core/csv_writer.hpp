// The rows of a result as CSV or JSON text, built from its columns' memory:
// numbers as the interpreter's repr() and int() write them. CSV: text quoted
// as the csv module's minimal quoting does (a field holding a comma, a quote
// or a line break in quotes, its quotes doubled) and the empty string quoted
// as well (""), so that it reads back apart from an empty field, which
// stands for a null key or a statistic without a value. JSON: the layout and
// escapes of json.dumps(row, ensure_ascii=False) for each row, a row a line;
// null for an empty field and for NaN and the infinities. Table: columns
// aligned for reading, two spaces apart, numbers to the right and text to
// the left (widths in code points), "null" for a null key and "-" for a
// statistic without a value, no spaces at the ends of lines.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace merovant {

struct CsvColumn {
    // Raw: text written as it is (JSON made by the caller).
    enum class Kind : std::uint8_t { Float64, Int64, Text, Raw };
    Kind kind = Kind::Float64;
    const char* values = nullptr;          // numbers: the first value; text: the bytes
    std::int64_t stride = 8;               // numbers: bytes from one value to the next
    const std::int64_t* offsets = nullptr; // text: one more than the rows, into values
    const std::uint8_t* empty = nullptr;   // nonzero: an empty field there; may be absent
    std::int64_t empty_stride = 1;
    std::string name;                      // JSON: the key and ": " before each value; table: the header
    bool numeric = false;                  // table: aligned to the right
};

enum class RowFormat : std::uint8_t { Csv, Json, Table };

// A growing run of bytes written through a pointer: room for the longest a
// row can be is made once per row, not checked per byte.
class TextRun {
public:
    char* room(std::size_t n);
    void commit(char* end) noexcept { size_ = static_cast<std::size_t>(end - data_.get()); }
    const char* data() const noexcept { return data_.get(); }
    std::size_t size() const noexcept { return size_; }

private:
    std::unique_ptr<char[]> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// Appends rows [lo, hi) of the columns. CSV: each line ended by "\n"; JSON:
// "  {...}", after ",\n" from the second row of all on.
void append_rows(RowFormat format, const std::vector<CsvColumn>& columns, std::int64_t lo, std::int64_t hi,
                 TextRun& out);

// Table: the widest cell of each column over rows [lo, hi), into widths.
void widen_table_columns(const std::vector<CsvColumn>& columns, std::int64_t lo, std::int64_t hi,
                         std::vector<std::size_t>& widths);

// Table: the header line and the line of dashes, for the widths.
std::string table_head(const std::vector<CsvColumn>& columns, const std::vector<std::size_t>& widths);

// Table: rows [lo, hi), each line ended by "\n".
void append_table_rows(const std::vector<CsvColumn>& columns, const std::vector<std::size_t>& widths, std::int64_t lo,
                       std::int64_t hi, TextRun& out);

// One text field, quoted where it must be; room for 2 * n + 2 bytes at out.
char* write_csv_text(const char* text, std::size_t n, char* out) noexcept;

}  // namespace merovant
