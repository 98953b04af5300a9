// The records of a keyed table: one array of records per value column, each
// as long as the key table (record i is key i's), growing by doubling so
// that adding keys one batch after another costs amortised constant time
// per key. The record kind is a parameter (RecordKind below): the Welford
// records (Agg) and the order-free ones (exact::ExactRecord) sit on the same
// key table, growth and merge by key; only their arithmetic differs.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/accumulator.hpp"
#include "core/exact/exact_record.hpp"
#include "core/pool_ranges.hpp"

namespace merovant::keyed {

// What a column of records of one kind needs besides the records: how a
// record starts empty, what it owns, and what a column keeps beside them.
template <typename R>
struct RecordKind;

template <>
struct RecordKind<Agg> {
    struct ColumnState {};
    static void reset(Agg& a) noexcept { agg_reset(a); }
    static void release(Agg*, std::int64_t) noexcept {}
    static std::size_t owned_bytes(const Agg*, std::int64_t) noexcept { return 0; }
};

template <>
struct RecordKind<exact::ExactRecord> {
    // The bits of every compact record's values (a superset), so that a
    // batch inside it needs no pass for the full forms it may call for.
    struct ColumnState {
        exact::Span compact_span;
    };
    static void reset(exact::ExactRecord& r) noexcept { exact::record_reset(r); }
    static void release(exact::ExactRecord* r, std::int64_t n) noexcept { exact::records_release(r, n); }
    static std::size_t owned_bytes(const exact::ExactRecord* r, std::int64_t n) noexcept {
        return static_cast<std::size_t>(exact::records_bytes(r, n) - n * static_cast<std::int64_t>(sizeof *r));
    }
};

template <typename R>
class RecordColumnsOf {
public:
    using Record = R;
    using Kind = RecordKind<R>;
    using ColumnState = typename Kind::ColumnState;

    explicit RecordColumnsOf(int columns)
        : columns_(static_cast<std::size_t>(columns)), states_(static_cast<std::size_t>(columns)) {}
    RecordColumnsOf(const RecordColumnsOf&) = delete;
    RecordColumnsOf& operator=(const RecordColumnsOf&) = delete;
    ~RecordColumnsOf() {
        for (auto& c : columns_) Kind::release(c.get(), size_);
    }

    int columns() const noexcept { return static_cast<int>(columns_.size()); }
    std::int64_t size() const noexcept { return size_; }
    R* column(int j) noexcept { return columns_[static_cast<std::size_t>(j)].get(); }
    const R* column(int j) const noexcept { return columns_[static_cast<std::size_t>(j)].get(); }
    ColumnState& state(int j) noexcept { return states_[static_cast<std::size_t>(j)]; }
    const ColumnState& state(int j) const noexcept { return states_[static_cast<std::size_t>(j)]; }

    // n records per column, the new ones empty; fewer drops the last ones.
    // On bad_alloc nothing has changed. With a pool (from a section that
    // released the interpreter lock), the copies and the new records' first
    // writes, page faults and all, are shared out to its threads.
    void resize(std::int64_t n, RunTasks run = nullptr, int threads = 1) {
        const auto over = [&](std::int64_t lo, std::int64_t hi, auto&& work) {
            if (run == nullptr || threads < 2) {
                work(lo, hi);
                return;
            }
            for_each_range(run, threads, hi - lo, [&](std::int64_t a, std::int64_t b) { work(lo + a, lo + b); });
        };
        if (n > capacity_) {
            const std::int64_t grown = std::max<std::int64_t>({n, 2 * capacity_, 16});
            std::vector<std::unique_ptr<R[]>> fresh(columns_.size());
            for (auto& f : fresh) f.reset(new R[static_cast<std::size_t>(grown)]);
            // The records move: what they own goes with them.
            for (std::size_t j = 0; j < columns_.size(); ++j) {
                const R* from = columns_[j].get();
                R* to = fresh[j].get();
                over(0, size_, [&](std::int64_t lo, std::int64_t hi) { std::copy(from + lo, from + hi, to + lo); });
            }
            columns_.swap(fresh);
            capacity_ = grown;
        }
        for (auto& c : columns_) {
            if (n < size_) Kind::release(c.get() + n, size_ - n);
            R* records = c.get();
            over(size_, n, [&](std::int64_t lo, std::int64_t hi) {
                for (std::int64_t i = lo; i < hi; ++i) Kind::reset(records[i]);
            });
        }
        size_ = n;
    }

    std::size_t memory_bytes() const noexcept {
        std::size_t bytes = columns_.size() * static_cast<std::size_t>(capacity_) * sizeof(R);
        for (const auto& c : columns_) bytes += Kind::owned_bytes(c.get(), size_);
        return bytes;
    }

private:
    std::vector<std::unique_ptr<R[]>> columns_;
    std::vector<ColumnState> states_;
    std::int64_t size_ = 0;
    std::int64_t capacity_ = 0;
};

using RecordColumns = RecordColumnsOf<Agg>;
using ExactColumns = RecordColumnsOf<exact::ExactRecord>;

}  // namespace merovant::keyed
