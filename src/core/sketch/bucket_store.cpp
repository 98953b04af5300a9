/*
 * Counts go into sorted entries with 32-bit counts until densify copies them into a window of
 * 64-bit counts; after that only reset leads back to entries. Whether dense_ is empty is the one
 * test for the form in use. On both paths used_ rises just when a bucket goes from zero to
 * nonzero.
 */
#include "core/sketch/bucket_store.hpp"

#include <algorithm>

namespace merovant::sketch {

void BucketStore::reset() noexcept {
    sparse_ = {};
    dense_ = {};
    offset_ = 0;
    used_ = 0;
}

// The dense window, grown to hold [lo, hi] (by half its size at least, so
// that a stream of blocks grows it a few times, not once a block).
void BucketStore::cover(std::uint32_t lo, std::uint32_t hi) {
    const std::uint64_t begin = offset_, end = offset_ + dense_.size();
    if (lo >= begin && hi < end) return;
    std::uint64_t new_begin = std::min<std::uint64_t>(lo, begin), new_end = std::max<std::uint64_t>(hi + 1, end);
    const std::uint64_t grow = (end - begin) / 2;
    // Slack is added only on the side that was passed: a window [100, 200) asked for 200 has grow
    // 50 and becomes [100, 250), asked for 90 it becomes [50, 200).
    if (lo < begin) new_begin = std::min(new_begin, begin > grow ? begin - grow : 0);
    if (hi >= end) new_end = std::max(new_end, std::min<std::uint64_t>(end + grow, std::uint64_t{1} << 32));
    // Allocated before any member changes, so a std::bad_alloc here leaves the store as it was.
    std::vector<std::uint64_t> counts(new_end - new_begin, 0);
    std::copy(dense_.begin(), dense_.end(), counts.begin() + static_cast<std::ptrdiff_t>(begin - new_begin));
    dense_ = std::move(counts);
    offset_ = static_cast<std::uint32_t>(new_begin);
}

// Leaves used_ alone: the entries keep their counts, and a new index in [lo, hi] starts at zero,
// for the caller to count.
void BucketStore::densify(std::uint32_t lo, std::uint32_t hi) {
    if (!sparse_.empty()) {
        lo = std::min(lo, sparse_.front().index);
        hi = std::max(hi, sparse_.back().index);
    }
    dense_.assign(std::size_t{hi} - lo + 1, 0);
    offset_ = lo;
    for (const Entry& e : sparse_) dense_[e.index - lo] = e.count;
    sparse_ = {};
}

void BucketStore::add(std::uint32_t index, std::uint64_t count) {
    // A zero entry would be counted in used_ and handed out by for_each, which filters zeros only
    // in the dense form.
    if (count == 0) return;
    if (dense_.empty()) {
        auto it = std::lower_bound(sparse_.begin(), sparse_.end(), index,
                                   [](const Entry& e, std::uint32_t i) { return e.index < i; });
        if (it != sparse_.end() && it->index == index) {
            if (count <= std::uint64_t{UINT32_MAX} - it->count) {
                it->count += static_cast<std::uint32_t>(count);
                return;
            }
        } else if (count <= UINT32_MAX) {
            sparse_.insert(it, Entry{index, static_cast<std::uint32_t>(count)});
            ++used_;
            if (!worth_densifying()) return;
            densify(index, index);
            return;
        }
        // Reached when a count does not fit an entry's 32 bits, such as 1 more on UINT32_MAX.
        densify(index, index);
    }
    cover(index, index);
    std::uint64_t& c = dense_[index - offset_];
    used_ += c == 0;
    c += count;
}

// Dense once the window would take at most twice the entries' bytes (the
// data fills its range), or once inserting into the entries costs more than
// a window would.
bool BucketStore::worth_densifying() const noexcept {
    if (used_ <= kSparseMost) return false;
    const std::size_t span = std::size_t{sparse_.back().index} - sparse_.front().index + 1;
    return span <= 2 * used_ || used_ > kSparseLimit;
}

void BucketStore::add(const std::uint32_t* indices, std::size_t n) {
    // Sparse: value by value, until the entries turn dense.
    std::size_t i = 0;
    for (; i < n && dense_.empty(); ++i) add(indices[i], 1);
    if (i == n) return;
    std::uint32_t lo = indices[i], hi = indices[i];
    for (std::size_t k = i + 1; k < n; ++k) {
        lo = std::min(lo, indices[k]);
        hi = std::max(hi, indices[k]);
    }
    cover(lo, hi);
    // Read after cover, which may replace the buffer; nothing below reallocates it.
    std::uint64_t* counts = dense_.data();
    const std::uint32_t offset = offset_;
    std::size_t fresh = 0;
    // The old count is compared, so a bucket repeated within the block is fresh once.
    for (; i < n; ++i) fresh += counts[indices[i] - offset]++ == 0;
    used_ += fresh;
}

void BucketStore::merge(const BucketStore& other) {
    if (other.empty()) return;
    if (!other.dense_.empty() && !dense_.empty()) {
        cover(other.offset_, static_cast<std::uint32_t>(other.offset_ + other.dense_.size() - 1));
        for (std::size_t i = 0; i < other.dense_.size(); ++i) {
            std::uint64_t& c = dense_[other.offset_ + i - offset_];
            // Zeros inside the other window must not count as used buckets.
            used_ += c == 0 && other.dense_[i] != 0;
            c += other.dense_[i];
        }
        return;
    }
    // With at least one side sparse, buckets go in singly, and this store may turn dense partway.
    other.for_each([&](std::uint32_t index, std::uint64_t count) {
        add(index, count);
        return true;
    });
}

}  // namespace merovant::sketch
