// What the three platforms' compilers spell differently (GCC and Clang on
// Linux and macOS, MSVC on Windows).
#pragma once

#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#elif defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

// A function inlined into its callers even where the optimiser would not.
#if defined(_MSC_VER) && !defined(__clang__)
#define MEROVANT_ALWAYS_INLINE __forceinline
#else
#define MEROVANT_ALWAYS_INLINE [[gnu::always_inline]] inline
#endif

// A rarely taken path kept out of its callers' code.
#if defined(_MSC_VER) && !defined(__clang__)
#define MEROVANT_COLD __declspec(noinline)
#else
#define MEROVANT_COLD [[gnu::noinline, gnu::cold]]
#endif

namespace merovant {

// A pause inside a spin loop: lets the other hardware thread of the core run.
inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64) || defined(_M_IX86)
    _mm_pause();
#endif
}

}  // namespace merovant
