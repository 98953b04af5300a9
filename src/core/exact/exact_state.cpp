/*
 * Turns order-free records into bytes and back, with the digits of the full fixed-point sums as
 * the one written form. Encoding appends header, records and checksum; a compact window is shifted
 * onto those digits, so the bytes do not show which form a record had. Decoding expects
 * read_exact_header to have accepted the data: each record is read into a full form on the stack,
 * checked as a whole, and only then placed in the compact or full form. The output record points
 * at that stack copy meanwhile, so every way out of a decoding step must replace the pointer.
 */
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

// Writes the low `bytes` bytes of v, lowest first, by shifts, so the host's byte order has no
// effect. Higher bits are dropped: v must fit.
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
    // Only a normalised sum has its sign in the top word and digits below 2^32 elsewhere. s is a
    // copy, so the record's own words stay as they are.
    s.normalize();
    const bool negative = s.w[Sum::words - 1] < 0;
    if (negative) {
        // Negating word by word leaves negative digits; the second normalize carries them into the
        // digits of the magnitude.
        for (auto& w : s.w) w = -w;
        s.normalize();
    }
    int lo = 0, hi = Sum::words - 1;
    while (lo < Sum::words && s.w[lo] == 0) ++lo;
    while (hi >= lo && s.w[hi] == 0) --hi;
    const int len = hi >= lo ? hi - lo + 1 : 0;
    // A zero sum has position, length and sign all 0, the only spelling of zero that get_sum
    // takes.
    put(out, len ? static_cast<std::uint64_t>(lo) : 0, 2);
    put(out, static_cast<std::uint64_t>(len), 2);
    put(out, negative ? 1 : 0, 1);
    put(out, 0, 3);
    for (int i = 0; i < len; ++i) put(out, static_cast<std::uint64_t>(s.w[lo + i]), 4);
}

// A compact window as put_sum writes the same value: its magnitude shifted
// onto the 32-bit digits of the full form, from bit `shift` of them.
template <int N>
void put_window(std::vector<unsigned char>& out, const std::uint64_t (&w)[N], int shift) {
    std::uint64_t mag[N];
    const bool negative = window_magnitude(w, mag);
    std::uint32_t d[2 * N + 1];
    // The shift splits into whole digits (shift / 32) and s bits within one. For a lowest bit of
    // -1 in the sum, shift is 1087: s is 31, and a magnitude of 1 becomes 0x80000000 in digit 33,
    // whose bit 31 is bit 33 * 32 + 31 = 1087.
    const int s = shift & 31;
    std::uint64_t carry = 0;
    for (int i = 0; i < N; ++i) {
        const std::uint64_t v = (mag[i] << s) | carry;
        // With s = 0 nothing crosses into the next word, and the shift by 64 that the formula
        // would ask for is undefined.
        carry = s ? mag[i] >> (64 - s) : 0;
        d[2 * i] = static_cast<std::uint32_t>(v);
        d[2 * i + 1] = static_cast<std::uint32_t>(v >> 32);
    }
    // At most 31 bits are left over, so one digit beyond the 2 * N holds them.
    d[2 * N] = static_cast<std::uint32_t>(carry);
    int first = 0, last = 2 * N;
    while (first <= last && d[first] == 0) ++first;
    while (last >= first && d[last] == 0) --last;
    const int len = last >= first ? last - first + 1 : 0;
    put(out, len ? static_cast<std::uint64_t>(shift / 32 + first) : 0, 2);
    put(out, static_cast<std::uint64_t>(len), 2);
    // The sign is tied to len, so that a zero never carries one.
    put(out, len && negative ? 1 : 0, 1);
    put(out, 0, 3);
    for (int i = 0; i < len; ++i) put(out, d[first + i], 4);
}

// Both sums of a record, in either form, as the one form of their values.
void put_sums(std::vector<unsigned char>& out, const ExactRecord& r) {
    if (r.is_full) {
        put_sum(out, r.full->sum);
        put_sum(out, r.full->squares);
    } else if (r.lo == kNoLow) {
        // Eight zero bytes are the whole head of a zero sum: position, length, sign and reserved
        // bytes.
        put(out, 0, 8);
        put(out, 0, 8);
    } else {
        put_window(out, r.sum, r.lo - ValueSum::low);
        put_window(out, r.squares, 2 * r.lo - SquareSum::low);
    }
}

