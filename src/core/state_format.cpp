#include "core/state_format.hpp"

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <span>

#include "core/record_check.hpp"
#include "core/stored_bytes.hpp"
#include "core/text.hpp"

namespace merovant {

namespace {

using namespace stored;

// On a little-endian host a record is stored as the Agg struct is laid out,
// so whole tables move with one memcpy.
constexpr bool kRecordIsStruct = std::endian::native == std::endian::little && sizeof(Agg) == kStateRecordBytes &&
                                 offsetof(Agg, count) == 0 && offsetof(Agg, total) == 8 && offsetof(Agg, mean) == 16 &&
                                 offsetof(Agg, m2) == 24 && offsetof(Agg, minimum) == 32 &&
                                 offsetof(Agg, maximum) == 40;

// Records are copied, summed and checked this many at a time, so that the
// checksum and the check read what the copy has just put in the cache.
constexpr std::int64_t kChunkRecords = 1024;

std::uint32_t crc_of(std::uint32_t crc, const unsigned char* p, std::size_t len) noexcept {
    return static_cast<std::uint32_t>(crc32_z(crc, p, len));
}

// The CRC of records as stored: their own bytes where that is the layout.
std::uint32_t crc_of_records(std::uint32_t crc, const Agg* records, std::int64_t n) noexcept {
    if constexpr (kRecordIsStruct) {
        return crc_of(crc, reinterpret_cast<const unsigned char*>(records),
                      static_cast<std::size_t>(n) * kStateRecordBytes);
    } else {
        unsigned char stored[64 * kStateRecordBytes];
        for (std::int64_t i = 0; i < n; i += 64) {
            const std::int64_t k = std::min<std::int64_t>(64, n - i);
            for (std::int64_t j = 0; j < k; ++j) put_record(stored + j * kStateRecordBytes, records[i + j]);
            crc = crc_of(crc, stored, static_cast<std::size_t>(k) * kStateRecordBytes);
        }
        return crc;
    }
}

// The CRC of some bytes followed by `len` more, from the CRC of the first
// alone and that of the rest (XORed in by the caller). zlib's length is a
// long, 32 bits on some platforms: longer shifts go in steps.
std::uint32_t crc_shift(std::uint32_t crc, std::uint64_t len) noexcept {
    constexpr std::uint64_t kStep = std::uint64_t{1} << 30;
    for (; len > kStep; len -= kStep)
        crc = static_cast<std::uint32_t>(crc32_combine(crc, 0, static_cast<z_off_t>(kStep)));
    return static_cast<std::uint32_t>(crc32_combine(crc, 0, static_cast<z_off_t>(len)));
}

void lower_to(std::atomic<std::int64_t>& first, std::int64_t at) noexcept {
    std::int64_t seen = first.load();
    while (at < seen && !first.compare_exchange_weak(seen, at)) {}
}

}  // namespace

void RecordsDigest::add(std::int64_t end, std::uint32_t piece_crc) noexcept {
    const std::uint32_t carried = crc_shift(piece_crc, static_cast<std::uint64_t>(records_ - end) * kStateRecordBytes);
    crc_.fetch_xor(carried);
}

std::uint32_t RecordsDigest::checksum(const unsigned char* header) const noexcept {
    const std::uint32_t head = crc_of(0, header, kStateHeaderBytes);
    return crc_shift(head, static_cast<std::uint64_t>(records_) * kStateRecordBytes) ^ crc_.load();
}

StateWrite::StateWrite(StateKind kind, std::int64_t n, unsigned char* out) noexcept
    : n_(n), out_(out), digest_(n), first_over_cap_(n) {
    std::memcpy(out, kStateMagic, sizeof kStateMagic);
    put_le(out + 4, kStateVersion);
    put_le(out + 6, static_cast<std::uint16_t>(kind));
    put_le(out + 8, static_cast<std::uint64_t>(n));
}

void StateWrite::write(const Agg* records, std::int64_t lo, std::int64_t hi) noexcept {
    unsigned char* body = out_ + kStateHeaderBytes;
    std::uint32_t crc = 0;
    std::int64_t over = hi;
    for (std::int64_t c = lo; c < hi; c += kChunkRecords) {
        const std::int64_t e = std::min(c + kChunkRecords, hi);
        unsigned char* at = body + c * kStateRecordBytes;
        if constexpr (kRecordIsStruct) {
            std::memcpy(at, records + c, static_cast<std::size_t>(e - c) * kStateRecordBytes);
        } else {
            for (std::int64_t i = c; i < e; ++i) put_record(body + i * kStateRecordBytes, records[i]);
        }
        crc = crc_of(crc, at, static_cast<std::size_t>(e - c) * kStateRecordBytes);
        for (std::int64_t i = c; i < e && over == hi; ++i) {
            if (records[i].count > kMaxMergedCount) over = i;
        }
    }
    digest_.add(hi, crc);
    if (over < hi) lower_to(first_over_cap_, over);
}

std::int64_t StateWrite::finish() noexcept {
    put_le(out_ + kStateHeaderBytes + static_cast<std::size_t>(n_) * kStateRecordBytes, digest_.checksum(out_));
    return first_over_cap_.load();
}

std::int64_t encode_state(StateKind kind, const Agg* records, std::int64_t n, unsigned char* out) noexcept {
    StateWrite w(kind, n, out);
    w.write(records, 0, n);
    return w.finish();
}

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
    StateHeader h{};
    std::memcpy(h.bytes, data, kStateHeaderBytes);
    const std::uint16_t version = get_le<std::uint16_t>(h.bytes + 4);
    if (version != kStateVersion && version != kStateVersionWithoutChecksum) {
        *error = "unsupported state format version " + std::to_string(version) + " (this merovant reads versions " +
                 std::to_string(kStateVersionWithoutChecksum) + " and " + std::to_string(kStateVersion) + ")";
        return false;
    }
    const std::uint16_t kind = get_le<std::uint16_t>(h.bytes + 6);
    if (kind != static_cast<std::uint16_t>(StateKind::Stream) &&
        kind != static_cast<std::uint16_t>(StateKind::Grouped)) {
        *error = "unknown state kind " + std::to_string(kind) + " (1: a single stream, 2: grouped)";
        return false;
    }
    const std::uint64_t n = get_le<std::uint64_t>(h.bytes + 8);
    if (n < 1 || n > static_cast<std::uint64_t>(kStateMaxRecords)) {
        *error = "group count " + with_separators(n) + " out of range 1 to " + with_separators(kStateMaxRecords);
        return false;
    }
    if (kind == static_cast<std::uint16_t>(StateKind::Stream) && n != 1) {
        *error = "a single-stream state holds 1 record, but its group count is " + with_separators(n);
        return false;
    }
    // n is at most 2**31 - 1, so the size fits in 64 bits.
    const std::uint64_t expected = state_bytes(static_cast<std::int64_t>(n), version);
    if (len < expected) {
        *error = "truncated state data: group count " + with_separators(n) + " needs " + with_separators(expected) +
                 " bytes, got " + with_separators(len);
        return false;
    }
    if (len > expected) {
        const std::string after = version == kStateVersionWithoutChecksum ? "the last of " : "the checksum after ";
        *error = "trailing bytes: " + with_separators(len - expected) + " after " + after + with_separators(n) +
                 " record" + (n == 1 ? "" : "s");
        return false;
    }
    h.kind = static_cast<StateKind>(kind);
    h.version = version;
    h.records = static_cast<std::int64_t>(n);
    if (version != kStateVersionWithoutChecksum) {
        h.checksum = get_le<std::uint32_t>(data + expected - kStateChecksumBytes);
    }
    *header = h;
    return true;
}

