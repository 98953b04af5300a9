// The exact state of an accumulator as bytes (docs/state-format.md): a
// header of 16 bytes, then one record of 48 bytes per stream or group, every
// field little-endian. Pure C++, no interpreter, so that a fuzzer can drive
// the check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/accumulator.hpp"

namespace merovant {

enum class StateKind : std::uint16_t { Stream = 1, Grouped = 2 };

inline constexpr unsigned char kStateMagic[4] = {'M', 'R', 'V', 'S'};
inline constexpr std::uint16_t kStateVersion = 1;
inline constexpr std::size_t kStateHeaderBytes = 16;
inline constexpr std::size_t kStateRecordBytes = 48;
inline constexpr std::int64_t kStateMaxRecords = 2147483647;  // as many groups as a table can have

// The size of a state of n records (1 <= n <= kStateMaxRecords).
constexpr std::size_t state_bytes(std::int64_t n) noexcept {
    return kStateHeaderBytes + static_cast<std::size_t>(n) * kStateRecordBytes;
}

// Writes the state of n records to out, which has state_bytes(n) bytes.
void encode_state(StateKind kind, const Agg* records, std::int64_t n, unsigned char* out) noexcept;

// The same in parts, so that a large table can be written by several
// threads: the header, and records [lo, hi) at their place in out.
void encode_header(StateKind kind, std::int64_t n, unsigned char* out) noexcept;
void encode_records(const Agg* records, std::int64_t lo, std::int64_t hi, unsigned char* out) noexcept;

struct StateHeader {
    StateKind kind;
    std::int64_t records;
};

// Checks data[0, len) in full: header, length, every record. Returns true
// with *header set when it is a state to load; otherwise false with *error
// saying what is wrong. Reads nothing past len and allocates nothing but the
// message.
bool check_state(const unsigned char* data, std::size_t len, StateHeader* header, std::string* error);

// The same in parts: the header and the length (after which data holds
// header->records records), then the records [lo, hi): the first that is not
// a record to load, or hi; and the message for such a record.
bool check_header(const unsigned char* data, std::size_t len, StateHeader* header, std::string* error);
std::int64_t first_bad_record(const unsigned char* data, std::int64_t lo, std::int64_t hi) noexcept;
std::string bad_record_message(const unsigned char* data, std::int64_t i);

// The records [lo, hi) of a checked state into out[lo, hi).
void decode_records(const unsigned char* data, Agg* out, std::int64_t lo, std::int64_t hi) noexcept;

}  // namespace merovant
