/*
 * Holds the table of state kinds, and reads, checks and writes the header and checksum that their
 * states share. Reading goes from the magic to the kind, version and count, then to the length
 * these imply, so that each check builds on fields already accepted. An accepted header carries a
 * copy of its bytes, the stored checksum if its version has one, and a pointer to its table row.
 * Comparing the checksum is a separate, later step. The table drives limits, sizes, the version
 * written and the wording of errors, so editing a row changes them together.
 */
#include "core/state_header.hpp"

#include <zlib.h>

#include <cstring>

#include "core/stored_bytes.hpp"
#include "core/text.hpp"

namespace merovant {

namespace {

using namespace stored;

constexpr std::uint64_t kMaxTable = 2147483647;  // as many groups, or keys, as a table can have

// Every kind, by number. Plain records are 48 bytes; a keyed state holds at
// least a word and a flag per key and a record per key and value column; an
// order-free record at least its six fields and two empty sums; a
// distinct-count sketch at least its 16 bytes of fields.
constexpr StateKindInfo kKinds[] = {
    {StateKind::Stream, "a single stream", "single-stream", "group count", "the header and records", 1, 2, 1, 1, 48,
     true},
    {StateKind::Grouped, "grouped", "grouped", "group count", "the header and records", 1, 2, 1, kMaxTable, 48, true},
    {StateKind::Keyed, "keyed", "keyed", "key count", "the header, keys and records", 2, 3, 0, kMaxTable, 9 + 48,
     false},
    {StateKind::ExactStream, "order-free single stream", "order-free single-stream", "group count",
     "the header and records", 2, 2, 1, 1, 64, false},
    {StateKind::ExactGrouped, "order-free grouped", "order-free grouped", "group count", "the header and records", 2, 2,
     1, kMaxTable, 64, false},
    // Quantile sketches: alpha, then each sketch's fixed fields and buckets
    // (quantile_state.cpp).
    {StateKind::Quantile, "quantile sketch", "quantile-sketch", "sketch count", "the header and buckets", 2, 2, 1, 1,
     80, false},
    {StateKind::GroupedQuantile, "grouped quantile sketch", "grouped quantile-sketch", "group count",
     "the header and buckets", 2, 2, 1, kMaxTable, 72, false},
    {StateKind::Distinct, "distinct count", "distinct-count", "sketch count", "the header and the sketch", 2, 2, 1, 1,
     16, false},
    {StateKind::DistinctGrouped, "grouped distinct count", "grouped distinct-count", "group count",
     "the header and the sketches", 2, 2, 1, kMaxTable, 16, false},
};

std::string known_kinds() {
    std::string out;
    for (const StateKindInfo& k : kKinds) {
        if (!out.empty()) out += ", ";
        out += std::to_string(static_cast<unsigned>(k.kind)) + ": " + k.what;
    }
    return out;
}

std::string versions_of(const StateKindInfo& k) {
    if (k.oldest == k.written) return "version " + std::to_string(k.written);
    // Oldest 1 and written 2 read as "versions 1 and 2"; a wider range, such as 1 and 3, would
    // read as "versions 1 to 3".
    const char* joint = k.written == k.oldest + 1 ? " and " : " to ";
    return "versions " + std::to_string(k.oldest) + joint + std::to_string(k.written);
}

// "a keyed state", "an order-free grouped state".
std::string a_state(const StateKindInfo& k) {
    const bool vowel = std::strchr("aeiou", k.state[0]) != nullptr;
    return std::string(vowel ? "an " : "a ") + k.state + " state";
}

}  // namespace

// The result points into the constant table, so it stays valid for the whole run and a StateHeader
// can keep it. An unknown number gives null, which has to be handled before the row is used.
const StateKindInfo* state_kind_info(std::uint16_t kind) noexcept {
    for (const StateKindInfo& k : kKinds) {
        if (static_cast<std::uint16_t>(k.kind) == kind) return &k;
    }
    return nullptr;
}

bool is_state_file(const unsigned char* data, std::size_t len) noexcept {
    return len >= sizeof kStateFileMagic && std::memcmp(data, kStateFileMagic, sizeof kStateFileMagic) == 0;
}

bool read_state_header(const unsigned char* data, std::size_t len, StateHeader* header, std::string* error) {
    // Data shorter than the magic is compared as far as it goes: a matching prefix such as MRV is
    // reported as truncated below, not as a wrong magic, and so is empty data.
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
    // The fields below are decoded from this copy, and StateLoad sums the same bytes, so the
    // header it sums is the one that was checked.
    std::memcpy(h.bytes, data, kStateHeaderBytes);
    const std::uint16_t version = get_le<std::uint16_t>(h.bytes + 4);
    const std::uint16_t kind = get_le<std::uint16_t>(h.bytes + 6);
    const StateKindInfo* info = state_kind_info(kind);
    if (info == nullptr) {
        *error = "unknown state kind " + std::to_string(kind) + " (" + known_kinds() + ")";
        return false;
    }
    if (version < info->oldest || version > info->written) {
        *error = "unsupported state format version " + std::to_string(version) + " of " + a_state(*info) +
                 " (this merovant reads " + versions_of(*info) + ")";
        return false;
    }
    const std::uint64_t n = get_le<std::uint64_t>(h.bytes + 8);
    // This has to come before the size is computed: a count of 2**60 with 48-byte records would
    // wrap the product to 0, and a short input would then pass the length test.
    if (n < info->least || n > info->most) {
        if (info->least == info->most) {
            *error = a_state(*info) + " holds " + with_separators(info->least) + " record, but its " +
                     info->count_name + " is " + with_separators(n);
        } else {
            *error = std::string(info->count_name) + " " + with_separators(n) + " out of range " +
                     with_separators(info->least) + " to " + with_separators(info->most);
        }
        return false;
    }
    // n is at most 2**31 - 1, so the size fits in 64 bits.
    const std::uint64_t trailer = has_checksum(version) ? kStateChecksumBytes : 0;
    // For 3 grouped records the body is 144 bytes. For kinds without a fixed size this is only a
    // floor, so code that decodes their variable parts must still check its own bounds.
    const std::uint64_t expected = kStateHeaderBytes + n * info->record_bytes + trailer;
    const std::string count = std::string(info->count_name) + " " + with_separators(n);
    if (len < expected) {
        *error = "truncated state data: " + count + " needs " + (info->fixed_size ? "" : "at least ") +
                 with_separators(expected) + " bytes, got " + with_separators(len);
        return false;
    }
    if (info->fixed_size && len > expected) {
        const std::string after = has_checksum(version) ? "the checksum after " : "the last of ";
        *error = "trailing bytes: " + with_separators(len - expected) + " after " + after + with_separators(n) +
                 " record" + (n == 1 ? "" : "s");
        return false;
    }
    h.kind = info->kind;
    h.version = version;
    h.records = static_cast<std::int64_t>(n);
    h.info = info;
    // The length test has counted the trailer, so these bytes exist. They are the last of the
    // data, which for a fixed-size kind means right after the records. Without a checksum the
    // field stays 0.
    if (has_checksum(version)) h.checksum = get_le<std::uint32_t>(data + len - kStateChecksumBytes);
    *header = h;
    return true;
}

bool read_state_header(const unsigned char* data, std::size_t len, StateKind first, StateKind last, StateHeader* header,
                       std::string* error) {
    // The kind first: a state of another kind is named as such, whatever
    // else about it would be refused.
    if (len >= kStateHeaderBytes && std::memcmp(data, kStateMagic, sizeof kStateMagic) == 0) {
        const std::uint16_t kind = get_le<std::uint16_t>(data + 6);
        // The range is by number, so a kind numbered between first and last is accepted too. Both
        // ends must be in the table, as their rows are used without a null test; the kind found in
        // the data may be missing from it.
        if (kind < static_cast<std::uint16_t>(first) || kind > static_cast<std::uint16_t>(last)) {
            const StateKindInfo* info = state_kind_info(kind);
            *error = "not " + a_state(*state_kind_info(static_cast<std::uint16_t>(first)));
            if (first != last) *error += " or " + a_state(*state_kind_info(static_cast<std::uint16_t>(last)));
            *error +=
                ": " + (info != nullptr ? a_state(*info) + " (kind " + std::to_string(kind) + ")"
                                        : "unknown state kind " + std::to_string(kind) + " (" + known_kinds() + ")");
            return false;
        }
    }
    return read_state_header(data, len, header, error);
}

std::uint32_t state_crc(std::uint32_t crc, const unsigned char* p, std::size_t len) noexcept {
    // crc32_z takes its length as a size_t, so one call can cover a state of more than 4 GiB.
    return static_cast<std::uint32_t>(crc32_z(crc, p, len));
}

std::string checksum_error(const StateHeader& header, std::uint32_t actual) {
    return std::string("corrupt state data: ") + header.info->contents + " have CRC-32 " + hex32(actual) +
           ", but the checksum stored after them is " + hex32(header.checksum);
}

bool check_state_checksum(const unsigned char* data, std::size_t len, const StateHeader& header, std::string* error) {
    if (!has_checksum(header.version)) return true;
    // len must be the length that read_state_header accepted: that is what keeps the subtraction
    // from wrapping and ends the sum just before the trailer.
    const std::uint32_t actual = state_crc(0, data, len - kStateChecksumBytes);
    if (actual == header.checksum) return true;
    *error = checksum_error(header, actual);
    return false;
}

void put_state_header(unsigned char* out, StateKind kind, std::uint64_t count) noexcept {
    std::memcpy(out, kStateMagic, sizeof kStateMagic);
    // The version comes from the table, so raising it there changes what is written here. The row
    // is used without a null test, so kind must be in the table, and count is stored without a
    // check against its limits.
    put_le(out + 4, state_kind_info(static_cast<std::uint16_t>(kind))->written);
    put_le(out + 6, static_cast<std::uint16_t>(kind));
    put_le(out + 8, count);
}

// len leaves out the checksum itself, so out needs kStateChecksumBytes more behind it. The header
// and contents must be final by now, since a later change would no longer match the sum.
void put_state_checksum(unsigned char* out, std::size_t len) noexcept { put_le(out + len, state_crc(0, out, len)); }

}  // namespace merovant
