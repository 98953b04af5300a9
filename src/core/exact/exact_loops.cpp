#include "core/exact/exact_loops.hpp"

#include <cstring>

namespace merovant::exact {
namespace {

// Up to 1,024 values a block: a bin takes at most 1,024 magnitudes below
// 2^53, so it stays below 2^63.
constexpr std::ptrdiff_t kBinBlock = 1024;
// One bin for each value of the 11-bit exponent field; the last stays empty, since infinities and
// NaN are handled apart.
constexpr int kExponents = 2048;

// One bin per raw exponent, the four words of a bin side by side so that a
// value touches one cache line.
struct Bin {
    std::int64_t value;      // signed significands
    std::int64_t square_hi;  // squares' significands above bit 53
    std::int64_t square_lo;  // and below it
    std::uint64_t bits;      // the significands or'ed: their lowest and top set bits
};
struct Bins {
    Bin bin[kExponents];
};

inline std::uint64_t load_bits(const char* p) noexcept {
    std::uint64_t b;
    std::memcpy(&b, p, sizeof b);
    return b;
}

inline void add_term(ExactRecord& r, std::int64_t v, int exp, bool square) noexcept {
    if (v == 0) return;
    if (square) {
        record_add_square(r, U128{static_cast<std::uint64_t>(v), 0}, exp);
    } else {
        const bool negative = v < 0;
        const std::uint64_t mag = negative ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
        record_add_sum(r, U128{mag, 0}, exp, negative);
    }
}

// The bins of one block into the record, leaving them zero. The or'ed
// significands give the block's lowest and top bits exactly, as each value
// would: the record widens once for the block.
void flush(ExactRecord& r, Bins& bins, int lo, int hi) noexcept {
    int low = kNoLow, top = kNoHigh;
    for (int raw = lo; raw <= hi; ++raw) {
        const std::uint64_t b = bins.bin[raw].bits;
        if (b == 0) continue;
        const int e = (raw != 0 ? raw : 1) - 1075;
        const int l = e + lowest_bit(b), t = e + bit_length(b);
        low = l < low ? l : low;
        top = t > top ? t : top;
    }
    if (low == kNoLow) return;  // zeros only
    record_widen(r, low, top);
    std::int64_t adds = 0;
    for (int raw = lo; raw <= hi; ++raw) {
        Bin& b = bins.bin[raw];
        if (b.bits == 0) continue;
        const int e = (raw != 0 ? raw : 1) - 1075;
        add_term(r, b.value, e, false);
        add_term(r, b.square_hi, 2 * e + 53, true);
        add_term(r, b.square_lo, 2 * e, true);
        b = Bin{};
        adds += 3;
    }
    record_note_additions(r, adds);
}

}  // namespace

namespace {

// The raw exponents' range over finite nonzero values, branch-free in
// 32-bit lanes so that it vectorises (with SSE2 alone) where the values are
// contiguous.
template <bool kContiguous>
void raw_range(const char* base, std::ptrdiff_t stride, std::ptrdiff_t n, std::int32_t& lo, std::int32_t& hi) noexcept {
    std::int32_t l = 0x7ff, h = 0;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const std::uint64_t bits = load_bits(base + i * (kContiguous ? 8 : stride));
        const auto low = static_cast<std::uint32_t>(bits), high = static_cast<std::uint32_t>(bits >> 32);
        const auto raw = static_cast<std::int32_t>((high >> 20) & 0x7ff);
        const bool nonzero = ((high & 0x7fffffff) | low) != 0;
        const std::int32_t rl = nonzero ? raw : 0x7ff;  // an infinity or NaN is 0x7ff already
        const std::int32_t rh = raw != 0x7ff ? raw : 0;  // a zero is 0 already
        l = rl < l ? rl : l;
        h = rh > h ? rh : h;
    }
    lo = l;
    hi = h;
}

}  // namespace

Span exponent_span(const char* base, std::ptrdiff_t stride, std::ptrdiff_t n) noexcept {
    std::int32_t lo, hi;
    if (stride == 8)
        raw_range<true>(base, stride, n, lo, hi);
    else
        raw_range<false>(base, stride, n, lo, hi);
    if (lo > hi) return Span{};  // no finite nonzero value
    return Span{static_cast<int>(lo != 0 ? lo : 1) - 1075, static_cast<int>(hi != 0 ? hi : 1) - 1075 + 53};
}

