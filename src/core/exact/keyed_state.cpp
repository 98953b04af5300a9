/*
 * Both directions share one layout: the keys, then each value column's records in turn, then a
 * checksum. The encoder reaches records through the sorted key order, and the decoder accepts only
 * keys already in that order, so the i-th record of a column belongs to key i with no remapping.
 * Decoding builds into locals and moves them to the caller's pointers last, so a refused state
 * changes none of the outputs but *error.
 */
#include "core/exact/keyed_state.hpp"

#include "core/exact/exact_state.hpp"
#include "core/text.hpp"

namespace merovant::exact {

void encode_keyed_exact(const keyed::KeyTable* table, const keyed::ExactColumns* records,
                        const keyed::KeyedLayout& layout, std::vector<unsigned char>& out, keyed::KeyThreads pool) {
    const std::int64_t n = table == nullptr ? 0 : table->size();
    // In key order: the bytes then depend on which keys took which values,
    // not on the order the keys came in.
    const std::vector<std::int64_t> order = table == nullptr ? std::vector<std::int64_t>{} : table->sorted_order(pool);
    // out may already hold bytes; the state starts here, and the checksum covers nothing before
    // it.
    const std::size_t start = out.size();
    out.resize(start + keyed::keyed_keys_bytes(table, layout));
    keyed::encode_keyed_keys(StateKind::ExactKeyed, table, layout, out.data() + start, order.data());
    // With no keys the loop ends before records is read, so a null table needs no records.
    for (int j = 0; j < layout.n_values && n > 0; ++j) {
        const ExactRecord* column = records->column(j);
        for (std::int64_t i = 0; i < n; ++i) put_exact_record(column[order[static_cast<std::size_t>(i)]], out);
    }
    // Measured before the checksum's own bytes are added, so they stay outside the sum.
    const std::size_t body = out.size() - start;
    out.resize(out.size() + kStateChecksumBytes);
    put_state_checksum(out.data() + start, body);
}

bool decode_keyed_exact(const unsigned char* data, std::size_t len, keyed::KeyedLayout* layout,
                        std::unique_ptr<keyed::KeyTable>* table, std::unique_ptr<keyed::ExactColumns>* records,
                        std::string* error) {
    keyed::KeyedKeys keys;
    if (!keyed::decode_keyed_keys(data, len, StateKind::ExactKeyed, &keys, error)) return false;
    const std::int64_t n = keys.keys;
    // One form for one table: the keys in key order, as encode writes them.
    if (n > 1) {
        // For keys b, a, c the order is 1, 0, 2: position 0 already differs, and the message names
        // key 1.
        const std::vector<std::int64_t> order = keys.table->sorted_order(keyed::KeyThreads{nullptr, 1});
        for (std::int64_t i = 0; i < n; ++i) {
            if (order[static_cast<std::size_t>(i)] != i) {
                *error = "key " + with_separators(static_cast<std::uint64_t>(order[static_cast<std::size_t>(i)])) +
                         " is out of key order (an order-free keyed state holds its keys sorted)";
                return false;
            }
        }
    }
    // Every record takes its six fields and two sum heads at least: the
    // records are made only for as many as the bytes can hold.
    constexpr std::size_t kLeastRecord = 64;
    const auto wanted = static_cast<std::size_t>(n) * static_cast<std::size_t>(keys.layout.n_values);
    // Dividing avoids a product with 64 that could overflow. With 200 bytes left, 200 / 64 = 3, so
    // 2 keys of 2 columns (4 records) are refused before anything is allocated.
    if ((keys.end - keys.records_at) / kLeastRecord < wanted) {
        *error = "truncated state data: " + with_separators(static_cast<std::uint64_t>(n)) + " keys of " +
                 std::to_string(keys.layout.n_values) + " value columns need more than the " +
                 with_separators(keys.end - keys.records_at) + " bytes after the keys";
        return false;
    }
    auto recs = std::make_unique<keyed::ExactColumns>(keys.layout.n_values);
    recs->resize(n);
    // One cursor runs through all columns: each starts where the previous one ended.
    std::size_t at = keys.records_at;
    for (int j = 0; j < keys.layout.n_values; ++j) {
        std::string what;
        if (!get_exact_records(data, keys.end, &at, n, recs->column(j), &what)) {
            *error = "not a valid order-free keyed state: value column " + std::to_string(j) + ": " + what;
            return false;
        }
        // Only compact records widen the column's span; full ones are passed over.
        auto& span = recs->state(j).compact_span;
        for (std::int64_t i = 0; i < n; ++i) {
            const ExactRecord& r = recs->column(j)[i];
            if (!r.is_full) span.take(r.lo, r.hi);
        }
    }
    if (at != keys.end) {
        *error = "trailing bytes: " + with_separators(keys.end - at) + " after the last record";
        return false;
    }
    *layout = std::move(keys.layout);
    *table = std::move(keys.table);
    *records = std::move(recs);
    return true;
}

}  // namespace merovant::exact
