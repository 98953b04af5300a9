/*
 * Turns one sketch or a list of them into bytes and back: a header, one alpha, a body per sketch,
 * then a checksum. A body is 72 bytes of fixed fields followed by the negative and the positive
 * buckets as pairs of varints. Decoding checks the header and checksum first, then the alpha that
 * gives the bucket map, then each body against that map. The caller's output is assigned only
 * after the last check, so a failed decode leaves it as it was.
 */
#include "core/sketch/quantile_state.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "core/state_header.hpp"
#include "core/stored_bytes.hpp"

namespace merovant::sketch {
namespace {

using stored::get_double;
using stored::get_le;
using stored::put_double;
using stored::put_le;

// A sketch's fixed fields: the five counts, the two extremes, the two
// bucket counts; alpha comes once before them all.
constexpr std::size_t kFields = 72;

// Seven bits a byte, lowest first, with the high bit set while more follow: 300 becomes 0xAC 0x02.
// The cast keeps only the low eight bits of v.
void put_varint(std::vector<unsigned char>& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<unsigned char>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<unsigned char>(v));
}

// One varint from [*p, end): false if it runs past end or past 64 bits, or
// is not in its shortest form (so every state has one encoding).
bool get_varint(const unsigned char** p, const unsigned char* end, std::uint64_t* v) noexcept {
    std::uint64_t out = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        if (*p == end) return false;
        const unsigned char byte = *(*p)++;
        // The tenth byte has room for bit 63 alone, so anything above 1 would be lost in the shift
        // or would ask for an eleventh byte.
        if (shift == 63 && byte > 1) return false;
        out |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
        if ((byte & 0x80) == 0) {
            // A last byte of zero adds nothing: 0x85 0x00 would be a second spelling of 5.
            if (byte == 0 && shift != 0) return false;
            *v = out;
            return true;
        }
    }
    return false;
}

// Relies on for_each visiting indices in ascending order, since a smaller one would make the
// difference wrap. Indices 5, 6 and 9 are written as steps 5, 0 and 2, which keeps the varints
// short. The number of pairs is not written here but in the body's fixed fields.
void put_store(std::vector<unsigned char>& out, const BucketStore& store) {
    std::uint64_t next = 0;  // the least index the next bucket may have
    store.for_each([&](std::uint32_t index, std::uint64_t count) {
        put_varint(out, index - next);
        put_varint(out, count);
        next = std::uint64_t{index} + 1;
        return true;
    });
}

bool get_store(const unsigned char** p, const unsigned char* end, std::uint64_t used, std::uint32_t buckets,
               const char* sign, BucketStore* store, std::uint64_t* total, std::string* error) {
    // Mirrors `next` in put_store. As each step is added to one past the last index, the indices
    // can only rise and none can repeat.
    std::uint64_t next = 0;
    for (std::uint64_t k = 0; k < used; ++k) {
        std::uint64_t step = 0, count = 0;
        if (!get_varint(p, end, &step) || !get_varint(p, end, &count)) {
            *error = std::string("the ") + sign + " buckets end early or hold a malformed number (bucket " +
                     std::to_string(k) + " of " + std::to_string(used) + ")";
            return false;
        }
        // step is tested alone first, so that next + step cannot wrap around 64 bits and pass as a
        // small index.
        if (step >= buckets || next + step >= buckets) {
            *error = std::string("a ") + sign + " bucket index past the last (" + std::to_string(buckets - 1) + ")";
            return false;
        }
        // Compared by subtraction because the sum itself could wrap. *total runs on from the
        // negative store to the positive one, so the limit holds for both together.
        if (count == 0 || count > UINT64_MAX - *total) {
            *error = std::string("a ") + sign + " bucket count of " + std::to_string(count) +
                     (count == 0 ? " (buckets held are nonzero)" : " overflows the sketch's count");
            return false;
        }
        store->add(static_cast<std::uint32_t>(next + step), count);
        *total += count;
        next += step + 1;
    }
    return true;
}

// The least and greatest bucket of a store.
struct Span {
    std::uint32_t low, high;
};
// An empty store gives 0 and 0, just like one holding only bucket 0, so callers must test empty()
// first.
Span span_of(const BucketStore& s) {
    Span out{0, 0};
    bool first = true;
    s.for_each([&](std::uint32_t index, std::uint64_t) {
        if (first) out.low = index;
        first = false;
        out.high = index;
        return true;
    });
    return out;
}

