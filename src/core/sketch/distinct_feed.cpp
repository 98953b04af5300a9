/*
 * Turns columns of numbers or key cells into 64-bit hashes and hands them to a DistinctSketch a
 * block at a time, from a buffer on the stack. Missing values are either dropped before the block
 * is filled or hashed like the rest, as skip_missing says. The column helpers walk the chunks with
 * a running start, which turns a place within a chunk into a row of the whole column.
 */
#include "core/sketch/distinct_feed.hpp"

#include <algorithm>
#include <type_traits>
#include <vector>

#include "core/keyed/cells.hpp"

namespace merovant::sketch {
namespace {

// Hashes per block: 8 KiB on the stack, a cheap sort in the exact mode.
constexpr std::ptrdiff_t kBlock = 1024;

template <typename E>
void add_typed(DistinctSketch& s, const char* base, std::ptrdiff_t stride, std::ptrdiff_t n, bool skip_missing) {
    std::uint64_t block[kBlock];
    std::ptrdiff_t i = 0;
    while (i < n) {
        const std::ptrdiff_t end = std::min(n, i + kBlock);
        std::size_t k = 0;
        for (; i < end; ++i) {
            const char* p = base + i * stride;
            if constexpr (kMayBeNaN<E>) {
                // Only NaN differs from itself, so this drops NaN; k then falls behind i, and the
                // block is added with fewer hashes than rows read.
                if (skip_missing && load_as_double<E>(p) != load_as_double<E>(p)) continue;
            }
            block[k++] = hash_element<E>(p);
        }
        s.add(block, k);
    }
}

}  // namespace

void add_numbers(DistinctSketch& s, Dtype d, const char* base, std::ptrdiff_t stride, std::ptrdiff_t n,
                 bool skip_missing) {
    visit_dtype(d, [&]<typename E>() { add_typed<E>(s, base, stride, n, skip_missing); });
}

// Gives the row in the whole column, or -1: with a first chunk of 5 rows and a dictionary of 3,
// code 3 at place 2 of the second chunk gives 7.
std::int64_t first_bad_code(const keyed::KeyColumn& column) noexcept {
    std::int64_t start = 0;
    for (const keyed::KeyChunk& c : column) {
        if (c.kind == keyed::ChunkKind::Dict) {
            // Without a dictionary the size is 0, so any code that is not absent is bad.
            const std::int64_t size = c.dictionary != nullptr ? c.dictionary->length : 0;
            for (std::int64_t i = 0; i < c.length; ++i) {
                const auto code = static_cast<std::int64_t>(keyed::load_word(c.data + i * c.stride, c.int_type));
                const bool absent = code < 0 || (c.missing != nullptr && c.missing[i * c.missing_stride] != 0);
                if (!absent && code >= size) return start + i;
            }
        }
        start += c.length;
    }
    return -1;
}

// The pieces point into the column's own buffers, which must outlive them. For chunks of 4 and 6
// rows, [3, 6) gives the last row of the first and the first two of the second; chunks outside the
// range leave no piece.
keyed::KeyColumn slice_column(const keyed::KeyColumn& column, std::int64_t lo, std::int64_t hi) {
    keyed::KeyColumn out;
    std::int64_t start = 0;
    for (const keyed::KeyChunk& c : column) {
        const std::int64_t from = std::max(lo, start), to = std::min(hi, start + c.length);
        if (from < to) {
            keyed::KeyChunk piece = c;
            const std::int64_t skip = from - start;
            piece.length = to - from;
            if (c.kind == keyed::ChunkKind::Offsets) {
                // Only the offsets move here; data stays put.
                piece.offsets = c.offsets + skip * c.offset_width;
            } else {
                piece.data = c.data + skip * c.stride;
            }
            if (c.missing != nullptr) piece.missing = c.missing + skip * c.missing_stride;
            out.push_back(piece);
        }
        start += c.length;
    }
    return out;
}

// Returns -1, or the bad row the reader reports. Blocks before the failing one are already in the
// sketch by then, while the failing block adds nothing.
std::int64_t add_cells(DistinctSketch& s, const keyed::KeyColumn& column, CellDomain domain, std::uint64_t unit_ns,
                       bool skip_missing) {
    const bool time = is_time(domain);
    std::int64_t rows = 0;
    for (const keyed::KeyChunk& c : column) rows += c.length;
    keyed::CellReader reader(column, time);
    keyed::Cell cells[kBlock];
    std::uint64_t block[kBlock];
    const std::uint64_t missing = hash_missing();
    for (std::int64_t done = 0; done < rows;) {
        const std::int64_t n = std::min<std::int64_t>(kBlock, rows - done);
        std::int64_t bad_row = -1;
        if (!reader.next(n, cells, &bad_row)) return bad_row;
        std::size_t k = 0;
        for (std::int64_t i = 0; i < n; ++i) {
            std::uint64_t h = 0;
            if (hash_cell(cells[i], domain, unit_ns, &h)) {
                block[k++] = h;
            } else if (!skip_missing) {
                // All missing cells share one hash, so together they count as one distinct value.
                block[k++] = missing;
            }
        }
        s.add(block, k);
        done += n;
    }
    return -1;
}

}  // namespace merovant::sketch
