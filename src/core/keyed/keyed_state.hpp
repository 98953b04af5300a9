// The exact state of a keyed table as bytes (docs/state-format.md, kind 3):
// the header of every state (core/state_header.hpp), the key and value column
// descriptions and names, the keys column by column (64-bit words, or
// UTF-8/bytes with offsets), the records of each value column, and the
// CRC-32 of all of that.
// Pure C++, so that a fuzzer can drive the check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/keyed/key_table.hpp"
#include "core/keyed/keyed_records.hpp"

namespace merovant::keyed {

inline constexpr std::size_t kMaxTypeName = 32;

// What a state holds besides the keys and the records.
struct KeyedLayout {
    std::vector<std::string> key_types;  // empty: no keys were ever added
    std::vector<std::string> names;      // empty: unnamed value columns
    std::vector<std::string> key_names;  // empty: unnamed key columns (version 3 on)
    int n_values = 1;
};

// The size of the state of `table` (null: no keys yet) with `layout`.
std::size_t keyed_state_bytes(const KeyTable* table, const KeyedLayout& layout) noexcept;

// Writes it to out, which has keyed_state_bytes() bytes.
void encode_keyed_state(const KeyTable* table, const RecordColumns* records, const KeyedLayout& layout,
                        unsigned char* out) noexcept;

// The order a key type name stands for; false for an unknown name.
bool key_order_of(const std::string& type, KeyOrder* out) noexcept;

// Checks data[0, len) in full (the header and checksum through the front,
// then the descriptions, every key, every record) and builds the table and records from it: true with *layout,
// *table and *records set; otherwise false with *error saying what is wrong.
// Allocates no more than the input's size suggests (every count is checked
// against the bytes there are before anything is made).
bool decode_keyed_state(const unsigned char* data, std::size_t len, KeyedLayout* layout,
                        std::unique_ptr<KeyTable>* table, std::unique_ptr<RecordColumns>* records, std::string* error);

}  // namespace merovant::keyed
