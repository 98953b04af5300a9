// Hashes of keys, keyed per process so that no input can choose keys that
// collide (hash flooding): a key is a vector of 64-bit words (an integer as
// it is, text by XXH3 under a secret of the process's, the missing key a
// word of the process's), and the words go through a vector multiply-add-
// shift over 128 bits with multipliers of the process's: the top 64 bits of
// add + sum of mul[c] * word[c] (mod 2^128). With add and the multipliers
// random that family is strongly universal for 64-bit outputs
// (Dietzfelbinger; Thorup's vector form): two distinct keys share any k bits
// of their hash with probability 2^-k, whatever they are, so the parts,
// positions and metadata bytes the tables take from those bits spread as for
// random keys. (The multipliers come from a random 64-bit seed's stream, so
// that any number of columns has its own.) Two
// multiplications per integer column, the cost of the finaliser it replaces.
// The hashes never leave the process: a table's order is that of first
// appearance and its state holds the keys only, so results and states are
// the same under every key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "core/exact/wide_multiply.hpp"
#include "core/keyed/cells.hpp"

namespace merovant::keyed {

using exact::U128;

// acc + mul * w (mod 2^128).
inline U128 multiply_add(U128 acc, U128 mul, std::uint64_t w) noexcept {
    const U128 p = exact::multiply_wide(mul.lo, w);
    const std::uint64_t lo = acc.lo + p.lo;
    return U128{lo, acc.hi + p.hi + mul.hi * w + (lo < p.lo ? 1 : 0)};
}

// XXH3 as published, the same in every process: for what must not depend on
// the process (never a table's hash, which an input could then flood).
inline std::uint64_t fixed_text_hash(const void* p, std::size_t n) noexcept { return XXH3_64bits(p, n); }

inline constexpr std::size_t kSecretBytes = XXH3_SECRET_DEFAULT_SIZE;

// The process's key. The XXH3 secret is random bytes of its own (a seed over
// the default secret would leave the pairs that collide for every seed).
struct HashKey {
    alignas(64) unsigned char secret[kSecretBytes];
    U128 add;
    std::uint64_t missing;      // the missing key's word
    std::uint64_t column_seed;  // the columns' multipliers (column_multiplier)
};

// Read by every table of the process; set once, at the module's start,
// before any table exists (a forked child keeps its parent's). Until then it
// holds the key of seed 0 (for the fuzzers, which set none).
extern HashKey process_hash_key;

// The key made from a 64-bit seed (MEROVANT_HASH_SEED: the same hashes in
// every run, for tests and debugging).
HashKey hash_key_from_seed(std::uint64_t seed) noexcept;
// The key from the operating system's randomness; false if it cannot be read.
bool random_hash_key(HashKey* key) noexcept;

// Column c's multiplier, from the key's column seed.
U128 column_multiplier(const HashKey& key, std::size_t c) noexcept;

// Text under the process's secret.
inline std::uint64_t keyed_text_hash(const char* p, std::uint64_t n) noexcept {
    return XXH3_64bits_withSecret(p, static_cast<std::size_t>(n), process_hash_key.secret, kSecretBytes);
}

// A cell as the word the hash multiplies.
inline std::uint64_t cell_word(const Cell& c, bool text) noexcept {
    if (c.missing) return process_hash_key.missing;
    return text ? keyed_text_hash(c.ptr, c.word) : c.word;
}

// A 64-bit word's hash under one multiplier: the top half of
// add + mul * word (mod 2^128).
inline std::uint64_t multiply_add_shift(U128 mul, U128 add, std::uint64_t word) noexcept {
    return multiply_add(add, mul, word).hi;
}

// A single integer column's hash, as a flat table's hasher: its bits are
// all good already, so the table adds no mixing of its own.
struct WordHash {
    using is_avalanching = void;
    U128 mul;
    U128 add;
    std::size_t operator()(std::uint64_t w) const noexcept { return multiply_add_shift(mul, add, w); }
};

// One table's hash of its keys: the process's key with a multiplier per
// key column.
class KeyHasher {
public:
    // text[c]: whether column c holds text.
    explicit KeyHasher(std::vector<std::uint8_t> text) : text_(std::move(text)), mul_(text_.size()) {
        add_ = process_hash_key.add;
        for (std::size_t c = 0; c < mul_.size(); ++c) mul_[c] = column_multiplier(process_hash_key, c);
    }

    // The hasher of a single integer column's keys.
    WordHash words() const noexcept { return WordHash{mul_[0], add_}; }
    std::uint64_t word(std::uint64_t w) const noexcept { return multiply_add_shift(mul_[0], add_, w); }

    // A key of any columns, cell(c) giving its cell of column c.
    template <typename CellOf>
    std::uint64_t key(CellOf&& cell) const noexcept {
        U128 acc = add_;
        for (std::size_t c = 0; c < mul_.size(); ++c)
            acc = multiply_add(acc, mul_[c], cell_word(cell(c), text_[c] != 0));
        return acc.hi;
    }

private:
    std::vector<std::uint8_t> text_;
    std::vector<U128> mul_;
    U128 add_;
};

// The table's hash tables come in kKeyParts parts, a key's part chosen by
// bits 32-39 of its hash: bits that the flat tables' own probing leaves
// alone (their positions come from the top bits, their metadata from the
// low byte), so the keys of one part still spread over its table. A part is
// a few hundredth of the keys, which a thread looks up in its cache, and
// parts take their new keys side by side.
inline constexpr int kKeyPartBits = 8;
inline constexpr std::size_t kKeyParts = std::size_t{1} << kKeyPartBits;

inline std::size_t key_part(std::uint64_t hash) noexcept { return (hash >> 32) & (kKeyParts - 1); }

}  // namespace merovant::keyed
