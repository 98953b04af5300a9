/*
 * Turns the rows of a key column into cells through two classes that share chunk_cells for the
 * kinds that are not dictionaries. CellReader keeps a cursor and must be called in row order,
 * while RowCells decodes the dictionaries in its constructor and then finds a row's chunk by
 * binary search. Cells of text made from UTF-32 point into a scratch string, so each scratch is
 * reserved at its upper bound before the first cell is written.
 */
#include "core/keyed/cells.hpp"

#include <algorithm>

namespace merovant::keyed {

namespace {

using cell_detail::is_missing;
using cell_detail::trimmed_units;

// Scratch bytes a chunk's rows may need.
std::size_t scratch_need(const KeyChunk& c, std::int64_t n) noexcept {
    // UTF-8 takes at most four bytes per code point, the size of a UTF-32 unit, so the item size
    // bounds a row's text: 100 rows of 40 bytes need at most 4000.
    return c.kind == ChunkKind::FixedUtf32 ? static_cast<std::size_t>(n) * c.itemsize : 0;
}

}  // namespace

void chunk_cells(const KeyChunk& c, std::int64_t lo, std::int64_t n, bool time, Cell* out, std::string& scratch) {
    for (std::int64_t k = 0; k < n; ++k) {
        const std::int64_t i = lo + k;
        Cell cell{nullptr, 0, is_missing(c, i)};
        if (!cell.missing && c.kind == ChunkKind::FixedUtf32) {
            const char* p = c.data + i * c.stride;
            const std::size_t units = trimmed_units<4>(p, c.itemsize);
            const std::size_t at = scratch.size();
            // Room for the worst case first, cut back below to the bytes written, so the next
            // row's text follows directly.
            scratch.resize(at + units * 4);  // reserved: never moves
            char* w = scratch.data() + at;
            char* const begin = w;
            for (std::size_t u = 0; u < units; ++u) w = put_utf8(w, load_raw<std::uint32_t>(p + 4 * u));
            scratch.resize(at + static_cast<std::size_t>(w - begin));
            cell.ptr = begin;
            cell.word = static_cast<std::uint64_t>(w - begin);
        } else if (!cell.missing) {
            cell = plain_cell(c, i);
        }
        // With time set no cell leaves here as missing, so nulls and NaT values compare equal by
        // their word.
        if (time && cell.missing) cell = Cell{nullptr, kNaTWord, false};
        out[k] = cell;
    }
}

void CellReader::enter_chunk() {
    entered_ = true;
    const KeyChunk& c = (*column_)[chunk_];
    if (c.kind != ChunkKind::Dict) return;
    // The dictionary's cells once for the chunk; rows then only look up.
    const KeyChunk& d = *c.dictionary;
    dict_cells_.resize(static_cast<std::size_t>(d.length));
    dict_scratch_.clear();
    dict_scratch_.reserve(scratch_need(d, d.length));
    chunk_cells(d, 0, d.length, time_, dict_cells_.data(), dict_scratch_);
}

// The caller must ask for no more rows than the column has left, since the loop ends only once n
// cells are out. On false the block is partly filled and the cursor has not moved past the failing
// chunk.
bool CellReader::next(std::int64_t n, Cell* out, std::int64_t* bad_row) {
    // Reserve for every chunk this block touches, so that no cell's text moves.
    std::size_t need = 0;
    {
        std::size_t ch = chunk_;
        std::int64_t pos = pos_;
        // Only the first chunk starts at the cursor; the later ones count from their row 0.
        for (std::int64_t left = n; left > 0 && ch < column_->size(); ++ch, pos = 0) {
            const std::int64_t take = std::min(left, (*column_)[ch].length - pos);
            need += scratch_need((*column_)[ch], take);
            left -= take;
        }
    }
    scratch_.clear();
    scratch_.reserve(need);
    while (n > 0) {
        const KeyChunk& c = (*column_)[chunk_];
        // Also steps over empty chunks, and clearing entered_ makes the next dictionary chunk
        // decode its own dictionary.
        if (pos_ == c.length) {
            ++chunk_;
            pos_ = 0;
            entered_ = false;
            continue;
        }
        if (!entered_) enter_chunk();
        const std::int64_t take = std::min(n, c.length - pos_);
        if (c.kind == ChunkKind::Dict) {
            const auto size = static_cast<std::uint64_t>(dict_cells_.size());
            const Cell none = time_ ? Cell{nullptr, kNaTWord, false} : Cell{nullptr, 0, true};
            for (std::int64_t k = 0; k < take; ++k) {
                const std::int64_t i = pos_ + k;
                const auto code = static_cast<std::int64_t>(load_word(c.data + i * c.stride, c.int_type));
                // Tested before the range, so a row marked missing may hold any code, even one
                // past the dictionary's end.
                if (code < 0 || is_missing(c, i)) {
                    out[k] = none;
                } else if (static_cast<std::uint64_t>(code) >= size) {
                    *bad_row = row_ + k;
                    return false;
                } else {
                    out[k] = dict_cells_[static_cast<std::size_t>(code)];
                }
            }
        } else {
            chunk_cells(c, pos_, take, time_, out, scratch_);
        }
        out += take;
        n -= take;
        pos_ += take;
        row_ += take;
    }
    return true;
}

RowCells::RowCells(const KeyColumn& column, bool time) : parts_(column.size()), time_(time) {
    starts_.reserve(column.size() + 1);
    std::int64_t row = 0;
    for (std::size_t k = 0; k < column.size(); ++k) {
        const KeyChunk& c = column[k];
        Part& part = parts_[k];  // in place: the cells point into its scratch
        part.chunk = &c;
        // Lengths 3, 0 and 2 give starts 0, 3, 3, 5. Row 3 then finds the last start not above it,
        // the third chunk, and the empty one is never chosen.
        starts_.push_back(row);
        row += c.length;
        if (c.kind != ChunkKind::Dict) continue;
        coded_ = true;
        const KeyChunk& d = *c.dictionary;
        part.dictionary.resize(static_cast<std::size_t>(d.length));
        part.scratch.reserve(scratch_need(d, d.length));
        chunk_cells(d, 0, d.length, time, part.dictionary.data(), part.scratch);
    }
    starts_.push_back(row);
}

bool RowCells::takes(const KeyColumn& column) noexcept {
    const auto short_text = [](const KeyChunk& c) {
        constexpr std::uint64_t kLimit = 0xffffffffU;  // kMissingLength
        switch (c.kind) {
            case ChunkKind::Offsets:
                // The span of all the chunk's text bounds each single key, which saves a walk over
                // the rows; an empty chunk's offsets are not read.
                return c.length == 0 || static_cast<std::uint64_t>(cell_detail::load_offset(c, c.length) -
                                                                   cell_detail::load_offset(c, 0)) < kLimit;
            case ChunkKind::FixedBytes:
            case ChunkKind::FixedUtf32: return c.itemsize < kLimit;
            default: return true;
        }
    };
    for (const KeyChunk& c : column) {
        // UTF-32 is refused for the rows but accepted as a dictionary, whose text the constructor
        // makes once.
        if (c.kind == ChunkKind::FixedUtf32 || !short_text(c)) return false;
        if (c.kind == ChunkKind::Dict && (c.dictionary == nullptr || !short_text(*c.dictionary))) return false;
    }
    return true;
}

bool RowCells::code_ok(std::int64_t row) const noexcept {
    std::int64_t i = 0;
    const Part& part = part_of(row, &i);
    const KeyChunk& c = *part.chunk;
    if (c.kind != ChunkKind::Dict) return true;
    const auto code = static_cast<std::int64_t>(load_word(c.data + i * c.stride, c.int_type));
    return code < 0 || is_missing(c, i) || static_cast<std::uint64_t>(code) < part.dictionary.size();
}

}  // namespace merovant::keyed
