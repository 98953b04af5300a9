// libFuzzer target for the order-free kinds' decoder: any bytes, taken as
// the records of a state (the checksum trailer is the Python layer's). Beyond
// "no crash, no hang, no sanitizer report" it asserts:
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t len) {
    std::unique_ptr<unsigned char[]> data(new unsigned char[len ? len : 1]);
    if (len) std::memcpy(data.get(), input, len);
    std::uint16_t kind = 0;
    std::int64_t n = 0;
    std::string error;
    if (!merovant::exact::read_exact_header(data.get(), len, &kind, &n, &error)) {
        if (error.empty()) broken("a refused header without a message", len);
        return 0;
    }
    std::vector<ExactRecord> records(static_cast<std::size_t>(n));
    // The full forms of the records go back on every way out.
    struct Release {
        std::vector<ExactRecord>& r;
        ~Release() { merovant::exact::records_release(r.data(), static_cast<std::int64_t>(r.size())); }
    } release{records};
    if (!merovant::exact::decode_exact(data.get(), len, records.data(), n, &error)) {
        if (error.empty()) broken("a refused record without a message", len);
        return 0;
    }
    std::vector<unsigned char> again;
    merovant::exact::encode_exact(kind, records.data(), n, again);
    if (again.size() != len || std::memcmp(again.data(), data.get(), len) != 0) broken("not in its one form", len);
    for (auto& r : records)
        if (r.count > 0) (void)merovant::exact::summarize(r);
    return 0;
}
