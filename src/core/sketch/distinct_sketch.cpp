/*
 * Keeps a sorted set of distinct hashes and turns it into registers once it outgrows its limit.
 * Both add paths and merge first ask dense(), which is true when registers_ is not empty, so one
 * of the two vectors must be empty at all times.
 */
#include "core/sketch/distinct_sketch.hpp"

#include <algorithm>
#include <bit>
#include <iterator>
#include <utility>

#include "core/sketch/hll_estimate.hpp"

namespace merovant::sketch {

void DistinctSketch::add_dense(const std::uint64_t* hashes, std::size_t n) noexcept {
    const int p = precision_;
    const int cap = max_rank();
    std::uint8_t* reg = registers_.data();
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t h = hashes[i];
        // At precision 12 the top 12 bits pick one of 4096 registers and the shift drops them from
        // the rank. A remainder starting with bits 001 has rank 3; a zero remainder has rank 53.
        const std::size_t index = static_cast<std::size_t>(h >> (64 - p));
        const std::uint64_t rest = h << p;
        // rest == 0 has 64 leading zeros: the rank is capped at what the
        // 64 - p bits can show.
        const int rank = rest == 0 ? cap : std::min(std::countl_zero(rest) + 1, cap);
        if (reg[index] < rank) reg[index] = static_cast<std::uint8_t>(rank);
    }
}

void DistinctSketch::densify() {
    registers_.assign(registers_count(), 0);
    add_dense(exact_.data(), exact_.size());
    // Swapping with an empty vector frees the memory, which clear() would keep.
    std::vector<std::uint64_t>().swap(exact_);
}

void DistinctSketch::add(const std::uint64_t* hashes, std::size_t n) {
    if (n == 0) return;
    if (dense()) {
        add_dense(hashes, n);
        return;
    }
    std::vector<std::uint64_t> batch(hashes, hashes + n);
    std::sort(batch.begin(), batch.end());
    // set_union keeps repeats found within one input, so the batch must be free of them first.
    batch.erase(std::unique(batch.begin(), batch.end()), batch.end());
    std::vector<std::uint64_t> joined;
    joined.reserve(exact_.size() + batch.size());
    std::set_union(exact_.begin(), exact_.end(), batch.begin(), batch.end(), std::back_inserter(joined));
    exact_ = std::move(joined);
    // The switch depends on the set alone: exactly when it passes the limit.
    if (exact_.size() > exact_limit()) densify();
}

void DistinctSketch::add_one(std::uint64_t h) {
    if (dense()) {
        add_dense(&h, 1);
        return;
    }
    const auto at = std::lower_bound(exact_.begin(), exact_.end(), h);
    // A hash already held changes nothing; a new one goes in at its sorted place, which the next
    // binary search relies on.
    if (at != exact_.end() && *at == h) return;
    exact_.insert(at, h);
    if (exact_.size() > exact_limit()) densify();
}

void DistinctSketch::merge(const DistinctSketch& other) {
    if (!other.dense()) {
        add(other.exact_.data(), other.exact_.size());
        return;
    }
    // The loop below needs registers on both sides, and equal precision so that their counts
    // match.
    if (!dense()) densify();
    for (std::size_t i = 0; i < registers_.size(); ++i) registers_[i] = std::max(registers_[i], other.registers_[i]);
}

void DistinctSketch::reset() noexcept {
    std::vector<std::uint64_t>().swap(exact_);
    std::vector<std::uint8_t>().swap(registers_);
}

double DistinctSketch::estimate() const noexcept {
    if (!dense()) return static_cast<double>(exact_.size());
    return hll_estimate(registers_.data(), precision_);
}

void DistinctSketch::set_exact(std::vector<std::uint64_t> hashes) noexcept {
    exact_ = std::move(hashes);
    std::vector<std::uint8_t>().swap(registers_);
}

void DistinctSketch::set_registers(std::vector<std::uint8_t> registers) noexcept {
    registers_ = std::move(registers);
    std::vector<std::uint64_t>().swap(exact_);
}

}  // namespace merovant::sketch
