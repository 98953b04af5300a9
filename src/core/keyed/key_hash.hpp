// Hashes of key cells. Integers go through a 64-bit finaliser, text through
// XXH3 (inlined: the library's header holds the whole implementation). The
// hashes never leave the process: a table's order is that of first
// appearance, whatever they are.
#pragma once

#include <cstddef>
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

// The table's hash tables come in kKeyParts parts, a key's part chosen by
// bits 32-39 of its hash (for an integer key, of mix64 of it): bits that the
// flat tables' own probing leaves alone (their positions come from the top
// bits, their metadata from the low byte), so the keys of one part still
// spread over its table. A part is a few hundredth of the keys, which a
// thread looks up in its cache, and parts take their new keys side by side.
inline constexpr int kKeyPartBits = 8;
inline constexpr std::size_t kKeyParts = std::size_t{1} << kKeyPartBits;

inline std::size_t key_part(std::uint64_t hash) noexcept { return (hash >> 32) & (kKeyParts - 1); }

}  // namespace merovant::keyed
