// The keys of a batch column as cells: one per row, a 64-bit word for a
// fixed-width key, a pointer and length for text, or missing. A reader walks
// the column's chunks a block at a time, so that text made on the way
// (UTF-32 turned into UTF-8) needs a block's worth of scratch only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/keyed/key_input.hpp"

namespace merovant::keyed {

struct Cell {
    const char* ptr;     // text: its bytes (valid until the next block)
    std::uint64_t word;  // fixed: the value as 64 bits (sign- or zero-extended); text: its length
    bool missing;
};

// NaT: datetimes keep it as their own value, so that a null and a NaT are
// one key, as pandas sees them.
inline constexpr std::uint64_t kNaTWord = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::min());

template <typename T>
inline T load_raw(const char* p) noexcept {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline std::uint64_t load_word(const char* p, IntType t) noexcept {
    switch (t) {
        case IntType::I8: return static_cast<std::uint64_t>(static_cast<std::int64_t>(load_raw<std::int8_t>(p)));
        case IntType::I16: return static_cast<std::uint64_t>(static_cast<std::int64_t>(load_raw<std::int16_t>(p)));
        case IntType::I32: return static_cast<std::uint64_t>(static_cast<std::int64_t>(load_raw<std::int32_t>(p)));
        case IntType::I64: return load_raw<std::uint64_t>(p);
        case IntType::U8: return load_raw<std::uint8_t>(p);
        case IntType::U16: return load_raw<std::uint16_t>(p);
        case IntType::U32: return load_raw<std::uint32_t>(p);
        case IntType::U64: return load_raw<std::uint64_t>(p);
        case IntType::Bool: break;
    }
    return load_raw<std::uint8_t>(p) != 0 ? 1 : 0;
}

// Appends code point c as UTF-8 (lone surrogates as their three bytes, so
// that whatever NumPy holds comes back as it was).
inline char* put_utf8(char* out, std::uint32_t c) noexcept {
    if (c < 0x80) {
        *out++ = static_cast<char>(c);
    } else if (c < 0x800) {
        *out++ = static_cast<char>(0xc0 | (c >> 6));
        *out++ = static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        *out++ = static_cast<char>(0xe0 | (c >> 12));
        *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        *out++ = static_cast<char>(0x80 | (c & 0x3f));
    } else {
        *out++ = static_cast<char>(0xf0 | (c >> 18));
        *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3f));
        *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        *out++ = static_cast<char>(0x80 | (c & 0x3f));
    }
    return out;
}

namespace cell_detail {

inline bool is_missing(const KeyChunk& c, std::int64_t i) noexcept {
    return c.missing != nullptr && c.missing[i * c.missing_stride] != 0;
}

inline std::int64_t load_offset(const KeyChunk& c, std::int64_t i) noexcept {
    const char* p = c.offsets + i * c.offset_width;
    return c.offset_width == 4 ? load_raw<std::int32_t>(p) : load_raw<std::int64_t>(p);
}

// NumPy's fixed-width text ends at its last non-NUL unit.
template <std::size_t kUnit>
std::size_t trimmed_units(const char* p, std::size_t itemsize) noexcept {
    std::size_t units = itemsize / kUnit;
    while (units > 0) {
        bool zero = true;
        for (std::size_t b = 0; b < kUnit; ++b) zero &= p[(units - 1) * kUnit + b] == 0;
        if (!zero) break;
        --units;
    }
    return units;
}

}  // namespace cell_detail

