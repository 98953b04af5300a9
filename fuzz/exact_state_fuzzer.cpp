// libFuzzer target for the order-free kinds' decoder: any bytes, taken as
// a state (each input is also tried with its checksum made right, to reach
// the checks behind it). Beyond "no crash, no hang, no sanitizer report" it
// asserts:
//   - the header check and the decoder read data[0, len) only (the input
//     sits in a heap block of exactly that size);
//   - a refusal always says what is wrong;
//   - an accepted state has the one shortest form: encoding what was decoded
//     gives the input back, byte for byte;
//   - every accepted record reads out without fault (correct rounding runs
//     on it), so nothing a loaded state holds can crash a read-out.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/exact/exact_state.hpp"
#include "core/exact/exact_summary.hpp"

namespace {

using merovant::exact::ExactRecord;

[[noreturn]] void broken(const char* what, std::size_t len) {
    std::fprintf(stderr, "order-free state invariant broken: %s (%zu bytes)\n", what, len);
    std::abort();
}

void check_as_exact_state(const std::uint8_t* input, std::size_t len, bool fix_checksum) {
    std::unique_ptr<unsigned char[]> data(new unsigned char[len ? len : 1]);
    if (len) std::memcpy(data.get(), input, len);
    if (fix_checksum) {
        const std::uint32_t crc = merovant::state_crc(0, data.get(), len - 4);
        for (int b = 0; b < 4; ++b) data[len - 4 + b] = static_cast<unsigned char>(crc >> (8 * b));
    }
    merovant::StateHeader header;
    std::string error;
    if (!merovant::exact::read_exact_header(data.get(), len, &header, &error)) {
        if (error.empty()) broken("a refused header without a message", len);
        return;
    }
    std::vector<ExactRecord> records(static_cast<std::size_t>(header.records));
    // The full forms of the records go back on every way out.
    struct Release {
        std::vector<ExactRecord>& r;
        ~Release() { merovant::exact::records_release(r.data(), static_cast<std::int64_t>(r.size())); }
    } release{records};
    if (!merovant::exact::decode_exact(data.get(), len, header, records.data(), &error)) {
        if (error.empty()) broken("a refused record without a message", len);
        return;
    }
    std::vector<unsigned char> again;
    merovant::exact::encode_exact(header.kind, records.data(), header.records, again);
    if (again.size() != len || std::memcmp(again.data(), data.get(), len) != 0) broken("not in its one form", len);
    for (auto& r : records)
        if (r.count > 0) (void)merovant::exact::summarize(r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t len) {
    check_as_exact_state(input, len, false);
    if (len >= 4) check_as_exact_state(input, len, true);
    return 0;
}
