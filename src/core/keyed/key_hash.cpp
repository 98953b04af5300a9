/*
 * Builds hash keys by drawing 64-bit words from either a seeded stream or the system's random
 * device, both through fill_key, and derives each column's multiplier from the finished key.
 */
#include "core/keyed/key_hash.hpp"

#include <random>

namespace merovant::keyed {

namespace {

constexpr std::uint64_t kGamma = 0x9e3779b97f4a7c15ULL;

// SplitMix64's output function: the i-th word of a seed's stream is
// mix(seed + (i + 1) * gamma).
std::uint64_t splitmix(std::uint64_t z) noexcept {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

template <typename Next>
HashKey fill_key(Next&& next) {
    HashKey key{};
    for (std::size_t i = 0; i < kSecretBytes; i += 8) {
        std::uint64_t w = next();
        // Low byte first by shifts, so a seed gives the same secret whatever the machine's byte
        // order.
        for (std::size_t b = 0; b < 8; ++b) key.secret[i + b] = static_cast<unsigned char>(w >> (8 * b));
    }
    key.add.hi = next();
    key.add.lo = next();
    key.missing = next();
    key.column_seed = next();
    return key;
}

}  // namespace

HashKey hash_key_from_seed(std::uint64_t seed) noexcept {
    std::uint64_t state = seed;
    return fill_key([&state] { return splitmix(state += kGamma); });
}

bool random_hash_key(HashKey* key) noexcept {
    try {
        std::random_device device;
        *key = fill_key([&device] {
            const std::uint64_t hi = device();
            return (hi << 32) | device();
        });
        return true;
    } catch (...) {
        // Opening the device or any draw may throw; the key is assigned only once complete, so it
        // is then unchanged.
        return false;
    }
}

U128 column_multiplier(const HashKey& key, std::size_t c) noexcept {
    const std::uint64_t i = 2 * static_cast<std::uint64_t>(c);
    // Column 0 takes stream words 1 and 2, column 1 words 3 and 4, so no two columns share one.
    return U128{splitmix(key.column_seed + (i + 2) * kGamma), splitmix(key.column_seed + (i + 1) * kGamma)};
}

HashKey process_hash_key = hash_key_from_seed(0);

}  // namespace merovant::keyed
