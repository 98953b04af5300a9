// The type codes of buffer format strings: kind, sizes, alignment and how the
// messages describe an item of each.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/format/format_offset.hpp"

namespace merovant::format {

enum class Group : char { Char, Signed, Unsigned, Real, Complex, Object };

struct CodeInfo {
    char code;
    Group group;
    std::size_t native;    // size in "@" and "^" modes
    std::size_t standard;  // size in "=" mode; 0: none defined
    std::size_t align;     // natural alignment, used in "@" mode
    const char* desc;
};

// The sizes of 64-bit targets; those that differ between them come from the
// compiler: a C long is 8 bytes on Linux and macOS but 4 on Windows (where
// NumPy's int32 arrays export "l"), and a long double is 16 bytes on x86-64
// and arm64 Linux but 8 on Windows and arm64 macOS.
inline constexpr CodeInfo kCodes[] = {
    {'?', Group::Unsigned, 1, 1, 1, "'bool'"},
    {'c', Group::Char, 1, 1, 1, "'char'"},
    {'b', Group::Signed, 1, 1, 1, "'signed char'"},
    {'B', Group::Unsigned, 1, 1, 1, "'unsigned char'"},
    {'h', Group::Signed, 2, 2, 2, "'short'"},
    {'H', Group::Unsigned, 2, 2, 2, "'unsigned short'"},
    {'i', Group::Signed, 4, 4, 4, "'int'"},
    {'I', Group::Unsigned, 4, 4, 4, "'unsigned int'"},
    {'l', Group::Signed, sizeof(long), 4, alignof(long), "'long'"},
    {'L', Group::Unsigned, sizeof(long), 4, alignof(long), "'unsigned long'"},
    {'q', Group::Signed, 8, 8, 8, "'long long'"},
    {'Q', Group::Unsigned, 8, 8, 8, "'unsigned long long'"},
    {'f', Group::Real, 4, 4, 4, "'float'"},
    {'d', Group::Real, 8, 8, 8, "'double'"},
    {'g', Group::Real, sizeof(long double), 0, alignof(long double), "'long double'"},
    {'s', Group::Signed, 1, 1, 1, "a string"},
    {'p', Group::Signed, 1, 1, 1, "a string"},
    {'O', Group::Object, 8, 8, 8, "Python object"},
};

// The codes that may follow "Z".
inline constexpr CodeInfo kComplexCodes[] = {
    {'f', Group::Complex, 8, 8, 4, "'complex float'"},
    {'d', Group::Complex, 16, 16, 8, "'complex double'"},
    {'g', Group::Complex, 2 * sizeof(long double), 0, alignof(long double), "'complex long double'"},
};

static_assert(alignof(long double) <= kMaxAlign && alignof(long) <= kMaxAlign);

namespace detail {

template <std::size_t N>
constexpr std::array<std::int8_t, 256> code_index(const CodeInfo (&codes)[N]) {
    std::array<std::int8_t, 256> index{};
    index.fill(-1);
    for (std::size_t i = 0; i < N; ++i) index[static_cast<unsigned char>(codes[i].code)] = static_cast<std::int8_t>(i);
    return index;
}

inline constexpr auto kCodeIndex = code_index(kCodes);
inline constexpr auto kComplexIndex = code_index(kComplexCodes);

}  // namespace detail

// The code `c` stands for, in its complex form after "Z" when `complex`;
// nullptr when it is not a type code.
constexpr const CodeInfo* find_code(char c, bool complex) noexcept {
    const std::int8_t i = (complex ? detail::kComplexIndex : detail::kCodeIndex)[static_cast<unsigned char>(c)];
    if (i < 0) return nullptr;
    return complex ? &kComplexCodes[i] : &kCodes[i];
}

}  // namespace merovant::format
