// The single-stream and grouped kinds of the state format
// (docs/state-format.md): after the header of every state
// (core/state_header.hpp), one record of 48 bytes per stream or group, every
// field little-endian, and (from version 2 on) the CRC-32 of all of that. Pure C++,
// no interpreter, so that a fuzzer can drive the checks.
//
// Large tables are written and loaded in pieces, on several threads at once:
// StateWrite and StateLoad take the pieces in any order, and their checksum
// and verdict do not depend on how the table was cut.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/accumulator.hpp"
#include "core/state_header.hpp"

namespace merovant {

// Version 2 is written; version 1, the same without the checksum, is read.
inline constexpr std::uint16_t kStateVersion = 2;
inline constexpr std::size_t kStateRecordBytes = 48;
inline constexpr std::int64_t kStateMaxRecords = 2147483647;  // as many groups as a table can have

// The size of a state of n records (1 <= n <= kStateMaxRecords).
constexpr std::size_t state_bytes(std::int64_t n, std::uint16_t version = kStateVersion) noexcept {
    return kStateHeaderBytes + static_cast<std::size_t>(n) * kStateRecordBytes +
           (version == kStateVersionWithoutChecksum ? 0 : kStateChecksumBytes);
}

// The CRC-32 of a state's records (zlib's, which Python's zlib.crc32 gives),
// gathered from pieces in any order and on any threads: a CRC is linear, so
// the CRC of the whole is the XOR of each piece's CRC carried past the bytes
// that follow the piece.
class RecordsDigest {
public:
    explicit RecordsDigest(std::int64_t records) noexcept : records_(records) {}
    // Takes the CRC of the stored bytes of a piece of records that ends
    // before record `end`.
    void add(std::int64_t end, std::uint32_t piece_crc) noexcept;
    // The checksum of a state: the CRC of its header and of all the records.
    std::uint32_t checksum(const unsigned char* header) const noexcept;

private:
    std::int64_t records_;
    std::atomic<std::uint32_t> crc_{0};
};

// Writes the current version of a state of n records into out, which has
// state_bytes(n) bytes: the header at once, records [lo, hi) by write() (on
// any threads, each record once), the checksum by finish(). finish() returns
// the first record whose count a state cannot hold, or n: a count above
// kMaxMergedCount, which only adding values after a merge to the cap
// reaches, and which loading refuses.
class StateWrite {
public:
    StateWrite(StateKind kind, std::int64_t n, unsigned char* out) noexcept;
    void write(const Agg* records, std::int64_t lo, std::int64_t hi) noexcept;
    std::int64_t finish() noexcept;

private:
    std::int64_t n_;
    unsigned char* out_;
    RecordsDigest digest_;
    std::atomic<std::int64_t> first_over_cap_;
};

// The whole state in one call; returns what StateWrite::finish() does.
std::int64_t encode_state(StateKind kind, const Agg* records, std::int64_t n, unsigned char* out) noexcept;

// The front (core/state_header.hpp) for a single-stream or grouped state:
// true with *header set, or false with *error saying what is wrong (a state
// of another kind is refused with its kind named).
bool check_header(const unsigned char* data, std::size_t len, StateHeader* header, std::string* error);

// Loads the records of a state whose header checked out: load() copies
// records [lo, hi) of data into out[lo, hi) and checks the copy (on any
// threads, each record once), so that data changed meanwhile by another
// thread cannot slip a record past the check; finish() then gives the
// verdict on the records in out: the checksum (version 2) first, then the
// first record that breaks a relation of core/record_check.hpp.
class StateLoad {
public:
    explicit StateLoad(const StateHeader& header) noexcept;
    void load(const unsigned char* data, Agg* out, std::int64_t lo, std::int64_t hi) noexcept;
    bool finish(const Agg* out, std::string* error) const;

private:
    StateHeader header_;
    RecordsDigest digest_;
    std::atomic<std::int64_t> first_bad_;
};

// Header, records and verdict in one call: true with *header and *out set
// (out as large as the records the data holds), or false with *error.
bool load_state(const unsigned char* data, std::size_t len, StateHeader* header, std::vector<Agg>* out,
                std::string* error);

}  // namespace merovant
