#include "core/keyed/key_sort.hpp"

#include <algorithm>
#include <cstring>

#include "core/keyed/key_table.hpp"

namespace merovant::keyed {

int compare_keys(const KeyColumnStore& s, std::int64_t i, std::int64_t j) noexcept {
    const bool mi = s.missing[static_cast<std::size_t>(i)] != 0;
    const bool mj = s.missing[static_cast<std::size_t>(j)] != 0;
    if (mi || mj) return mi == mj ? 0 : (mi ? 1 : -1);
    if (s.text()) {
        const Cell a = s.cell(i);
        const Cell b = s.cell(j);
        const std::size_t common = static_cast<std::size_t>(std::min(a.word, b.word));
        const int r = common == 0 ? 0 : std::memcmp(a.ptr, b.ptr, common);
        if (r != 0) return r < 0 ? -1 : 1;
        return a.word == b.word ? 0 : (a.word < b.word ? -1 : 1);
    }
    const std::uint64_t a = s.words[static_cast<std::size_t>(i)];
    const std::uint64_t b = s.words[static_cast<std::size_t>(j)];
    if (a == b) return 0;
    switch (s.order) {
        case KeyOrder::Unsigned: return a < b ? -1 : 1;
        case KeyOrder::Time:
            if (a == kNaTWord || b == kNaTWord) return a == kNaTWord ? 1 : -1;
            [[fallthrough]];
        default: return static_cast<std::int64_t>(a) < static_cast<std::int64_t>(b) ? -1 : 1;
    }
}

namespace {

constexpr std::uint64_t kLast = ~std::uint64_t{0};
constexpr std::uint64_t kSign = std::uint64_t{1} << 63;

// A key with the first column's leading bits beside it, in an order that
// agrees with the keys' wherever two prefixes differ (text: the first eight
// bytes, big-endian, zero-padded; numbers: the word made to sort unsigned;
// missing last), so that most comparisons touch neither the arena nor the
// other columns.
struct Entry {
    std::uint64_t prefix;
    std::int64_t index;
};

std::uint64_t prefix_of(const KeyColumnStore& s, std::int64_t i) noexcept {
    const auto k = static_cast<std::size_t>(i);
    if (s.missing[k] != 0) return kLast;
    if (s.text()) {
        const Cell c = s.cell(i);
        unsigned char head[8] = {};
        // An empty key may point nowhere (an arena of empty keys holds no bytes).
        if (c.word > 0) std::memcpy(head, c.ptr, static_cast<std::size_t>(std::min<std::uint64_t>(c.word, 8)));
        std::uint64_t p = 0;
        for (unsigned char b : head) p = p << 8 | b;
        return p;
    }
    const std::uint64_t w = s.words[k];
    switch (s.order) {
        case KeyOrder::Unsigned: return w;
        case KeyOrder::Time: return w == kNaTWord ? kLast : w ^ kSign;
        default: return w ^ kSign;
    }
}

struct EntryLess {
    const std::vector<KeyColumnStore>* stores;
    bool operator()(const Entry& a, const Entry& b) const noexcept {
        if (a.prefix != b.prefix) return a.prefix < b.prefix;
        for (const KeyColumnStore& s : *stores) {
            const int r = compare_keys(s, a.index, b.index);
            if (r != 0) return r < 0;
        }
        return false;
    }
};

// Below this many keys a piece is not worth a thread.
constexpr std::int64_t kSortMinPiece = std::int64_t{1} << 14;

template <typename Fn>
void on_pool(RunTasks run, int tasks, int threads, Fn& fn) noexcept {
    if (tasks == 1) {
        fn(0);
        return;
    }
    run(tasks, std::min(tasks, threads), [](void* ctx, int t, int) noexcept { (*static_cast<Fn*>(ctx))(t); }, &fn);
}

}  // namespace

std::vector<std::int64_t> sort_keys(const std::vector<KeyColumnStore>& stores, std::int64_t n, RunTasks run,
                                    int threads) {
    std::vector<std::int64_t> order(static_cast<std::size_t>(n));
    if (n == 0) return order;
    if (stores.empty()) {
        for (std::int64_t i = 0; i < n; ++i) order[static_cast<std::size_t>(i)] = i;
        return order;
    }
    const int pieces = static_cast<int>(std::clamp<std::int64_t>(n / kSortMinPiece, 1, std::max(threads, 1)));
    const auto cut = [&](int p) { return n / pieces * p + std::min<std::int64_t>(p, n % pieces); };
    std::vector<Entry> entries(static_cast<std::size_t>(n));
    std::vector<Entry> merged(pieces > 1 ? static_cast<std::size_t>(n) : 0);
    const EntryLess less{&stores};
    // Each piece's entries made and sorted on its thread, then pairs of
    // sorted runs merged, level after level.
    auto sort_piece = [&](int p) noexcept {
        const KeyColumnStore& first = stores[0];
        for (std::int64_t i = cut(p); i < cut(p + 1); ++i)
            entries[static_cast<std::size_t>(i)] = {prefix_of(first, i), i};
        std::sort(entries.begin() + cut(p), entries.begin() + cut(p + 1), less);
    };
    on_pool(run, pieces, threads, sort_piece);
    for (int width = 1; width < pieces; width *= 2) {
        const int pairs = (pieces + 2 * width - 1) / (2 * width);
        auto merge_pair = [&](int t) noexcept {
            const int a = 2 * width * t;
            const std::int64_t lo = cut(a);
            const std::int64_t mid = cut(std::min(a + width, pieces));
            const std::int64_t hi = cut(std::min(a + 2 * width, pieces));
            std::merge(entries.begin() + lo, entries.begin() + mid, entries.begin() + mid, entries.begin() + hi,
                       merged.begin() + lo, less);
        };
        on_pool(run, pairs, threads, merge_pair);
        entries.swap(merged);
    }
    for (std::int64_t i = 0; i < n; ++i)
        order[static_cast<std::size_t>(i)] = entries[static_cast<std::size_t>(i)].index;
    return order;
}

}  // namespace merovant::keyed