// Whether an extreme is what the buckets and counts make it: an infinity
// if one came, else a value of the outermost bucket on its side, else the
// empty marker.
bool extreme_fits(double x, bool lowest, const QuantileSketch::Scalars& s, const BucketStore& neg,
                  const BucketStore& pos, const BucketMap& map) {
    const double inf = HUGE_VAL;
    // "Near" is the side the extreme lies on, negative for the minimum and positive for the
    // maximum; "far" matters only when the near side holds nothing.
    const std::uint64_t inf_near = lowest ? s.inf_negative : s.inf_positive;
    const std::uint64_t inf_far = lowest ? s.inf_positive : s.inf_negative;
    const BucketStore& near = lowest ? neg : pos;
    const BucketStore& far = lowest ? pos : neg;
    if (inf_near != 0) return x == (lowest ? -inf : inf);
    auto in_bucket = [&](const BucketStore& store, bool negative, bool outer_high) {
        // map.index takes only positive finite values, so NaN, zero, infinities and the wrong sign
        // are turned away before it.
        if (!(x == x) || x == 0 || std::isinf(x) || (x < 0) != negative) return false;
        const Span sp = span_of(store);
        // The buckets do not hold the exact extreme, so its bucket is as much as can be compared.
        return map.index(bits_of(std::fabs(x))) == (outer_high ? sp.high : sp.low);
    };
    // The lowest value is the largest negative bucket, or the smallest positive one.
    if (!near.empty()) return in_bucket(near, lowest, true);
    // With no negative values the minimum is the smallest positive one, in the lowest bucket; the
    // maximum mirrors this.
    if (!far.empty()) return in_bucket(far, !lowest, false);
    // If +inf is the only nonzero value that came, it is the minimum too.
    if (inf_far != 0) return x == (lowest ? inf : -inf);
    return x == (lowest ? inf : -inf);
}

void put_body(std::vector<unsigned char>& out, const QuantileSketch& s) {
    const std::size_t at = out.size();
    out.resize(at + kFields);
    // Taken after the resize, which may move the buffer, and not used once put_store starts
    // appending, which may move it again.
    unsigned char* p = out.data() + at;
    const QuantileSketch::Scalars f = s.scalars();
    put_le(p, f.nan);
    put_le(p + 8, f.zeros_negative);
    put_le(p + 16, f.zeros_positive);
    put_le(p + 24, f.inf_negative);
    put_le(p + 32, f.inf_positive);
    put_double(p + 40, f.min_nonzero);
    put_double(p + 48, f.max_nonzero);
    put_le(p + 56, static_cast<std::uint64_t>(s.negative().used()));
    put_le(p + 64, static_cast<std::uint64_t>(s.positive().used()));
    put_store(out, s.negative());
    put_store(out, s.positive());
}

// One sketch's body from [*p, end) into *s (empty, of the state's alpha).
bool get_body(const unsigned char** at, const unsigned char* end, QuantileSketch* s, std::string* error) {
    // A local cursor: *at moves on only when the whole body has been accepted.
    const unsigned char* p = *at;
    if (end - p < static_cast<std::ptrdiff_t>(kFields)) {
        *error = "the fixed fields end early";
        return false;
    }
    QuantileSketch::Scalars f{get_le<std::uint64_t>(p),
                              get_le<std::uint64_t>(p + 8),
                              get_le<std::uint64_t>(p + 16),
                              get_le<std::uint64_t>(p + 24),
                              get_le<std::uint64_t>(p + 32),
                              get_double(p + 40),
                              get_double(p + 48)};
    const std::uint64_t used_neg = get_le<std::uint64_t>(p + 56), used_pos = get_le<std::uint64_t>(p + 64);
    p += kFields;
    const BucketMap& map = s->map();
    if (used_neg > map.buckets || used_pos > map.buckets) {
        *error = "more buckets than a sketch of its alpha has";
        return false;
    }
    // The buckets are gathered in stores of their own, so *s is untouched if a later check fails.
    BucketStore neg, pos;
    std::uint64_t total = 0;
    if (!get_store(&p, end, used_neg, map.buckets, "negative", &neg, &total, error) ||
        !get_store(&p, end, used_pos, map.buckets, "positive", &pos, &total, error))
        return false;
    // Repeats the sum that set() will form for count_, here with overflow checks. The NaNs are
    // left out because count_ does not include them.
    std::uint64_t all = total;
    for (std::uint64_t c : {f.zeros_negative, f.zeros_positive, f.inf_negative, f.inf_positive}) {
        if (c > UINT64_MAX - all) {
            *error = "the counts overflow the sketch's count";
            return false;
        }
        all += c;
    }
    // Without a nonzero value the extremes are +inf and -inf, which would fail the order test
    // below. That test is needed because two values from one bucket can each fit it and still be
    // swapped.
    const bool nonzero = total + f.inf_negative + f.inf_positive != 0;
    if (!extreme_fits(f.min_nonzero, true, f, neg, pos, map) || !extreme_fits(f.max_nonzero, false, f, neg, pos, map) ||
        (nonzero && !(f.min_nonzero <= f.max_nonzero))) {
        *error = "the minimum or maximum does not fit the buckets";
        return false;
    }
    s->set(f, std::move(neg), std::move(pos), total);
    *at = p;
    return true;
}