// Row i's cell of a Fixed, Offsets or FixedBytes chunk (a missing key as
// missing, whatever the column's order).
inline Cell plain_cell(const KeyChunk& c, std::int64_t i) noexcept {
    Cell cell{nullptr, 0, cell_detail::is_missing(c, i)};
    if (cell.missing) return cell;
    const char* p = c.data + i * c.stride;
    switch (c.kind) {
        case ChunkKind::Fixed: cell.word = load_word(p, c.int_type); break;
        case ChunkKind::Offsets: {
            const std::int64_t start = cell_detail::load_offset(c, i);
            cell.ptr = c.bytes + start;
            cell.word = static_cast<std::uint64_t>(cell_detail::load_offset(c, i + 1) - start);
            break;
        }
        case ChunkKind::FixedBytes:
            cell.ptr = p;
            cell.word = cell_detail::trimmed_units<1>(p, c.itemsize);
            break;
        case ChunkKind::FixedUtf32:
        case ChunkKind::Dict: break;  // made by chunk_cells, read by the readers
    }
    return cell;
}

// The cells of rows [lo, lo + n) of one chunk (not a dictionary one) into
// out; text made on the way goes to `scratch`, which is reserved first.
// `time`: a missing key becomes NaT.
void chunk_cells(const KeyChunk& c, std::int64_t lo, std::int64_t n, bool time, Cell* out, std::string& scratch);

// Walks a column's chunks in order, a block of rows at a time.
class CellReader {
public:
    CellReader(const KeyColumn& column, bool time) : column_(&column), time_(time) {}

    // The next n rows' cells into out. A dictionary chunk's codes are
    // checked: false, with *bad_row set to the row (from the start of the
    // column), when one is past the dictionary's end.
    bool next(std::int64_t n, Cell* out, std::int64_t* bad_row);

private:
    void enter_chunk();

    const KeyColumn* column_;
    bool time_;
    std::size_t chunk_ = 0;
    std::int64_t pos_ = 0;   // within the chunk
    std::int64_t row_ = 0;   // from the start of the column
    bool entered_ = false;
    std::string scratch_;
    std::string dict_scratch_;
    std::vector<Cell> dict_cells_;
};

// A column's cells by row, in any order (the threaded look-up visits the
// rows of a batch by hash). Chunks of every kind but UTF-32 text, which is
// made a block at a time (CellReader); a dictionary's cells are made once.
class RowCells {
public:
    RowCells(const KeyColumn& column, bool time);
    RowCells(const RowCells&) = delete;
    RowCells& operator=(const RowCells&) = delete;

    // Whether a column's chunks are all of kinds this reads, and no text key
    // is as long as a hash table's entry can say (4 GiB).
    static bool takes(const KeyColumn& column) noexcept;

    bool coded() const noexcept { return coded_; }
    // Whether the row's code, in a dictionary chunk, lies within its
    // dictionary (always true elsewhere).
    bool code_ok(std::int64_t row) const noexcept;
    // The row's cell; code_ok(row) must hold.
    Cell at(std::int64_t row) const noexcept {
        std::int64_t i = 0;
        const Part& part = part_of(row, &i);
        const KeyChunk& c = *part.chunk;
        const Cell none = time_ ? Cell{nullptr, kNaTWord, false} : Cell{nullptr, 0, true};
        if (c.kind == ChunkKind::Dict) {
            const auto code = static_cast<std::int64_t>(load_word(c.data + i * c.stride, c.int_type));
            return code < 0 || cell_detail::is_missing(c, i) ? none : part.dictionary[static_cast<std::size_t>(code)];
        }
        const Cell cell = plain_cell(c, i);
        return time_ && cell.missing ? none : cell;
    }

private:
    struct Part {
        const KeyChunk* chunk = nullptr;
        std::vector<Cell> dictionary;  // Dict: the cells of its values
        std::string scratch;           // their text made from UTF-32
    };
    const Part& part_of(std::int64_t row, std::int64_t* i) const noexcept {
        std::size_t k = 0;
        if (parts_.size() > 1) {
            k = static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), row) - starts_.begin()) - 1;
        }
        *i = row - starts_[k];
        return parts_[k];
    }

    std::vector<Part> parts_;
    std::vector<std::int64_t> starts_;  // each part's first row, then the column's length
    bool time_;
    bool coded_ = false;
};

}  // namespace merovant::keyed
