// The offset algebra of the format check: where the next item of a format
// string starts, after pad bytes, alignments and repeated struct bodies.
// Pure constexpr arithmetic, no allocation, so that it is tested directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

namespace merovant::format {

// Offsets saturate here: far beyond any real buffer, a multiple of every
// alignment so that rounding up never leaves it, and printable as %td.
inline constexpr std::size_t kMaxAlign = 16;
inline constexpr std::size_t kMaxOffset =
    static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()) & ~(kMaxAlign - 1);

constexpr std::size_t sat_add(std::size_t a, std::size_t b) noexcept {
    return (a >= kMaxOffset || b >= kMaxOffset - a) ? kMaxOffset : a + b;
}

// `align` is a power of two no larger than kMaxAlign.
constexpr std::size_t align_up(std::size_t offset, std::size_t align) noexcept {
    const std::size_t rem = offset % align;
    return rem ? sat_add(offset, align - rem) : offset;
}

// A movement of the offset made of pad bytes and alignments, in any number
// and order:
//     o  ->  align_up(o + pre, align) + add        (saturating)
// with `align` a power of two up to kMaxAlign and pre < align. A pad adds to
// `add`; an alignment no larger than `align` rounds `add` up to it, since the
// rounded value is already a multiple; a larger one folds everything so far
// into a new `pre`. So a struct body of any length is three numbers, and N
// passes over it take O(log N) compositions.
struct Shift {
    std::size_t add = 0;
    std::uint8_t pre = 0;
    std::uint8_t align = 1;

    static constexpr Shift pad(std::size_t n) noexcept { return {n < kMaxOffset ? n : kMaxOffset, 0, 1}; }
    static constexpr Shift align_to(std::size_t a) noexcept { return {0, 0, static_cast<std::uint8_t>(a)}; }

    constexpr std::size_t apply(std::size_t offset) const noexcept {
        return sat_add(align_up(sat_add(offset, pre), align), add);
    }

    // This movement followed by `next`.
    constexpr Shift then(const Shift& next) const noexcept {
        // What lies between the two roundings.
        const std::size_t gap = sat_add(add, next.pre);
        if (next.align <= align) return {sat_add(align_up(gap, next.align), next.add), pre, align};
        // Rounding up to `align` and then to the larger next.align is one
        // rounding to next.align once the gap is a multiple of `align`.
        const std::size_t lead = sat_add(pre, align_up(gap, align));
        const std::size_t rem = lead % next.align;
        return {sat_add(lead - rem, next.add), static_cast<std::uint8_t>(rem), next.align};
    }

    // This movement n times over.
    constexpr Shift power(std::size_t n) const noexcept {
        Shift result;
        Shift base = *this;
        while (n) {
            if (n & 1) result = result.then(base);
            n >>= 1;
            if (n) base = base.then(base);
        }
        return result;
    }

    friend constexpr bool operator==(const Shift&, const Shift&) = default;
};

}  // namespace merovant::format
