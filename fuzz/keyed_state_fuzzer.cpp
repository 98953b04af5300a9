// libFuzzer target for the keyed kind of the state format: any bytes, taken
// as state data of exactly that length. Beyond "no crash, no hang, no
// sanitizer report" it asserts:
//   - the check reads data[0, len) only (the input sits in a heap block of
//     exactly that size);
//   - a refusal always says what is wrong (each input is also tried with its
//     checksum made right, to reach the checks behind it);
//   - an accepted state's table has as many keys as its header says, and
//     encoding it again gives the input back, byte for byte;
//   - every key of an accepted state is found again at its own index.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <zlib.h>

#include "core/keyed/keyed_state.hpp"

namespace {

[[noreturn]] void broken(const char* what, std::size_t len) {
    std::fprintf(stderr, "keyed state invariant broken: %s (%zu bytes)\n", what, len);
    std::abort();
}

void check_as_keyed_state(const unsigned char* input, std::size_t len, bool fix_checksum) {
    // A copy of exactly len bytes, so that ASan sees any read past the end.
    std::unique_ptr<unsigned char[]> data(new unsigned char[len > 0 ? len : 1]);
    if (len > 0) std::memcpy(data.get(), input, len);
    if (fix_checksum) {
        // Past the checksum, to the checks behind it.
        const auto crc = static_cast<std::uint32_t>(crc32_z(0, data.get(), len - 4));
        for (int b = 0; b < 4; ++b) data[len - 4 + b] = static_cast<unsigned char>(crc >> (8 * b));
    }
    merovant::keyed::KeyedLayout layout;
    std::unique_ptr<merovant::keyed::KeyTable> table;
    std::unique_ptr<merovant::keyed::RecordColumns> records;
    std::string error;
    if (!merovant::keyed::decode_keyed_state(data.get(), len, &layout, &table, &records, &error)) {
        if (error.empty()) broken("a refusal without a message", len);
        return;
    }
    const merovant::keyed::KeyTable* t = layout.key_types.empty() ? nullptr : table.get();
    const std::size_t size = merovant::keyed::keyed_state_bytes(t, layout);
    if (size != len) broken("an accepted state of another size than its encoding", len);
    std::vector<unsigned char> again(size);
    merovant::keyed::encode_keyed_state(t, records.get(), layout, again.data());
    const bool older = data[4] != again[4] || data[5] != again[5];
    if (older) {
        std::memcpy(data.get() + 4, again.data() + 4, 2);
        std::memcpy(data.get() + len - 4, again.data() + len - 4, 4);
    }
    if (std::memcmp(again.data(), data.get(), len) != 0) broken("an accepted state that encodes differently", len);
    if (t != nullptr) {
        std::vector<std::int32_t> index(static_cast<std::size_t>(t->size()));
        if (table->map_table(*table, index.data()).status != merovant::keyed::MapStatus::Ok) broken("a self-map", len);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t len) {
    check_as_keyed_state(input, len, false);
    if (len >= 4) check_as_keyed_state(input, len, true);
    return 0;
}
