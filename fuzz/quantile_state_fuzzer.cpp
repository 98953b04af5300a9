// libFuzzer target for the quantile sketches' decoders (one stream and
// grouped): any bytes, taken as a
// state (each input is also tried with its checksum made right, to reach
// the checks behind it). Beyond "no crash, no hang, no sanitizer report" it
// asserts:
//   - the decoder reads data[0, len) only (the input sits in a heap block
//     of exactly that size);
//   - a refusal always says what is wrong;
//   - an accepted state has the one shortest form: encoding what was decoded
//     gives the input back, byte for byte;
//   - every read-out of an accepted sketch runs without fault, and its
//     quantiles lie between its minimum and maximum.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/sketch/quantile_state.hpp"
#include "core/state_header.hpp"

namespace {

using merovant::sketch::QuantileSketch;

[[noreturn]] void broken(const char* what, std::size_t len) {
    std::fprintf(stderr, "quantile state invariant broken: %s (%zu bytes)\n", what, len);
    std::abort();
}

void check_as_quantile_state(const std::uint8_t* input, std::size_t len, bool fix_checksum) {
    std::unique_ptr<unsigned char[]> data(new unsigned char[len ? len : 1]);
    if (len) std::memcpy(data.get(), input, len);
    if (fix_checksum) {
        const std::uint32_t crc = merovant::state_crc(0, data.get(), len - 4);
        for (int b = 0; b < 4; ++b) data[len - 4 + b] = static_cast<unsigned char>(crc >> (8 * b));
    }
    // Either kind, by the kind bytes: the decoder of the other refuses it.
    std::vector<QuantileSketch> groups(1);
    std::vector<unsigned char> again;
    std::string error;
    const bool grouped = len >= 8 && data[6] == 8 && data[7] == 0;
    const bool ok = grouped ? merovant::sketch::decode_grouped_quantile(data.get(), len, &groups, &error)
                            : merovant::sketch::decode_quantile(data.get(), len, &groups[0], &error);
    if (!ok) {
        if (error.empty()) broken("a refusal without a message", len);
        return;
    }
    again = grouped ? merovant::sketch::encode_grouped_quantile(groups) : merovant::sketch::encode_quantile(groups[0]);
    if (again.size() != len || std::memcmp(again.data(), data.get(), len) != 0) broken("not in its one form", len);
    for (const QuantileSketch& s : groups) {
        for (double q : {0.0, 0.01, 0.5, 0.99, 1.0}) {
            const double v = s.quantile(q);
            if (s.count() != 0 && !(v >= s.min() && v <= s.max())) broken("a quantile outside [min, max]", len);
        }
        (void)s.rank(1.0);
        (void)s.histogram();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t len) {
    check_as_quantile_state(input, len, false);
    if (len >= 4) check_as_quantile_state(input, len, true);
    return 0;
}
