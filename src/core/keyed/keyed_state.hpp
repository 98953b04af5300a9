// The exact state of a keyed table as bytes (docs/state-format.md, kind 3):
// the common header (magic, version, kind, count), the key and value column
// descriptions, the keys column by column (64-bit words, or UTF-8/bytes with
// offsets), the records of each value column, and the CRC-32 of all of that.
// Pure C++, so that a fuzzer can drive the check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/keyed/key_table.hpp"
#include "core/keyed/keyed_records.hpp"

namespace merovant::keyed {

inline constexpr std::uint16_t kKeyedStateKind = 3;
// The layout version of the keyed kind: 2, as the other kinds write, with
// the CRC-32 of all that comes before it at the end.
inline constexpr std::uint16_t kKeyedStateVersion = 2;
inline constexpr std::size_t kMaxTypeName = 32;

// What a state holds besides the keys and the records.
struct KeyedLayout {
    std::vector<std::string> key_types;  // empty: no keys were ever added
    std::vector<std::string> names;      // empty: unnamed value columns
    int n_values = 1;
};

// The size of the state of `table` (null: no keys yet) with `layout`.
std::size_t keyed_state_bytes(const KeyTable* table, const KeyedLayout& layout) noexcept;

// Writes it to out, which has keyed_state_bytes() bytes.
void encode_keyed_state(const KeyTable* table, const RecordColumns* records, const KeyedLayout& layout,
                        unsigned char* out) noexcept;

// The order a key type name stands for; false for an unknown name.
bool key_order_of(const std::string& type, KeyOrder* out) noexcept;

// Checks data[0, len) in full (header, descriptions, every key, every
// record) and builds the table and records from it: true with *layout,
// *table and *records set; otherwise false with *error saying what is wrong.
// Allocates no more than the input's size suggests (every count is checked
// against the bytes there are before anything is made).
bool decode_keyed_state(const unsigned char* data, std::size_t len, KeyedLayout* layout,
                        std::unique_ptr<KeyTable>* table, std::unique_ptr<RecordColumns>* records, std::string* error);

// Whether data starts like a keyed state (magic and kind).
bool is_keyed_state(const unsigned char* data, std::size_t len) noexcept;

}  // namespace merovant::keyed
