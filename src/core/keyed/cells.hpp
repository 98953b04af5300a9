// The keys of a batch column as cells: one per row, a 64-bit word for a
// fixed-width key, a pointer and length for text, or missing. A reader walks
// the column's chunks a block at a time, so that text made on the way
// (UTF-32 turned into UTF-8) needs a block's worth of scratch only.
#pragma once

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

}  // namespace merovant::keyed
