/*
 * Splits a batch of doubles, or of (id, value) pairs, over threads; the split does not show in the
 * result, since a record does not depend on the order of its values. Memory that records may need
 * is reserved before the first value is added, so a false return means no value went in. Streams
 * fill one private record a piece, merged afterwards. Pairs fill either private tables, folded
 * group by group, or the shared table, each task owning a range of ids.
 */
#include "core/exact/exact_parallel.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/exact/exact_loops.hpp"

namespace merovant::exact {
namespace {

// Equal cuts of [0, n) into k pieces.
std::ptrdiff_t cut(std::ptrdiff_t n, int k, int pieces) noexcept {
    // The first n % pieces pieces take one extra element: 10 in 3 pieces cuts at 0, 4, 7 and 10.
    // Dividing before multiplying keeps the product within n.
    return n / pieces * k + std::min<std::ptrdiff_t>(k, n % pieces);
}

// The batch's span is found on this many threads at most.
constexpr int kMaxSpanPieces = 64;

int pieces_for(std::ptrdiff_t n, int threads) noexcept {
    return static_cast<int>(std::clamp<std::ptrdiff_t>(n / kParallelMinValues, 1, threads));
}

template <typename F>
void run_pieces(RunTasks run, int pieces, F& body) noexcept {
    // body is passed by address and lives on the caller's stack, so run must not return until its
    // tasks have finished; the callers also read the results straight after.
    run(pieces, pieces, [](void* ctx, int k, int) noexcept { (*static_cast<F*>(ctx))(k); }, &body);
}

// Records that can fail to be allocated without throwing; their full forms
// go with them.
struct RecordBuffer {
    ExactRecord* p = nullptr;
    std::size_t n = 0;
    explicit RecordBuffer(std::size_t count) noexcept
        : p(static_cast<ExactRecord*>(
              ::operator new[](count * sizeof(ExactRecord), std::align_val_t{64}, std::nothrow))),
          n(p != nullptr ? count : 0) {
        // The allocation is raw memory, so each record is reset before anything reads it. After a
        // failed allocation n is 0 and the loop does nothing.
        for (std::size_t i = 0; i < n; ++i) record_reset(p[i]);
    }
    ~RecordBuffer() {
        if (p == nullptr) return;
        records_release(p, static_cast<std::int64_t>(n));
        ::operator delete[](p, std::align_val_t{64});
    }
    RecordBuffer(const RecordBuffer&) = delete;
    RecordBuffer& operator=(const RecordBuffer&) = delete;
};

}  // namespace

bool add_stream_parallel(RunTasks run, int threads, ExactRecord& r, const char* base, std::ptrdiff_t stride,
                         std::ptrdiff_t n, bool skip_nan) noexcept {
    if (!record_reserve(r)) return false;
    const int pieces = pieces_for(n, threads);
    RecordBuffer parts(static_cast<std::size_t>(pieces));
    bool parted = pieces > 1 && parts.p != nullptr;
    // add_stream cannot report a lack of memory, so each part needs its room now. One failure
    // sends the whole batch to r alone, whose room is already set aside.
    for (int k = 0; k < pieces && parted; ++k) parted = record_reserve(parts.p[k]);
    if (!parted) {  // one piece, or no memory for the parts: one thread does it all
        add_stream(r, base, stride, n, skip_nan);
        return true;
    }
    auto body = [&](int k) noexcept {
        const std::ptrdiff_t lo = cut(n, k, pieces), hi = cut(n, k + 1, pieces);
        add_stream(parts.p[k], base + lo * stride, stride, hi - lo, skip_nan);
    };
    run_pieces(run, pieces, body);
    for (int k = 0; k < pieces; ++k) record_merge(r, parts.p[k]);
    return true;
}

namespace {

// The first pass of a batch that may take records past the compact span:
// each record's span after the batch, room for those it moves to the full
// form, and the move itself; then the compact records' span afresh.
bool spill_ahead(ExactRecord* records, std::int64_t n_records, Span& compact_span, const char* ids,
                 std::ptrdiff_t id_stride, const char* vals, std::ptrdiff_t val_stride, std::ptrdiff_t n) noexcept {
    std::unique_ptr<Span[]> spans(new (std::nothrow) Span[static_cast<std::size_t>(n_records)]);
    if (!spans) return false;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        std::int64_t id;
        std::memcpy(&id, ids + i * id_stride, sizeof id);
        std::uint64_t bits;
        std::memcpy(&bits, vals + i * val_stride, sizeof bits);
        if (is_special(bits)) continue;
        const Split s = split_finite(bits);
        // These are the value's exact bits, unlike exponent_span's: 1.5 takes [-1, 1) here but
        // [-52, 1) there, so a batch sent here may turn out to move no record.
        if (s.m != 0) spans[id].take(s.e + lowest_bit(s.m), s.e + bit_length(s.m));
    }
    const auto moves = [&](std::int64_t g) {
        Span after = spans[g];
        after.take(records[g].lo, records[g].hi);
        spans[g] = after;
        return !records[g].is_full && !span_is_compact(after.lo, after.hi);
    };
    // Reserves for all records before any is widened, so running out of memory leaves their values
    // and compact_span as they were. moves also folds each record's present span into spans[g],
    // which the next loop relies on.
    for (std::int64_t g = 0; g < n_records; ++g)
        if (moves(g) && !record_reserve(records[g])) return false;
    Span compact;
    for (std::int64_t g = 0; g < n_records; ++g) {
        const Span& after = spans[g];
        if (!records[g].is_full && !span_is_compact(after.lo, after.hi)) record_widen(records[g], after.lo, after.hi);
        if (!records[g].is_full) compact.take(after);
    }
    compact_span = compact;
    return true;
}

}  // namespace

