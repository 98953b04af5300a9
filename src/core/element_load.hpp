// Element loads: one element of any accepted dtype, read from raw memory and
// converted to double as NumPy's astype(float64) converts it. Header-only and
// free of Python, so that the loops inline the conversion.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "core/dtype.hpp"

namespace merovant {

// Tag types for the two dtypes with no C++ arithmetic type of their own.
struct Half {
    std::uint16_t bits;
};
struct Bool8 {
    std::uint8_t byte;
};

// binary16 to binary64 is exact: every half is a double. NaN payloads move
// to the top of the double's fraction, as a hardware conversion moves them.
inline double half_to_double(std::uint16_t h) noexcept {
    const std::uint64_t sign = static_cast<std::uint64_t>(h >> 15) << 63;
    const std::uint32_t exp = (h >> 10) & 0x1f;
    const std::uint32_t frac = h & 0x3ff;
    std::uint64_t bits;
    if (exp == 0x1f) {
        bits = sign | (std::uint64_t{0x7ff} << 52) | (static_cast<std::uint64_t>(frac) << 42);
    } else if (exp != 0) {
        bits = sign | (static_cast<std::uint64_t>(exp + (1023 - 15)) << 52) | (static_cast<std::uint64_t>(frac) << 42);
    } else {
        // Zero or subnormal: frac * 2^-24 exactly.
        const double mag = static_cast<double>(frac) * 0x1p-24;
        return sign ? -mag : mag;
    }
    double out;
    std::memcpy(&out, &bits, sizeof out);
    return out;
}

// Element type E read from p (any alignment) as a double.
template <typename E>
inline double load_as_double(const char* p) noexcept {
    E v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::is_same_v<E, Half>) {
        return half_to_double(v.bits);
    } else if constexpr (std::is_same_v<E, Bool8>) {
        // NumPy reads any nonzero byte as True.
        return v.byte != 0 ? 1.0 : 0.0;
    } else {
        // Integers round to nearest, as the C conversion does.
        return static_cast<double>(v);
    }
}

// Whether elements of E can be NaN at all.
template <typename E>
inline constexpr bool kMayBeNaN = std::is_same_v<E, Half> || std::is_floating_point_v<E>;

// Calls f.template operator()<E>() with the element type of d.
template <typename F>
decltype(auto) visit_dtype(Dtype d, F&& f) {
    switch (d) {
        case Dtype::Float16: return f.template operator()<Half>();
        case Dtype::Float32: return f.template operator()<float>();
        case Dtype::Float64: return f.template operator()<double>();
        case Dtype::Int8: return f.template operator()<std::int8_t>();
        case Dtype::Int16: return f.template operator()<std::int16_t>();
        case Dtype::Int32: return f.template operator()<std::int32_t>();
        case Dtype::Int64: return f.template operator()<std::int64_t>();
        case Dtype::UInt8: return f.template operator()<std::uint8_t>();
        case Dtype::UInt16: return f.template operator()<std::uint16_t>();
        case Dtype::UInt32: return f.template operator()<std::uint32_t>();
        case Dtype::UInt64: return f.template operator()<std::uint64_t>();
        case Dtype::Bool: break;
    }
    return f.template operator()<Bool8>();
}

// The same for the integer dtypes only: the caller has refused the others,
// which would not compile for f (they come to int64 here, never at run time).
template <typename F>
decltype(auto) visit_id_dtype(Dtype d, F&& f) {
    return visit_dtype(d, [&]<typename E>() -> decltype(auto) {
        if constexpr (std::is_integral_v<E>) {
            return f.template operator()<E>();
        } else {
            return f.template operator()<std::int64_t>();
        }
    });
}

}  // namespace merovant
