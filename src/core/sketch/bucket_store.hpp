// The counts of one sign's buckets, growing with what the data needs: a
// sorted vector of (index, count) while the buckets used are few or spread
// thin, a dense window of counts over the used range once they fill it. The form is a matter of
// memory only: everything read from a store (for_each, ==, the state) is
// its nonzero buckets in index order, whatever the form and the history.
// May throw std::bad_alloc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace merovant::sketch {

class BucketStore {
public:
    // Takes the buckets of n values (any order, repeats allowed).
    void add(const std::uint32_t* indices, std::size_t n);
    void add(std::uint32_t index, std::uint64_t count);
    void merge(const BucketStore& other);
    void reset() noexcept;

    bool empty() const noexcept { return used_ == 0; }
    // The number of nonzero buckets.
    std::size_t used() const noexcept { return used_; }
    std::size_t held_bytes() const noexcept {
        return sparse_.capacity() * sizeof(Entry) + dense_.capacity() * sizeof(std::uint64_t);
    }

    // f(index, count) for each nonzero bucket, index ascending (or
    // descending); f returns false to stop.
    template <typename F>
    void for_each(F&& f) const {
        if (dense_.empty()) {
            for (const Entry& e : sparse_)
                if (!f(e.index, std::uint64_t{e.count})) return;
        } else {
            for (std::size_t i = 0; i < dense_.size(); ++i)
                if (dense_[i] != 0 && !f(static_cast<std::uint32_t>(offset_ + i), dense_[i])) return;
        }
    }
    template <typename F>
    void for_each_descending(F&& f) const {
        if (dense_.empty()) {
            for (std::size_t i = sparse_.size(); i-- > 0;)
                if (!f(sparse_[i].index, std::uint64_t{sparse_[i].count})) return;
        } else {
            for (std::size_t i = dense_.size(); i-- > 0;)
                if (dense_[i] != 0 && !f(static_cast<std::uint32_t>(offset_ + i), dense_[i])) return;
        }
    }

private:
    struct Entry {
        std::uint32_t index;
        std::uint32_t count;
    };
    // Up to kSparseMost buckets (256 bytes) a store stays sparse; past it,
    // it turns dense when its buckets fill half their range, or when they
    // pass kSparseLimit (inserting into 32 KiB of entries costs more than
    // a window).
    static constexpr std::size_t kSparseMost = 32;
    static constexpr std::size_t kSparseLimit = 4096;

    bool worth_densifying() const noexcept;
    void densify(std::uint32_t lo, std::uint32_t hi);
    void cover(std::uint32_t lo, std::uint32_t hi);

    std::vector<Entry> sparse_;         // sorted by index, while dense_ is empty
    std::vector<std::uint64_t> dense_;  // counts of [offset_, offset_ + size)
    std::uint32_t offset_ = 0;
    std::size_t used_ = 0;
};

}  // namespace merovant::sketch
