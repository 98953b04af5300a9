// The state of an order-free keyed table as bytes (docs/state-format.md,
// kind 6): the keyed kinds' header, descriptions, names and keys
// (core/keyed/keyed_state.hpp), then each value column's records, key 0
// first, in the order-free kinds' record form (core/exact/exact_state.hpp),
// then the CRC-32 of all of that. The keys are written in key order (as
// KeyTable::sorted_order gives it), so the bytes depend only on the keys and
// on the multiset of values each key took: not on the order of the rows,
// the batches, the merges or the threads. A loaded table numbers its keys
// in that order.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "core/keyed/keyed_state.hpp"

namespace merovant::exact {

// Appends the state of `table` (null: no keys yet) and its records to out;
// the keys are sorted on `pool` (more than one thread: from a section that
// released the interpreter lock).
void encode_keyed_exact(const keyed::KeyTable* table, const keyed::ExactColumns* records,
                        const keyed::KeyedLayout& layout, std::vector<unsigned char>& out,
                        keyed::KeyThreads pool = {nullptr, 1});

// Checks data[0, len) in full and builds the table and records from it, as
// decode_keyed_state does for the plain kind; false with *error.
bool decode_keyed_exact(const unsigned char* data, std::size_t len, keyed::KeyedLayout* layout,
                        std::unique_ptr<keyed::KeyTable>* table, std::unique_ptr<keyed::ExactColumns>* records,
                        std::string* error);

}  // namespace merovant::exact
