#include "core/exact/exact_parallel.hpp"

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "core/exact/exact_loops.hpp"

namespace merovant::exact {
namespace {

// Equal cuts of [0, n) into k pieces.
std::ptrdiff_t cut(std::ptrdiff_t n, int k, int pieces) noexcept {
    return n / pieces * k + std::min<std::ptrdiff_t>(k, n % pieces);
}

int pieces_for(std::ptrdiff_t n, int threads) noexcept {
    return static_cast<int>(std::clamp<std::ptrdiff_t>(n / kParallelMinValues, 1, threads));
}

template <typename F>
void run_pieces(RunTasks run, int pieces, F& body) noexcept {
    run(pieces, pieces, [](void* ctx, int k, int) noexcept { (*static_cast<F*>(ctx))(k); }, &body);
}

// Records that can fail to be allocated without throwing.
struct RecordBuffer {
    ExactRecord* p = nullptr;
    explicit RecordBuffer(std::size_t n) noexcept
        : p(static_cast<ExactRecord*>(::operator new[](n * sizeof(ExactRecord), std::align_val_t{64}, std::nothrow))) {}
    ~RecordBuffer() {
        if (p != nullptr) ::operator delete[](p, std::align_val_t{64});
    }
    RecordBuffer(const RecordBuffer&) = delete;
    RecordBuffer& operator=(const RecordBuffer&) = delete;
};

}  // namespace

void add_stream_parallel(RunTasks run, int threads, ExactRecord& r, const char* base, std::ptrdiff_t stride,
                         std::ptrdiff_t n, bool skip_nan) noexcept {
    const int pieces = pieces_for(n, threads);
    RecordBuffer parts(static_cast<std::size_t>(pieces));
    if (pieces == 1 || parts.p == nullptr) {  // no memory for the parts: one thread does it all
        add_stream(r, base, stride, n, skip_nan);
        return;
    }
    auto body = [&](int k) noexcept {
        record_reset(parts.p[k]);
        const std::ptrdiff_t lo = cut(n, k, pieces), hi = cut(n, k + 1, pieces);
        add_stream(parts.p[k], base + lo * stride, stride, hi - lo, skip_nan);
    };
    run_pieces(run, pieces, body);
    for (int k = 0; k < pieces; ++k) record_merge(r, parts.p[k]);
}

void add_pairs_parallel(RunTasks run, int threads, ExactRecord* records, std::int64_t n_records, const char* ids,
                        std::ptrdiff_t id_stride, const char* vals, std::ptrdiff_t val_stride, std::ptrdiff_t n,
                        bool skip_nan) noexcept {
    const int pieces = pieces_for(n, threads);
    const auto table_bytes = n_records * static_cast<std::int64_t>(sizeof(ExactRecord));
    if (pieces > 1 && table_bytes * pieces <= kPrivateTablesMaxBytes) {
        RecordBuffer tables(static_cast<std::size_t>(n_records * pieces));
        if (tables.p != nullptr) {
            auto body = [&](int k) noexcept {
                ExactRecord* mine = tables.p + static_cast<std::ptrdiff_t>(k) * n_records;
                for (std::int64_t g = 0; g < n_records; ++g) record_reset(mine[g]);
                const std::ptrdiff_t lo = cut(n, k, pieces), hi = cut(n, k + 1, pieces);
                add_pairs(mine, 0, n_records, ids + lo * id_stride, id_stride, vals + lo * val_stride, val_stride,
                          hi - lo, skip_nan);
            };
            run_pieces(run, pieces, body);
            // Group by group, the private records into the table.
            const int merge_pieces = static_cast<int>(std::clamp<std::int64_t>(n_records / 64, 1, threads));
            auto fold = [&](int k) noexcept {
                const std::int64_t lo = cut(n_records, k, merge_pieces), hi = cut(n_records, k + 1, merge_pieces);
                for (std::int64_t g = lo; g < hi; ++g)
                    for (int t = 0; t < pieces; ++t)
                        if (tables.p[static_cast<std::ptrdiff_t>(t) * n_records + g].count != 0)
                            record_merge(records[g], tables.p[static_cast<std::ptrdiff_t>(t) * n_records + g]);
            };
            run_pieces(run, merge_pieces, fold);
            return;
        }
    }
    const int ranges =
        static_cast<int>(std::clamp<std::int64_t>(std::min<std::int64_t>(n_records, pieces), 1, threads));
    auto body = [&](int k) noexcept {
        const std::int64_t lo = cut(n_records, k, ranges), hi = cut(n_records, k + 1, ranges);
        add_pairs(records, lo, hi, ids, id_stride, vals, val_stride, n, skip_nan);
    };
    run_pieces(run, ranges, body);
}

}  // namespace merovant::exact
