// The cache line, and memory that starts on one: what threads that must not
// write the same line lay their data out by.
#pragma once

#include <cstddef>
#include <new>

namespace merovant {

// 64 bytes on every x86-64 and arm64 machine the wheels are built for (Apple's
// cores fetch 128, in pairs of 64-byte lines). Not
// std::hardware_destructive_interference_size: its value may change with the
// compiler's flags, and so would the layout.
inline constexpr std::size_t kCacheLine = 64;

// `bytes` starting at a line, or nullptr; the standard's aligned new, which
// all three platforms have (std::aligned_alloc is missing on Windows).
inline void* allocate_lines(std::size_t bytes) noexcept {
    return ::operator new(bytes, std::align_val_t{kCacheLine}, std::nothrow);
}

inline void free_lines(void* p) noexcept {
    if (p != nullptr) ::operator delete(p, std::align_val_t{kCacheLine});
}

}  // namespace merovant