std::vector<unsigned char> encode(StateKind kind, const QuantileSketch* sketches, std::size_t n) {
    std::vector<unsigned char> out(kStateHeaderBytes + 8, 0);
    put_state_header(out.data(), kind, n);
    // One alpha serves the whole state, so all the sketches must share that of the first. With no
    // sketch to ask, the default fills the field.
    put_double(out.data() + kStateHeaderBytes, n == 0 ? kDefaultAlpha : sketches[0].alpha());
    for (std::size_t i = 0; i < n; ++i) put_body(out, sketches[i]);
    // The length is taken before the checksum's own bytes are added, so the checksum covers
    // everything ahead of it.
    const std::size_t len = out.size();
    out.resize(len + kStateChecksumBytes);
    put_state_checksum(out.data(), len);
    return out;
}

// The sketches of a state of `kind`, each made of the state's alpha.
bool decode(StateKind kind, const unsigned char* data, std::size_t len, std::vector<QuantileSketch>* out,
            std::string* error) {
    StateHeader h{};
    if (!read_state_header(data, len, kind, kind, &h, error) || !check_state_checksum(data, len, h, error))
        return false;
    const unsigned char* p = data + kStateHeaderBytes;
    // The checksum's bytes are cut off here, so no body can read into them.
    const unsigned char* end = data + len - kStateChecksumBytes;
    if (end - p < 8) {
        *error = "truncated state data: no alpha";
        return false;
    }
    const double alpha = get_double(p);
    p += 8;
    // Tested before any sketch is built, because bucket_map searches for its counts on the premise
    // that alpha is in this range. The negated form turns NaN away too.
    if (!(alpha >= kMinAlpha && alpha <= kMaxAlpha)) {
        char text[32];
        std::snprintf(text, sizeof text, "%.17g", alpha);
        *error = std::string("alpha ") + text + " out of range 1e-05 to 0.5";
        return false;
    }
    // Built once and copied for each record, so the search in bucket_map runs once per state and
    // not once per group.
    const QuantileSketch empty(alpha);
    std::vector<QuantileSketch> sketches;
    sketches.reserve(static_cast<std::size_t>(h.records));
    for (std::int64_t i = 0; i < h.records; ++i) {
        sketches.push_back(empty);
        if (!get_body(&p, end, &sketches.back(), error)) {
            if (kind == StateKind::GroupedQuantile) *error = "group " + std::to_string(i) + ": " + *error;
            return false;
        }
    }
    // The bodies must use up the data exactly; leftover bytes would give the same sketches a
    // second encoding.
    if (p != end) {
        *error = "trailing bytes: " + std::to_string(end - p) + " after the buckets";
        return false;
    }
    *out = std::move(sketches);
    return true;
}

}  // namespace

std::vector<unsigned char> encode_quantile(const QuantileSketch& s) { return encode(StateKind::Quantile, &s, 1); }

bool decode_quantile(const unsigned char* data, std::size_t len, QuantileSketch* out, std::string* error) {
    std::vector<QuantileSketch> one;
    if (!decode(StateKind::Quantile, data, len, &one, error)) return false;
    *out = std::move(one[0]);
    return true;
}

// A group's number is not stored: it is the position of its body, so the order of `groups` is part
// of the state.
std::vector<unsigned char> encode_grouped_quantile(const std::vector<QuantileSketch>& groups) {
    return encode(StateKind::GroupedQuantile, groups.data(), groups.size());
}

bool decode_grouped_quantile(const unsigned char* data, std::size_t len, std::vector<QuantileSketch>* out,
                             std::string* error) {
    return decode(StateKind::GroupedQuantile, data, len, out, error);
}

}  // namespace merovant::sketch
