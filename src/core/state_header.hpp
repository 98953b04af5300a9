// The front of every state (docs/state-format.md): the 16-byte header that
// every kind shares (magic, version, kind, count), the table of kinds, and
// the CRC-32 trailer. Every state is read through here first, so that the
// kind, its versions and the checksum are checked, and worded, in one place;
// each kind's codec then reads only its own body. Pure C++, no interpreter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace merovant {

enum class StateKind : std::uint16_t {
    Stream = 1,
    Grouped = 2,
    Keyed = 3,
    ExactStream = 4,
    ExactGrouped = 5,
    Quantile = 7,
    GroupedQuantile = 8,
    Distinct = 9,
    DistinctGrouped = 10,
};

inline constexpr unsigned char kStateMagic[4] = {'M', 'R', 'V', 'S'};
// The command's state files (a JSON header of names around states) start
// with this instead; the front only recognises them.
inline constexpr unsigned char kStateFileMagic[4] = {'M', 'R', 'V', 'D'};
inline constexpr std::size_t kStateHeaderBytes = 16;
inline constexpr std::size_t kStateChecksumBytes = 4;
// The one version without a checksum: the first of the plain kinds.
inline constexpr std::uint16_t kStateVersionWithoutChecksum = 1;

// What the front knows of a kind. A new kind is one more row in
// state_header.cpp's table.
struct StateKindInfo {
    StateKind kind;
    const char* what;         // in "unknown state kind 0 (1: a single stream, ...)"
    const char* state;        // in "a keyed state", "not a grouped state"
    const char* count_name;   // the header's count: "group count", "key count"
    const char* contents;     // in "corrupt state data: the header and records have CRC-32 ..."
    std::uint16_t oldest;     // the versions read: oldest to written
    std::uint16_t written;
    std::uint64_t least;      // the count's range
    std::uint64_t most;
    std::size_t record_bytes;  // per counted item: exact if fixed_size, else the least it takes
    bool fixed_size;
};

// The row of a kind number, or null for an unknown one.
const StateKindInfo* state_kind_info(std::uint16_t kind) noexcept;

struct StateHeader {
    StateKind kind;
    std::uint16_t version;
    std::int64_t records;                    // the header's count
    unsigned char bytes[kStateHeaderBytes];  // the header as read, once
    std::uint32_t checksum;                  // as stored (versions with one)
    const StateKindInfo* info;
};

// Whether the version has the CRC-32 trailer.
constexpr bool has_checksum(std::uint16_t version) noexcept { return version != kStateVersionWithoutChecksum; }

// Whether data starts like a state file of the command.
bool is_state_file(const unsigned char* data, std::size_t len) noexcept;

// Checks the header and the length of data[0, len): the magic, the kind
// (any known one), its version, its count, and that the length fits them
// (exactly for the fixed-size kinds; at least as many bytes as the count
// needs for the others). True with *header set (the stored checksum read),
// else false with *error saying what is wrong. Reads each byte it uses once.
bool read_state_header(const unsigned char* data, std::size_t len, StateHeader* header, std::string* error);

// The same for a state that must be of one of the kinds [first, last]: any
// other kind is refused with its name ("not a keyed state: ...").
bool read_state_header(const unsigned char* data, std::size_t len, StateKind first, StateKind last, StateHeader* header,
                       std::string* error);

// zlib's CRC-32 (Python's zlib.crc32), continued from crc.
std::uint32_t state_crc(std::uint32_t crc, const unsigned char* p, std::size_t len) noexcept;

// The message of a checksum that does not match.
std::string checksum_error(const StateHeader& header, std::uint32_t actual);

// Checks the trailer of data[0, len) against all that comes before it, for
// the kinds whose codecs read the input in one piece: false with *error.
bool check_state_checksum(const unsigned char* data, std::size_t len, const StateHeader& header, std::string* error);

// Writes the header of a state in its kind's written version.
void put_state_header(unsigned char* out, StateKind kind, std::uint64_t count) noexcept;

// Writes the CRC-32 of out[0, len) at out + len.
void put_state_checksum(unsigned char* out, std::size_t len) noexcept;

}  // namespace merovant
