// The distinct-count sketch: the exact set of the values' hashes while it is
// small, HyperLogLog registers once it is not. Its state is a function of
// the set of hashes it took, and of nothing else:
//
//   the set has at most exact_limit() hashes: that set, sorted
//   it has more:                              the registers of that set
//
// So any order, any split into batches, any merge tree and any number of
// threads give the same state. A register is the largest rank (leading zeros
// after the index bits, plus one) of the hashes whose top `precision` bits
// select it; registers merge by max, and a set merges into registers hash by
// hash, which is what the values themselves would have done.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace merovant::sketch {

inline constexpr int kMinPrecision = 4;
inline constexpr int kMaxPrecision = 18;
inline constexpr int kDefaultPrecision = 12;

class DistinctSketch {
public:
    explicit DistinctSketch(int precision = kDefaultPrecision) : precision_(precision) {}

    int precision() const noexcept { return precision_; }
    std::size_t registers_count() const noexcept { return std::size_t{1} << precision_; }
    // The largest exact set: an eighth of the registers, so that the exact
    // mode never takes more memory than the registers do.
    std::size_t exact_limit() const noexcept { return registers_count() / 8; }
    // The largest register value: 64 - precision bits can hold that many
    // leading zeros, plus one.
    int max_rank() const noexcept { return 64 - precision_ + 1; }

    bool dense() const noexcept { return !registers_.empty(); }
    const std::vector<std::uint64_t>& exact() const noexcept { return exact_; }
    const std::vector<std::uint8_t>& registers() const noexcept { return registers_; }

    // Takes n hashes (any order, repeats allowed). May throw std::bad_alloc.
    void add(const std::uint64_t* hashes, std::size_t n);
    // Takes one hash: the same state as add(&h, 1), without a batch.
    void add_one(std::uint64_t h);
    // Takes another sketch of the same precision.
    void merge(const DistinctSketch& other);
    void reset() noexcept;

    // The count: exact in the exact mode (up to collisions of 64-bit
    // hashes), else the registers' estimate (hll_estimate.hpp).
    double estimate() const noexcept;

    bool operator==(const DistinctSketch& other) const noexcept = default;

    // For the state's decoder, after its checks: an exact set (sorted,
    // without repeats, at most exact_limit()) or the registers.
    void set_exact(std::vector<std::uint64_t> hashes) noexcept;
    void set_registers(std::vector<std::uint8_t> registers) noexcept;

    // The bytes the sketch holds (its set or its registers).
    std::size_t held_bytes() const noexcept { return exact_.size() * 8 + registers_.size(); }

private:
    void densify();
    void add_dense(const std::uint64_t* hashes, std::size_t n) noexcept;

    int precision_;
    std::vector<std::uint64_t> exact_;     // sorted, distinct; empty once dense
    std::vector<std::uint8_t> registers_;  // empty while exact
};

}  // namespace merovant::sketch