void add_stream(ExactRecord& r, const char* base, std::ptrdiff_t stride, std::ptrdiff_t n, bool skip_nan) noexcept {
    // 64 KiB, zero between calls; one per thread so that threads never share.
    thread_local Bins bins{};
    constexpr std::uint64_t kLow53 = (std::uint64_t{1} << 53) - 1;
    for (std::ptrdiff_t start = 0; start < n; start += kBinBlock) {
        const std::ptrdiff_t end = n - start < kBinBlock ? n : start + kBinBlock;
        std::int64_t kmin = r.min_key, kmax = r.max_key, finite = 0;
        int lo = kExponents, hi = -1;
        for (std::ptrdiff_t i = start; i < end; ++i) {
            const std::uint64_t bits = load_bits(base + i * stride);
            const int raw = static_cast<int>((bits >> 52) & 0x7ff);
            if (raw == 0x7ff) [[unlikely]] {
                if (skip_nan && (bits & ((std::uint64_t{1} << 52) - 1)) != 0) continue;
                r.min_key = kmin;
                r.max_key = kmax;
                record_add_special(r, bits);
                kmin = r.min_key;
                kmax = r.max_key;
                continue;
            }
            ++finite;
            const std::int64_t k = order_key(bits);
            kmin = k < kmin ? k : kmin;
            kmax = k > kmax ? k : kmax;
            const std::uint64_t m = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{raw != 0} << 52);
            const std::int64_t sm = static_cast<std::int64_t>(m);
            Bin& b = bins.bin[raw];
            b.value += (bits >> 63) ? -sm : sm;
            const U128 sq = multiply_wide(m, m);
            b.square_hi += static_cast<std::int64_t>((sq.hi << 11) | (sq.lo >> 53));
            b.square_lo += static_cast<std::int64_t>(sq.lo & kLow53);
            b.bits |= m;
            lo = raw < lo ? raw : lo;
            hi = raw > hi ? raw : hi;
        }
        r.count += finite;
        r.min_key = kmin;
        r.max_key = kmax;
        if (hi >= 0) flush(r, bins, lo, hi);
    }
}

namespace {

// Ranges of up to this many groups gather their values by group, in
// batches of kGatherPairs pairs, so that each group's values reach the bins
// of add_stream dozens at a time; larger ranges add pair by pair.
constexpr std::int64_t kGatherGroups = 4096;
constexpr std::ptrdiff_t kGatherPairs = 1 << 16;

struct Gathered {
    std::uint32_t group[kGatherPairs];
    double value[kGatherPairs];
    double sorted[kGatherPairs];
    std::ptrdiff_t start[kGatherGroups + 1];
};

// A counting sort. For groups 2, 0, 2 out of three, the counts are 0, 1, 0, 2 and their running
// sums 0, 1, 1, 3: group 0 starts at 0, groups 1 and 2 at 1. Placing a value moves its group's
// start on by one, and equal groups keep their order.
void feed_gathered(ExactRecord* records, std::int64_t lo, std::int64_t groups, Gathered& g, std::ptrdiff_t n,
                   bool skip_nan) noexcept {
    std::ptrdiff_t* start = g.start;
    for (std::int64_t k = 0; k <= groups; ++k) start[k] = 0;
    for (std::ptrdiff_t i = 0; i < n; ++i) ++start[g.group[i] + 1];
    for (std::int64_t k = 0; k < groups; ++k) start[k + 1] += start[k];
    for (std::ptrdiff_t i = 0; i < n; ++i) g.sorted[start[g.group[i]]++] = g.value[i];
    // start[k] is now the end of group k's run.
    std::ptrdiff_t begin = 0;
    for (std::int64_t k = 0; k < groups; ++k) {
        const std::ptrdiff_t end = start[k];
        if (end > begin)
            add_stream(records[lo + k], reinterpret_cast<const char*>(g.sorted + begin), sizeof(double), end - begin,
                       skip_nan);
        begin = end;
    }
}

}  // namespace

void add_pairs(ExactRecord* records, std::int64_t lo, std::int64_t hi, const char* ids, std::ptrdiff_t id_stride,
               const char* vals, std::ptrdiff_t val_stride, std::ptrdiff_t n, bool skip_nan) noexcept {
    const std::int64_t groups = hi - lo;
    if (groups > kGatherGroups) {
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            std::int64_t id;
            std::memcpy(&id, ids + i * id_stride, sizeof id);
            // One unsigned comparison tests both ends: an id below lo gives a negative difference,
            // which wraps to a huge number.
            if (static_cast<std::uint64_t>(id - lo) >= static_cast<std::uint64_t>(groups)) continue;
            double x;
            std::memcpy(&x, vals + i * val_stride, sizeof x);
            if (skip_nan && x != x) continue;
            record_add(records[id], x);
        }
        return;
    }
    // Not cleared between calls: feed_gathered reads only the first n entries and rebuilds the
    // starts it uses.
    thread_local Gathered g;
    std::ptrdiff_t used = 0;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        std::int64_t id;
        std::memcpy(&id, ids + i * id_stride, sizeof id);
        if (static_cast<std::uint64_t>(id - lo) >= static_cast<std::uint64_t>(groups)) continue;
        // Relative to lo, to index the starts from 0; feed_gathered adds lo back to find the
        // record.
        g.group[used] = static_cast<std::uint32_t>(id - lo);
        std::memcpy(&g.value[used], vals + i * val_stride, sizeof(double));
        if (++used == kGatherPairs) {
            feed_gathered(records, lo, groups, g, used, skip_nan);
            used = 0;
        }
    }
    // The last batch is seldom full, and its pairs would be lost without this.
    if (used > 0) feed_gathered(records, lo, groups, g, used, skip_nan);
}

// add_pairs passes over ids outside its range without a word, so this is where a bad one is found.
// Negative ids wrap to huge unsigned values and fail the same comparison.
std::ptrdiff_t first_bad_id(const char* ids, std::ptrdiff_t id_stride, std::ptrdiff_t n,
                            std::int64_t n_records) noexcept {
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        std::int64_t id;
        std::memcpy(&id, ids + i * id_stride, sizeof id);
        if (static_cast<std::uint64_t>(id) >= static_cast<std::uint64_t>(n_records)) return i;
    }
    return n;
}

}  // namespace merovant::exact