bool add_pairs_parallel(RunTasks run, int threads, ExactRecord* records, std::int64_t n_records, Span& compact_span,
                        const char* ids, std::ptrdiff_t id_stride, const char* vals, std::ptrdiff_t val_stride,
                        std::ptrdiff_t n, bool skip_nan) noexcept {
    const int pieces = pieces_for(n, threads);
    Span piece_spans[kMaxSpanPieces];
    const int span_pieces = std::min(pieces, kMaxSpanPieces);
    auto span_of = [&](int k) noexcept {
        const std::ptrdiff_t lo = cut(n, k, span_pieces), hi = cut(n, k + 1, span_pieces);
        piece_spans[k] = exponent_span(vals + lo * val_stride, val_stride, hi - lo);
    };
    run_pieces(run, span_pieces, span_of);
    Span reach = compact_span;
    for (int k = 0; k < span_pieces; ++k) reach.take(piece_spans[k]);
    // Private records hold parts of a group's values: while no record can
    // leave the compact form, neither can they.
    const bool narrow = span_is_compact(reach.lo, reach.hi);
    if (narrow) {
        compact_span = reach;
    } else if (!spill_ahead(records, n_records, compact_span, ids, id_stride, vals, val_stride, n)) {
        return false;
    }
    const auto table_bytes = n_records * static_cast<std::int64_t>(sizeof(ExactRecord));
    // Private tables serve narrow batches only, since their records get no room for the full form.
    // A failed allocation is no error: control falls through to the shared table below.
    if (narrow && pieces > 1 && table_bytes * pieces <= kPrivateTablesMaxBytes) {
        RecordBuffer tables(static_cast<std::size_t>(n_records * pieces));
        if (tables.p != nullptr) {
            auto body = [&](int k) noexcept {
                ExactRecord* mine = tables.p + static_cast<std::ptrdiff_t>(k) * n_records;
                const std::ptrdiff_t lo = cut(n, k, pieces), hi = cut(n, k + 1, pieces);
                add_pairs(mine, 0, n_records, ids + lo * id_stride, id_stride, vals + lo * val_stride, val_stride,
                          hi - lo, skip_nan);
            };
            run_pieces(run, pieces, body);
            // Group by group, the private records into the table.
            const int merge_pieces = static_cast<int>(std::clamp<std::int64_t>(n_records / 64, 1, threads));
            // Each task owns a range of groups, so no two write the same record. With 300 records
            // and 8 threads, 300 / 64 gives 4 tasks.
            auto fold = [&](int k) noexcept {
                const std::int64_t lo = cut(n_records, k, merge_pieces), hi = cut(n_records, k + 1, merge_pieces);
                for (std::int64_t g = lo; g < hi; ++g)
                    for (int t = 0; t < pieces; ++t)
                        if (tables.p[static_cast<std::ptrdiff_t>(t) * n_records + g].count != 0)
                            record_merge(records[g], tables.p[static_cast<std::ptrdiff_t>(t) * n_records + g]);
            };
            run_pieces(run, merge_pieces, fold);
            return true;
        }
    }
    const int ranges =
        static_cast<int>(std::clamp<std::int64_t>(std::min<std::int64_t>(n_records, pieces), 1, threads));
    // Each task reads all n pairs but adds only those whose id lies in its own range, so no two
    // tasks write one record and no lock is needed. Records that outgrow the compact form were
    // already widened by spill_ahead.
    auto body = [&](int k) noexcept {
        const std::int64_t lo = cut(n_records, k, ranges), hi = cut(n_records, k + 1, ranges);
        add_pairs(records, lo, hi, ids, id_stride, vals, val_stride, n, skip_nan);
    };
    run_pieces(run, ranges, body);
    return true;
}

}  // namespace merovant::exact
