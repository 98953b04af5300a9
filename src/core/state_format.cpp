/*
 * Encodes tables of Agg records into checksummed state bytes and loads them back, piece by piece.
 * Each write or load call walks its range in chunks, keeps a CRC and its first offending record in
 * locals, and publishes both once at the end to the shared digest and an atomic minimum.
 * Concurrent calls share only those atomics, as their record ranges are disjoint. The constructor
 * comes first, then the pieces, and finish only after all of them have returned, since it reads
 * the combined results. encode_state and load_state run that sequence with one piece for the whole
 * table.
 */
#include "core/state_format.hpp"

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <span>

#include "core/record_check.hpp"
#include "core/stored_bytes.hpp"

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
    return state_crc(crc, p, len);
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
    // Combining with a second CRC of 0 leaves just the first one, shifted. A step of 2**30 bytes
    // fits a 32-bit long; 3 GiB takes two steps here and the last 1 GiB below. A length of 0
    // leaves crc as it is.
    for (; len > kStep; len -= kStep)
        crc = static_cast<std::uint32_t>(crc32_combine(crc, 0, static_cast<z_off_t>(kStep)));
    return static_cast<std::uint32_t>(crc32_combine(crc, 0, static_cast<z_off_t>(len)));
}

void lower_to(std::atomic<std::int64_t>& first, std::int64_t at) noexcept {
    std::int64_t seen = first.load();
    // A failed exchange reloads seen, so the loop ends once this value is stored or another thread
    // has stored one as low. With 70 and 40 racing, 40 remains whichever comes first.
    while (at < seen && !first.compare_exchange_weak(seen, at)) {}
}

}  // namespace

void RecordsDigest::add(std::int64_t end, std::uint32_t piece_crc) noexcept {
    // With 10 records, the piece [2, 5) has 5 records after it, so its CRC is carried past 240
    // bytes; the last piece is carried past none.
    const std::uint32_t carried = crc_shift(piece_crc, static_cast<std::uint64_t>(records_ - end) * kStateRecordBytes);
    // XOR makes the order of the pieces irrelevant, but a piece added twice would cancel itself
    // out.
    crc_.fetch_xor(carried);
}

std::uint32_t RecordsDigest::checksum(const unsigned char* header) const noexcept {
    const std::uint32_t head = crc_of(0, header, kStateHeaderBytes);
    return crc_shift(head, static_cast<std::uint64_t>(records_) * kStateRecordBytes) ^ crc_.load();
}

StateWrite::StateWrite(StateKind kind, std::int64_t n, unsigned char* out) noexcept
    : n_(n), out_(out), digest_(n), first_over_cap_(n) {
    put_state_header(out, kind, static_cast<std::uint64_t>(n));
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
        // The sum runs over the bytes just written to out, not over the source records, so it
        // describes what the state really holds.
        crc = crc_of(crc, at, static_cast<std::size_t>(e - c) * kStateRecordBytes);
        // Only the first such record is reported, so the scan ends there; later chunks are still
        // copied and summed.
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
    return read_state_header(data, len, StateKind::Stream, StateKind::Grouped, header, error);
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
        // After the first bad record this check is skipped, but copying and summing go on, because
        // finish() needs the CRC of the whole piece.
        if (bad == hi) {
            const std::size_t at = first_unreachable(std::span<const Agg>(out + c, static_cast<std::size_t>(e - c)));
            // The position is relative to the chunk: 5 in the chunk that starts at 2048 is record
            // 2053.
            if (at < static_cast<std::size_t>(e - c)) bad = c + static_cast<std::int64_t>(at);
        }
    }
    if (summed) digest_.add(hi, crc);
    if (bad < hi) lower_to(first_bad_, bad);
}

// out must be the array that load() filled, as the message is built from the record found there.
bool StateLoad::finish(const Agg* out, std::string* error) const {
    if (header_.version != kStateVersionWithoutChecksum) {
        const std::uint32_t actual = digest_.checksum(header_.bytes);
        if (actual != header_.checksum) {
            *error = checksum_error(header_, actual);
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
    // The header check has shown that data is long enough for this many records, so a wrong count
    // cannot ask for far more memory than the input takes.
    out->assign(static_cast<std::size_t>(h.records), Agg{});
    StateLoad load(h);
    load.load(data, out->data(), 0, h.records);
    // On false, out already holds the copied records while *header is untouched; only a true
    // result makes them usable.
    if (!load.finish(out->data(), error)) return false;
    *header = h;
    return true;
}

}  // namespace merovant
