// The byte order of stored states: integers and doubles little-endian
// whatever the host, and a record as its six fields in the order of Agg
// (docs/state-format.md). Shared by every kind of state.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "core/accumulator.hpp"

namespace merovant::stored {

template <typename U>
constexpr void put_le(unsigned char* p, U v) noexcept {
    for (std::size_t i = 0; i < sizeof(U); ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

template <typename U>
constexpr U get_le(const unsigned char* p) noexcept {
    U v = 0;
    for (std::size_t i = 0; i < sizeof(U); ++i) v = static_cast<U>(v | static_cast<U>(p[i]) << (8 * i));
    return v;
}

constexpr void put_double(unsigned char* p, double x) noexcept { put_le(p, std::bit_cast<std::uint64_t>(x)); }
constexpr double get_double(const unsigned char* p) noexcept { return std::bit_cast<double>(get_le<std::uint64_t>(p)); }

// Count, total, mean, m2, minimum, maximum: 48 bytes.
constexpr void put_record(unsigned char* p, const Agg& a) noexcept {
    put_le(p, static_cast<std::uint64_t>(a.count));
    put_double(p + 8, a.total);
    put_double(p + 16, a.mean);
    put_double(p + 24, a.m2);
    put_double(p + 32, a.minimum);
    put_double(p + 40, a.maximum);
}

constexpr Agg get_record(const unsigned char* p) noexcept {
    return Agg{static_cast<std::int64_t>(get_le<std::uint64_t>(p)),
               get_double(p + 8),
               get_double(p + 16),
               get_double(p + 24),
               get_double(p + 32),
               get_double(p + 40)};
}

// A checksum as messages show it: 0x and eight hex digits.
inline std::string hex32(std::uint32_t v) {
    char text[11];
    std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(v));
    return text;
}

}  // namespace merovant::stored
