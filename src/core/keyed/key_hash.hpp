// Hashes of key cells. Integers go through a 64-bit finaliser, text through
// XXH3 (inlined: the library's header holds the whole implementation). The
// hashes never leave the process: a table's order is that of first
// appearance, whatever they are.
#pragma once

#include <cstdint>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "core/keyed/cells.hpp"

namespace merovant::keyed {

// MurmurHash3's finaliser: every input bit reaches every output bit.
inline std::uint64_t mix64(std::uint64_t x) noexcept {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
}

inline constexpr std::uint64_t kMissingHash = 0x9ae16a3b2f90404fULL;

inline std::uint64_t cell_hash(const Cell& c, bool text) noexcept {
    if (c.missing) return kMissingHash;
    return text ? XXH3_64bits(c.ptr, static_cast<std::size_t>(c.word)) : mix64(c.word);
}

// The hash of a composite key, column after column.
inline std::uint64_t combine_hash(std::uint64_t h, std::uint64_t next) noexcept {
    return mix64(h * 0x9e3779b97f4a7c15ULL + next);
}

}  // namespace merovant::keyed
