// libFuzzer target for the order-free keyed kind of the state format: any
// bytes, taken as state data of exactly that length (each input is also
// tried with its checksum made right, to reach the checks behind it).
// Beyond "no crash, no hang, no sanitizer report" it asserts:
//   - the check reads data[0, len) only (the input sits in a heap block of
//     exactly that size);
//   - a refusal always says what is wrong;
//   - an accepted state has its one form: encoding what was decoded gives
//     the input back, byte for byte;
//   - every key of an accepted state is found again at its own index, and
//     every record reads out without fault.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/exact/exact_summary.hpp"
#include "core/exact/keyed_state.hpp"

namespace {

[[noreturn]] void broken(const char* what, std::size_t len) {
    std::fprintf(stderr, "order-free keyed state invariant broken: %s (%zu bytes)\n", what, len);
    std::abort();
}

void check_as_state(const std::uint8_t* input, std::size_t len, bool fix_checksum) {
    std::unique_ptr<unsigned char[]> data(new unsigned char[len > 0 ? len : 1]);
    if (len > 0) std::memcpy(data.get(), input, len);
    if (fix_checksum) {
        const std::uint32_t crc = merovant::state_crc(0, data.get(), len - 4);
        for (int b = 0; b < 4; ++b) data[len - 4 + b] = static_cast<unsigned char>(crc >> (8 * b));
    }
    merovant::keyed::KeyedLayout layout;
    std::unique_ptr<merovant::keyed::KeyTable> table;
    std::unique_ptr<merovant::keyed::ExactColumns> records;
    std::string error;
    if (!merovant::exact::decode_keyed_exact(data.get(), len, &layout, &table, &records, &error)) {
        if (error.empty()) broken("a refusal without a message", len);
        return;
    }
    const merovant::keyed::KeyTable* t = layout.key_types.empty() ? nullptr : table.get();
    std::vector<unsigned char> again;
    merovant::exact::encode_keyed_exact(t, records.get(), layout, again);
    if (again.size() != len || std::memcmp(again.data(), data.get(), len) != 0) broken("not in its one form", len);
    if (t != nullptr) {
        std::vector<std::int32_t> index(static_cast<std::size_t>(t->size()));
        if (table->map_table(*table, index.data()).status != merovant::keyed::MapStatus::Ok) broken("a self-map", len);
        for (std::size_t i = 0; i < index.size(); ++i)
            if (index[i] != static_cast<std::int32_t>(i)) broken("a key found at another index", len);
    }
    for (int j = 0; j < records->columns(); ++j) {
        for (std::int64_t i = 0; i < records->size(); ++i) {
            merovant::exact::ExactRecord& r = records->column(j)[i];
            if (r.count > 0) (void)merovant::exact::summarize(r);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t len) {
    check_as_state(input, len, false);
    if (len >= 4) check_as_state(input, len, true);
    return 0;
}