StateLoad::StateLoad(const StateHeader& header) noexcept
    : header_(header), digest_(header.records), first_bad_(header.records) {}

void StateLoad::load(const unsigned char* data, Agg* out, std::int64_t lo, std::int64_t hi) noexcept {
    const unsigned char* body = data + kStateHeaderBytes;
    const bool summed = header_.version != kStateVersionWithoutChecksum;
    std::uint32_t crc = 0;
    std::int64_t bad = hi;
    for (std::int64_t c = lo; c < hi; c += kChunkRecords) {
        const std::int64_t e = std::min(c + kChunkRecords, hi);
        if constexpr (kRecordIsStruct) {
            std::memcpy(out + c, body + c * kStateRecordBytes, static_cast<std::size_t>(e - c) * kStateRecordBytes);
        } else {
            for (std::int64_t i = c; i < e; ++i) out[i] = get_record(body + i * kStateRecordBytes);
        }
        // From here on only the copy is read.
        if (summed) crc = crc_of_records(crc, out + c, e - c);
        if (bad == hi) {
            const std::size_t at = first_unreachable(std::span<const Agg>(out + c, static_cast<std::size_t>(e - c)));
            if (at < static_cast<std::size_t>(e - c)) bad = c + static_cast<std::int64_t>(at);
        }
    }
    if (summed) digest_.add(hi, crc);
    if (bad < hi) lower_to(first_bad_, bad);
}

bool StateLoad::finish(const Agg* out, std::string* error) const {
    if (header_.version != kStateVersionWithoutChecksum) {
        const std::uint32_t actual = digest_.checksum(header_.bytes);
        if (actual != header_.checksum) {
            *error = "corrupt state data: the header and records have CRC-32 " + hex32(actual) +
                     ", but the checksum stored after them is " + hex32(header_.checksum);
            return false;
        }
    }
    const std::int64_t bad = first_bad_.load();
    if (bad < header_.records) {
        *error = unreachable_message(out[bad], bad);
        return false;
    }
    return true;
}

bool load_state(const unsigned char* data, std::size_t len, StateHeader* header, std::vector<Agg>* out,
                std::string* error) {
    StateHeader h;
    if (!check_header(data, len, &h, error)) return false;
    out->assign(static_cast<std::size_t>(h.records), Agg{});
    StateLoad load(h);
    load.load(data, out->data(), 0, h.records);
    if (!load.finish(out->data(), error)) return false;
    *header = h;
    return true;
}

}  // namespace merovant
