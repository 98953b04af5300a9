// The full 128-bit product of two 64-bit integers, on every compiler the
// wheels are built with (MSVC has no 128-bit integer type).
#pragma once

#include <cstdint>

#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#endif

namespace merovant::exact {

struct U128 {
    std::uint64_t lo;
    std::uint64_t hi;
};

inline U128 multiply_wide(std::uint64_t a, std::uint64_t b) noexcept {
#if defined(_MSC_VER) && !defined(__clang__)
    U128 r;
    r.lo = _umul128(a, b, &r.hi);
    return r;
#else
    __extension__ typedef unsigned __int128 Wide;  // a GCC/Clang extension, named as one
    const Wide p = static_cast<Wide>(a) * b;
    return U128{static_cast<std::uint64_t>(p), static_cast<std::uint64_t>(p >> 64)};
#endif
}

}  // namespace merovant::exact
