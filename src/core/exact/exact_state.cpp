#include "core/exact/exact_state.hpp"

#include <cmath>
#include <cstring>

#include "core/exact/exact_summary.hpp"

namespace merovant::exact {
namespace {

constexpr std::size_t kHeaderBytes = kStateHeaderBytes;
constexpr std::size_t kFieldBytes = 48;  // six 8-byte fields
constexpr std::size_t kSumHeadBytes = 8;  // lo, length, sign, reserved
// The extreme of a record without a non-NaN value: this quiet NaN, and no other.
constexpr std::uint64_t kNoExtremeBits = 0x7ff8000000000000;

void put(std::vector<unsigned char>& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
std::uint64_t get(const unsigned char* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= std::uint64_t{p[i]} << (8 * i);
    return v;
}
std::uint64_t double_bits(double x) {
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}
double bits_double(std::uint64_t b) {
    double x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

// A normalised sum as sign and magnitude digits.
template <typename Sum>
void put_sum(std::vector<unsigned char>& out, Sum s) {
    s.normalize();
    const bool negative = s.w[Sum::words - 1] < 0;
    if (negative) {
        for (auto& w : s.w) w = -w;
        s.normalize();
    }
    int lo = 0, hi = Sum::words - 1;
    while (lo < Sum::words && s.w[lo] == 0) ++lo;
    while (hi >= lo && s.w[hi] == 0) --hi;
    const int len = hi >= lo ? hi - lo + 1 : 0;
    put(out, len ? static_cast<std::uint64_t>(lo) : 0, 2);
    put(out, static_cast<std::uint64_t>(len), 2);
    put(out, negative ? 1 : 0, 1);
    put(out, 0, 3);
    for (int i = 0; i < len; ++i) put(out, static_cast<std::uint64_t>(s.w[lo + i]), 4);
}

// Reads a sum at data[*at, len); false with *error.
template <typename Sum>
bool get_sum(const unsigned char* data, std::size_t len, std::size_t* at, Sum& s, bool may_be_negative,
             const char* name, std::string* error) {
    if (len - *at < kSumHeadBytes) {
        *error = "is truncated";
        return false;
    }
    const unsigned char* p = data + *at;
    const auto lo = static_cast<int>(get(p, 2)), n = static_cast<int>(get(p + 2, 2));
    const auto negative = get(p + 4, 1);
    if (get(p + 5, 3) != 0 || negative > 1 || lo + n > Sum::words || (n == 0 && (lo != 0 || negative))) {
        *error = std::string("has a malformed ") + name;
        return false;
    }
    if (negative && !may_be_negative) {
        *error = std::string("has a negative ") + name;
        return false;
    }
    *at += kSumHeadBytes;
    if ((len - *at) / 4 < static_cast<std::size_t>(n)) {
        *error = "is truncated";
        return false;
    }
    s.clear();
    for (int i = 0; i < n; ++i) s.w[lo + i] = static_cast<std::int64_t>(get(data + *at + 4 * i, 4));
    if (n > 0 && (s.w[lo] == 0 || s.w[lo + n - 1] == 0)) {
        *error = std::string("has a ") + name + " that is not in its shortest form";
        return false;
    }
    if (negative)
        for (auto& w : s.w) w = -w;
    *at += 4 * static_cast<std::size_t>(n);
    return true;
}

bool check_record(ExactRecord& r, std::string* error) {
    const std::int64_t specials_cap = r.count;
    if (r.count < 0 || r.count > kMaxCount) {
        *error = "has a count outside [0, 2**62]";
        return false;
    }
    // Each bound is checked before the next subtraction relies on it.
    if (r.nan_count < 0 || r.pos_inf_count < 0 || r.neg_inf_count < 0 || r.pos_inf_count > specials_cap ||
        r.neg_inf_count > specials_cap - r.pos_inf_count ||
        r.nan_count > specials_cap - r.pos_inf_count - r.neg_inf_count) {
        *error = "has NaN and infinity counts that do not fit its count";
        return false;
    }
    const std::int64_t finite = r.count - r.nan_count - r.pos_inf_count - r.neg_inf_count;
    const bool has_extremes = r.count > r.nan_count;
    if (has_extremes != (r.min_key != kNoMinimum) || has_extremes != (r.max_key != kNoMaximum)) {
        *error = "has extremes that do not match its counts";
        return false;
    }
    if (has_extremes) {
        const double lo = from_order_key(r.min_key), hi = from_order_key(r.max_key);
        const bool min_is_neg_inf = std::isinf(lo) && lo < 0, max_is_pos_inf = std::isinf(hi) && hi > 0;
        if (r.min_key > r.max_key || min_is_neg_inf != (r.neg_inf_count > 0) ||
            max_is_pos_inf != (r.pos_inf_count > 0) || (std::isinf(lo) && lo > 0 && finite + r.neg_inf_count > 0) ||
            (std::isinf(hi) && hi < 0 && finite + r.pos_inf_count > 0)) {
            *error = "has a minimum and maximum that no values give";
            return false;
        }
    }
    if (finite == 0 && !(r.sum.is_zero() && r.squares.is_zero())) {
        *error = "has sums but no finite values";
        return false;
    }
    if (finite > 0 && !spread_is_possible(r)) {
        *error = "has a sum of squares smaller than its sum allows";
        return false;
    }
    return true;
}

}  // namespace

void encode_exact(StateKind kind, ExactRecord* records, std::int64_t n, std::vector<unsigned char>& out) {
    const std::size_t start = out.size();
    out.resize(start + kHeaderBytes);
    put_state_header(out.data() + start, kind, static_cast<std::uint64_t>(n));
    for (std::int64_t i = 0; i < n; ++i) {
        const ExactRecord& r = records[i];
        put(out, static_cast<std::uint64_t>(r.count), 8);
        put(out, static_cast<std::uint64_t>(r.nan_count), 8);
        put(out, static_cast<std::uint64_t>(r.pos_inf_count), 8);
        put(out, static_cast<std::uint64_t>(r.neg_inf_count), 8);
        put(out, r.min_key == kNoMinimum ? kNoExtremeBits : double_bits(from_order_key(r.min_key)), 8);
        put(out, r.max_key == kNoMaximum ? kNoExtremeBits : double_bits(from_order_key(r.max_key)), 8);
        put_sum(out, r.sum);
        put_sum(out, r.squares);
    }
    const std::size_t body = out.size() - start;
    out.resize(out.size() + kStateChecksumBytes);
    put_state_checksum(out.data() + start, body);
}

bool read_exact_header(const unsigned char* data, std::size_t len, StateHeader* header, std::string* error,
                       StateKind first, StateKind last) {
    return read_state_header(data, len, first, last, header, error) && check_state_checksum(data, len, *header, error);
}

bool decode_exact(const unsigned char* data, std::size_t len, const StateHeader& header, ExactRecord* out,
                  std::string* error) {
    const std::int64_t n = header.records;
    len -= kStateChecksumBytes;
    std::size_t at = kHeaderBytes;
    for (std::int64_t i = 0; i < n; ++i) {
        ExactRecord& r = out[i];
        record_reset(r);
        std::string what;
        bool ok = len - at >= kFieldBytes;
        if (ok) {
            const unsigned char* p = data + at;
            r.count = static_cast<std::int64_t>(get(p, 8));
            r.nan_count = static_cast<std::int64_t>(get(p + 8, 8));
            r.pos_inf_count = static_cast<std::int64_t>(get(p + 16, 8));
            r.neg_inf_count = static_cast<std::int64_t>(get(p + 24, 8));
            const std::uint64_t lo = get(p + 32, 8), hi = get(p + 40, 8);
            r.min_key = lo == kNoExtremeBits ? kNoMinimum : order_key(lo);
            r.max_key = hi == kNoExtremeBits ? kNoMaximum : order_key(hi);
            at += kFieldBytes;
            ok = !std::isnan(bits_double(lo)) || lo == kNoExtremeBits;
            ok = ok && (!std::isnan(bits_double(hi)) || hi == kNoExtremeBits);
            if (!ok) what = "has a NaN for an extreme other than the empty marker";
            ok = ok && get_sum(data, len, &at, r.sum, true, "sum", &what) &&
                 get_sum(data, len, &at, r.squares, false, "sum of squares", &what) && check_record(r, &what);
        } else {
            what = "is truncated";
        }
        if (!ok) {
            *error = "record " + std::to_string(i) + " " + what;
            return false;
        }
    }
    if (at != len) {
        *error = "the state has " + std::to_string(len - at) + " bytes after its last record";
        return false;
    }
    return true;
}

}  // namespace merovant::exact
