#include "core/state_format.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <cstddef>

#include "core/text.hpp"

namespace merovant {

namespace {

// On a little-endian host a record is stored as the Agg struct is laid out,
// so whole tables move with one memcpy.
constexpr bool kRecordIsStruct = std::endian::native == std::endian::little && sizeof(Agg) == kStateRecordBytes &&
                                 offsetof(Agg, count) == 0 && offsetof(Agg, total) == 8 && offsetof(Agg, mean) == 16 &&
                                 offsetof(Agg, m2) == 24 && offsetof(Agg, minimum) == 32 &&
                                 offsetof(Agg, maximum) == 40;

template <typename U>
constexpr void put_le(unsigned char* p, U v) noexcept {
    for (std::size_t i = 0; i < sizeof(U); ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

template <typename U>
U get_le(const unsigned char* p) noexcept {
    U v = 0;
    for (std::size_t i = 0; i < sizeof(U); ++i) v = static_cast<U>(v | static_cast<U>(p[i]) << (8 * i));
    return v;
}

constexpr void put_double(unsigned char* p, double x) noexcept { put_le(p, std::bit_cast<std::uint64_t>(x)); }
double get_double(const unsigned char* p) noexcept { return std::bit_cast<double>(get_le<std::uint64_t>(p)); }

constexpr void put_record(unsigned char* p, const Agg& a) noexcept {
    put_le(p, static_cast<std::uint64_t>(a.count));
    put_double(p + 8, a.total);
    put_double(p + 16, a.mean);
    put_double(p + 24, a.m2);
    put_double(p + 32, a.minimum);
    put_double(p + 40, a.maximum);
}

// Used only where a record is not laid out as the struct.
[[maybe_unused]] Agg get_record(const unsigned char* p) noexcept {
    return Agg{static_cast<std::int64_t>(get_le<std::uint64_t>(p)), get_double(p + 8), get_double(p + 16),
               get_double(p + 24), get_double(p + 32), get_double(p + 40)};
}

std::int64_t get_count(const unsigned char* record) noexcept {
    return static_cast<std::int64_t>(get_le<std::uint64_t>(record));
}

// The bytes of a reset record (agg_reset): a record with count 0 is only
// ever that one, bit for bit.
constexpr std::array<unsigned char, kStateRecordBytes> kResetRecord = [] {
    std::array<unsigned char, kStateRecordBytes> bytes{};
    put_record(bytes.data(), Agg{0, 0.0, 0.0, 0.0, kEmptyMinimum, kEmptyMaximum});
    return bytes;
}();

bool is_reset(const unsigned char* record) noexcept {
    return std::memcmp(record, kResetRecord.data(), kStateRecordBytes) == 0;
}

}  // namespace

bool check_header(const unsigned char* data, std::size_t len, StateHeader* header, std::string* error) {
    const std::size_t magic = len < sizeof kStateMagic ? len : sizeof kStateMagic;
    if (std::memcmp(data, kStateMagic, magic) != 0) {
        *error = "not merovant state data: wrong magic (state data starts with b'MRVS')";
        return false;
    }
    if (len < kStateHeaderBytes) {
        *error = "truncated state data: " + std::to_string(len) + " bytes, but the header alone takes " +
                 std::to_string(kStateHeaderBytes);
        return false;
    }
    const std::uint16_t version = get_le<std::uint16_t>(data + 4);
    if (version != kStateVersion) {
        *error = "unsupported state format version " + std::to_string(version) + " (this merovant reads version " +
                 std::to_string(kStateVersion) + ")";
        return false;
    }
    const std::uint16_t kind = get_le<std::uint16_t>(data + 6);
    if (kind != static_cast<std::uint16_t>(StateKind::Stream) && kind != static_cast<std::uint16_t>(StateKind::Grouped)) {
        *error = "unknown state kind " + std::to_string(kind) + " (1: a single stream, 2: grouped)";
        return false;
    }
    const std::uint64_t n = get_le<std::uint64_t>(data + 8);
    if (n < 1 || n > static_cast<std::uint64_t>(kStateMaxRecords)) {
        *error = "group count " + with_separators(n) + " out of range 1 to " + with_separators(kStateMaxRecords);
        return false;
    }
    if (kind == static_cast<std::uint16_t>(StateKind::Stream) && n != 1) {
        *error = "a single-stream state holds 1 record, but its group count is " + with_separators(n);
        return false;
    }
    // n is at most 2**31 - 1, so the size fits in 64 bits.
    const std::uint64_t expected = state_bytes(static_cast<std::int64_t>(n));
    if (len < expected) {
        *error = "truncated state data: group count " + with_separators(n) + " needs " + with_separators(expected) +
                 " bytes, got " + with_separators(len);
        return false;
    }
    if (len > expected) {
        *error = "trailing bytes: " + with_separators(len - expected) + " after the last of " + with_separators(n) +
                 " record" + (n == 1 ? "" : "s");
        return false;
    }
    *header = StateHeader{static_cast<StateKind>(kind), static_cast<std::int64_t>(n)};
    return true;
}

void encode_header(StateKind kind, std::int64_t n, unsigned char* out) noexcept {
    std::memcpy(out, kStateMagic, sizeof kStateMagic);
    put_le(out + 4, kStateVersion);
    put_le(out + 6, static_cast<std::uint16_t>(kind));
    put_le(out + 8, static_cast<std::uint64_t>(n));
}

void encode_records(const Agg* records, std::int64_t lo, std::int64_t hi, unsigned char* out) noexcept {
    unsigned char* body = out + kStateHeaderBytes;
    if constexpr (kRecordIsStruct) {
        std::memcpy(body + lo * kStateRecordBytes, records + lo, static_cast<std::size_t>(hi - lo) * kStateRecordBytes);
    } else {
        for (std::int64_t i = lo; i < hi; ++i) put_record(body + i * kStateRecordBytes, records[i]);
    }
}

void encode_state(StateKind kind, const Agg* records, std::int64_t n, unsigned char* out) noexcept {
    encode_header(kind, n, out);
    encode_records(records, 0, n, out);
}

std::int64_t first_bad_record(const unsigned char* data, std::int64_t lo, std::int64_t hi) noexcept {
    const unsigned char* body = data + kStateHeaderBytes;
    for (std::int64_t i = lo; i < hi; ++i) {
        const unsigned char* record = body + i * kStateRecordBytes;
        const std::int64_t count = get_count(record);
        if (count < 0 || (count == 0 && !is_reset(record))) return i;
    }
    return hi;
}

std::string bad_record_message(const unsigned char* data, std::int64_t i) {
    const std::int64_t count = get_count(data + kStateHeaderBytes + i * kStateRecordBytes);
    const std::string which = "record " + with_separators(static_cast<std::uint64_t>(i));
    if (count < 0) return which + " has a negative count (" + std::to_string(count) + ")";
    return which + " has count 0 but is not an empty record (sum 0.0, mean 0.0, m2 0.0, min +inf, max -inf)";
}

bool check_state(const unsigned char* data, std::size_t len, StateHeader* header, std::string* error) {
    StateHeader h;
    if (!check_header(data, len, &h, error)) return false;
    const std::int64_t bad = first_bad_record(data, 0, h.records);
    if (bad < h.records) {
        *error = bad_record_message(data, bad);
        return false;
    }
    *header = h;
    return true;
}

void decode_records(const unsigned char* data, Agg* out, std::int64_t lo, std::int64_t hi) noexcept {
    const unsigned char* body = data + kStateHeaderBytes;
    if constexpr (kRecordIsStruct) {
        std::memcpy(out + lo, body + lo * kStateRecordBytes, static_cast<std::size_t>(hi - lo) * kStateRecordBytes);
    } else {
        for (std::int64_t i = lo; i < hi; ++i) out[i] = get_record(body + i * kStateRecordBytes);
    }
}

}  // namespace merovant
