// The records of a keyed table: one array of Agg per value column, each as
// long as the key table (record i is key i's), growing by doubling so that
// adding keys one batch after another costs amortised constant time per key.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/accumulator.hpp"

namespace merovant::keyed {

class RecordColumns {
public:
    explicit RecordColumns(int columns) : columns_(static_cast<std::size_t>(columns)) {}

    int columns() const noexcept { return static_cast<int>(columns_.size()); }
    std::int64_t size() const noexcept { return size_; }
    Agg* column(int j) noexcept { return columns_[static_cast<std::size_t>(j)].get(); }
    const Agg* column(int j) const noexcept { return columns_[static_cast<std::size_t>(j)].get(); }

    // n records per column, the new ones empty. On bad_alloc nothing has
    // changed.
    void resize(std::int64_t n) {
        if (n > capacity_) {
            const std::int64_t grown = std::max<std::int64_t>({n, 2 * capacity_, 16});
            std::vector<std::unique_ptr<Agg[]>> fresh(columns_.size());
            for (auto& f : fresh) f.reset(new Agg[static_cast<std::size_t>(grown)]);
            for (std::size_t j = 0; j < columns_.size(); ++j) {
                std::copy(columns_[j].get(), columns_[j].get() + size_, fresh[j].get());
            }
            columns_.swap(fresh);
            capacity_ = grown;
        }
        for (auto& c : columns_) {
            for (std::int64_t i = size_; i < n; ++i) agg_reset(c[static_cast<std::size_t>(i)]);
        }
        size_ = n;
    }

    std::size_t memory_bytes() const noexcept {
        return columns_.size() * static_cast<std::size_t>(capacity_) * sizeof(Agg);
    }

private:
    std::vector<std::unique_ptr<Agg[]>> columns_;
    std::int64_t size_ = 0;
    std::int64_t capacity_ = 0;
};

}  // namespace merovant::keyed