// The lowest set bit of a normalised full sum's magnitude, as an exponent,
// or kNoLow for zero; and its magnitude into mag.
template <typename Sum>
int lowest_bit_of(const Sum& s) {
    // Works for negative sums too: negation keeps the lowest set bit where it is, as in 4 and -4,
    // both with bit 2.
    for (int i = 0; i < Sum::words; ++i)
        if (s.w[i] != 0) return Sum::low + 32 * i + lowest_bit(static_cast<std::uint64_t>(s.w[i]));
    return kNoLow;
}

// A full sum's value over 2^base into a window (its bits below base are
// zero, and it fits); a digit may start below base, by zero bits.
template <int N, typename Sum>
void window_from(std::uint64_t (&w)[N], Sum s, int base) {
    s.normalize();
    const bool negative = s.w[Sum::words - 1] < 0;
    if (negative) {
        for (auto& v : s.w) v = -v;
        s.normalize();
    }
    window_clear(w);
    // For 0.5 and base -1, digit 33 stands at 2^-32 and holds 2^31: window_add_at drops its 31
    // zero bits and adds 1 at the window's bottom.
    for (int i = 0; i < Sum::words; ++i)
        if (s.w[i] != 0) window_add_at(w, U128{static_cast<std::uint64_t>(s.w[i]), 0}, Sum::low + 32 * i, base, false);
    if (negative) window_negate(w);
}

// A checked record decoded into the full form of `scratch`: into the form
// its values' bits call for, as far as the state shows them. The lowest bit
// is that of the sums (half that of the squares) and of the extremes; the
// top that of the finite extremes, or as high as the squares require.
void place(ExactRecord& r, FullSums& scratch) {
    full_normalize(scratch);
    Span bits;
    for (const std::int64_t key : {r.min_key, r.max_key}) {
        // Empty markers, infinities and zeros have no bits to place, so they must not widen the
        // span.
        if (key == kNoMinimum || key == kNoMaximum) continue;
        double x = from_order_key(key);
        std::uint64_t b;
        std::memcpy(&b, &x, sizeof b);
        if (is_special(b)) continue;
        const Split sp = split_finite(b);
        if (sp.m != 0) bits.take(sp.e + lowest_bit(sp.m), sp.e + bit_length(sp.m));
    }
    const int sum_low = lowest_bit_of(scratch.sum), square_low = lowest_bit_of(scratch.squares);
    // kNoHigh leaves the top alone: a sum may have cancelled, so its size says nothing about the
    // largest value.
    if (sum_low != kNoLow) bits.take(sum_low, kNoHigh);
    // The right shift rounds down, so 2 * lo is never above the squares' lowest bit: -3 gives -2,
    // and the base -4. square_top reads the sums through r.full, which must still point at scratch
    // here.
    if (square_low != kNoLow) bits.take(square_low >> 1, square_top(r));
    r.lo = static_cast<std::int16_t>(bits.lo);
    r.hi = static_cast<std::int16_t>(bits.hi);
    if (span_is_compact(bits.lo, bits.hi)) {
        r.full = nullptr;
        r.is_full = 0;
        if (bits.lo != kNoLow) {
            window_from(r.sum, scratch.sum, bits.lo);
            window_from(r.squares, scratch.squares, 2 * bits.lo);
        }
        return;
    }
    // Cleared before the allocation: if new throws, r must not keep the address of scratch, which
    // records_release would delete.
    r.full = nullptr;
    r.full = new FullSums(scratch);
    r.is_full = 1;
}

// Reads a sum at data[*at, len); false with *error.
template <typename Sum>
bool get_sum(const unsigned char* data, std::size_t len, std::size_t* at, Sum& s, bool may_be_negative,
             const char* name, std::string* error) {
    // *at never passes len, so this unsigned difference cannot wrap.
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
    // Nonzero digits at both ends leave each value a single spelling, so equal sums have equal
    // bytes.
    if (n > 0 && (s.w[lo] == 0 || s.w[lo + n - 1] == 0)) {
        *error = std::string("has a ") + name + " that is not in its shortest form";
        return false;
    }
    // This leaves words that are not normalised; sums_of and place normalise them before using
    // their digits.
    if (negative)
        for (auto& w : s.w) w = -w;
    *at += 4 * static_cast<std::size_t>(n);
    return true;
}

