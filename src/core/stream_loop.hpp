// The single-stream buffer loop: Welford's update over a strided run of
// doubles, with the same record bits as agg_add value by value.
//
// Free of Python, so any extension module can link it (meson builds it as a
// static library) and call it with the interpreter lock released.
#pragma once

#include <cstddef>

#include "core/accumulator.hpp"

namespace merovant {

// Takes the n doubles at base, base + stride, ... into rec. On CPUs with FMA
// (x86-64-v3 at run time, arm64 always) the quotient of the mean's update
// comes from the exact forms of exact_quotient.hpp; elsewhere it is the plain
// loop. Either way the bits are those of agg_add in order.
void feed_doubles(Agg& rec, const char* base, std::ptrdiff_t stride, std::ptrdiff_t n) noexcept;

// The plain loop, one agg_add per value: the reference the fast loop is
// verified and benchmarked against.
void feed_doubles_plain(Agg& rec, const char* base, std::ptrdiff_t stride, std::ptrdiff_t n) noexcept;

// Whether feed_doubles takes the fast loop on this CPU.
bool feed_doubles_is_fast() noexcept;

// The fast loop comes in variants of the same bits that differ only in speed
// (which unit takes one subtraction); feed_doubles takes the one
// chosen once for this CPU's family. The verifier runs each: variant k where
// the fast loop runs, the plain loop elsewhere.
inline constexpr int kFastLoopVariants = 2;
void feed_doubles_variant(Agg& rec, const char* base, std::ptrdiff_t stride, std::ptrdiff_t n, int variant) noexcept;

}  // namespace merovant
