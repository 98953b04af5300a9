// Advice that a large block be backed by huge pages: fewer page faults when
// it is first written and fewer TLB misses when it is read at random. Only
// advice: where it is unknown or refused nothing changes.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__has_include)
#if __has_include(<sys/mman.h>)
#include <sys/mman.h>
#endif
#endif

namespace merovant {

enum class PageAdvice { Huge, Small };

// Advises the whole 2 MiB pages inside [block, block + bytes); call it before
// the block is first touched.
inline void advise_pages(void* block, std::size_t bytes, PageAdvice advice) noexcept {
#if defined(MADV_HUGEPAGE) && defined(MADV_NOHUGEPAGE)
    constexpr std::uintptr_t kHuge = std::uintptr_t{1} << 21;
    if (bytes < 2 * kHuge) return;
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t first = (start + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t last = (start + bytes) & ~(kHuge - 1);
    const int how = advice == PageAdvice::Huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE;
    if (last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, how);
#else
    (void)block;
    (void)bytes;
    (void)advice;
#endif
}

inline void advise_huge_pages(void* block, std::size_t bytes) noexcept { advise_pages(block, bytes, PageAdvice::Huge); }

// The opposite, for a block that is written once and then read in order:
// there huge pages save little, and getting them can hold up the first write
// for a long time while the kernel compacts memory.
inline void advise_small_pages(void* block, std::size_t bytes) noexcept {
    advise_pages(block, bytes, PageAdvice::Small);
}

}  // namespace merovant
