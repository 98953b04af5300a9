// Advice that a large block be backed by huge pages: fewer page faults when
// it is first written and fewer TLB misses when it is read at random. Only
// advice: where it is unknown or refused nothing changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#if defined(__has_include)
#if __has_include(<sys/mman.h>)
#include <sys/mman.h>
#endif
#endif

namespace merovant {

// Default: whatever the system does without advice.
enum class PageAdvice { Huge, Small, Default };

// Advises the whole 2 MiB pages inside [block, block + bytes); call it before
// the block is first touched.
inline void advise_pages(void* block, std::size_t bytes, PageAdvice advice) noexcept {
#if defined(MADV_HUGEPAGE) && defined(MADV_NOHUGEPAGE)
    if (advice == PageAdvice::Default) return;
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

// Whether the kernel has free blocks of 2 MiB or more for twice `bytes`
// (/proc/buddyinfo, Linux; false where it cannot tell). Huge pages then come
// from those blocks at the first touch; where memory is fragmented instead,
// a fault in a block advised huge waits while the kernel compacts memory
// (0.3 s for 48 MB after another library's large group-by on the machine of
// docs/benchmark.md), which small pages never do. What it cannot see: on a
// virtual machine whose kernel reports free 2 MiB blocks to the host
// (page_reporting), a huge page taken from a block the host has let go is
// backed again at its first touch. There, 4 s after the last large call,
// 10^7 groups end to end took 91 to 219 ms with huge pages and 55 to 72 ms
// with small ones; in benchmarks/run.py's end-to-end rows (where the last
// large call is a peer's), 0.17 to 0.75 x polars over five runs with huge
// pages and 0.74 to 0.75 x over three with small ones.
inline bool huge_blocks_free(std::size_t bytes) noexcept {
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen("/proc/buddyinfo", "r"), std::fclose);
    if (!file) return false;
    // "Node 0, zone   Normal  c0 c1 ... c10": free blocks of 4 KiB << order
    // (pages of 4 KiB; with larger ones the count only errs in the advice).
    constexpr int kHugeOrder = 9;
    std::uint64_t free_huge = 0;
    char zone[32];
    int node = 0;
    while (std::fscanf(file.get(), " Node %d, zone %31s", &node, zone) == 2) {
        unsigned long long count = 0;
        for (int order = 0; std::fscanf(file.get(), "%llu", &count) == 1; ++order) {
            if (order >= kHugeOrder) free_huge += static_cast<std::uint64_t>(count) << (order - kHugeOrder);
        }
    }
    constexpr std::uint64_t kHugeBytes = std::uint64_t{1} << 21;
    return free_huge >= 2 * (static_cast<std::uint64_t>(bytes) / kHugeBytes + 1);
}

// The advice for blocks of `bytes` in all that are about to be written
// whole: huge pages where they are free (a page fault per 2 MiB instead of
// per 4 KiB: on the machine of docs/benchmark.md the first touch of 48 MB
// took 1.6 ms instead of 21 ms), else `otherwise`. Reading the kernel's
// counts costs about 10 us, so callers with several blocks ask once.
inline PageAdvice pages_for(std::size_t bytes, PageAdvice otherwise) noexcept {
    return huge_blocks_free(bytes) ? PageAdvice::Huge : otherwise;
}

// Below this a block is left alone (nor does NumPy advise it).
inline constexpr std::size_t kAdviseMinBytes = std::size_t{4} << 20;

// pages_for for one block, and the advice given.
inline void advise_pages_if_free(void* block, std::size_t bytes, PageAdvice otherwise) noexcept {
    if (bytes >= kAdviseMinBytes) advise_pages(block, bytes, pages_for(bytes, otherwise));
}

}  // namespace merovant