// Needs r.full to point at the decoded sums. The tests run in order: the later ones rely on counts
// already known to be in range.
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
    // Infinities count as extremes and NaN does not, so a record of NaN alone must carry both
    // empty markers.
    const bool has_extremes = r.count > r.nan_count;
    if (has_extremes != (r.min_key != kNoMinimum) || has_extremes != (r.max_key != kNoMaximum)) {
        *error = "has extremes that do not match its counts";
        return false;
    }
    if (has_extremes) {
        const double lo = from_order_key(r.min_key), hi = from_order_key(r.max_key);
        const bool min_is_neg_inf = std::isinf(lo) && lo < 0, max_is_pos_inf = std::isinf(hi) && hi > 0;
        // An infinite extreme must agree with its counter, and a minimum of +inf is possible only
        // when every non-NaN value is +inf; likewise a maximum of -inf.
        if (r.min_key > r.max_key || min_is_neg_inf != (r.neg_inf_count > 0) ||
            max_is_pos_inf != (r.pos_inf_count > 0) || (std::isinf(lo) && lo > 0 && finite + r.neg_inf_count > 0) ||
            (std::isinf(hi) && hi < 0 && finite + r.pos_inf_count > 0)) {
            *error = "has a minimum and maximum that no values give";
            return false;
        }
    }
    if (finite == 0 && !(r.full->sum.is_zero() && r.full->squares.is_zero())) {
        *error = "has sums but no finite values";
        return false;
    }
    // For n finite values, n times the sum of squares is at least the square of the sum: two
    // values with sum 4 need squares of at least 8.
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
        // The two empty keys would turn back into two different NaN patterns; both are written as
        // the one marker instead.
        put(out, r.min_key == kNoMinimum ? kNoExtremeBits : double_bits(from_order_key(r.min_key)), 8);
        put(out, r.max_key == kNoMaximum ? kNoExtremeBits : double_bits(from_order_key(r.max_key)), 8);
        put_sums(out, r);
    }
    // Measured from start, since out may already hold other bytes, and before the trailer's room
    // is added, so the checksum does not cover itself.
    const std::size_t body = out.size() - start;
    out.resize(out.size() + kStateChecksumBytes);
    put_state_checksum(out.data() + start, body);
}

bool records_equal(const ExactRecord& a, const ExactRecord& b, std::vector<unsigned char>& scratch_a,
                   std::vector<unsigned char>& scratch_b) {
    if (a.count != b.count || a.nan_count != b.nan_count || a.pos_inf_count != b.pos_inf_count ||
        a.neg_inf_count != b.neg_inf_count || a.min_key != b.min_key || a.max_key != b.max_key)
        return false;
    // Sums are compared as bytes because equal values may sit in different forms, or in windows
    // with different bases.
    scratch_a.clear();
    scratch_b.clear();
    put_sums(scratch_a, a);
    put_sums(scratch_b, b);
    return scratch_a == scratch_b;
}

bool read_exact_header(const unsigned char* data, std::size_t len, StateHeader* header, std::string* error,
                       StateKind first, StateKind last) {
    // The checksum test reads *header, so it runs only once the header has been accepted.
    return read_state_header(data, len, first, last, header, error) && check_state_checksum(data, len, *header, error);
}

bool decode_exact(const unsigned char* data, std::size_t len, const StateHeader& header, ExactRecord* out,
                  std::string* error) {
    const std::int64_t n = header.records;
    // Records must end where the trailer starts. len must cover header and trailer, or this and
    // the differences below wrap.
    len -= kStateChecksumBytes;
    std::size_t at = kHeaderBytes;
    for (std::int64_t i = 0; i < n; ++i) {
        ExactRecord& r = out[i];
        record_reset(r);
        FullSums scratch;  // read and checked in the full form, then placed
        r.full = &scratch;
        r.is_full = 1;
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
            // The order matters: each get_sum moves `at` past its sum, and check_record needs both
            // sums.
            ok = ok && get_sum(data, len, &at, scratch.sum, true, "sum", &what) &&
                 get_sum(data, len, &at, scratch.squares, false, "sum of squares", &what) && check_record(r, &what);
        } else {
            what = "is truncated";
        }
        if (ok) {
            place(r, scratch);
        } else {
            // scratch dies with this pass, so the pointer must go. Earlier records keep the full
            // forms they own, which the caller releases after a failure too.
            r.full = nullptr;
            r.is_full = 0;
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
