// libFuzzer target for the distinct-count kinds' decoder (one sketch, and a
// sketch per group): any bytes, taken
// as a state as they are and once more with their last four bytes replaced
// by the CRC-32 of the rest (so that the checks behind the checksum are
// reached). Beyond "no crash, no hang, no sanitizer report" it asserts:
//   - the decoder reads data[0, len) only (the input sits in a heap block of
//     exactly that size);
//   - a refusal always says what is wrong;
//   - an accepted state has the one form: encoding what was decoded gives
//     the input back, byte for byte;
//   - an accepted sketch behaves as one: its estimate is finite and not
//     negative, and merged into an empty sketch it gives itself back.
#include <zlib.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/sketch/distinct_state.hpp"

namespace {

using merovant::sketch::DistinctSketch;

[[noreturn]] void broken(const char* what, std::size_t len) {
    std::fprintf(stderr, "distinct-count state invariant broken: %s (%zu bytes)\n", what, len);
    std::abort();
}

void check(const unsigned char* data, std::size_t len, merovant::StateKind kind) {
    std::string error;
    std::int64_t count = 0;
    if (!merovant::sketch::read_distinct_header(data, len, kind, &count, &error)) {
        if (error.empty()) broken("a refused header without a message", len);
        return;
    }
    std::vector<DistinctSketch> groups(static_cast<std::size_t>(count));
    if (!merovant::sketch::decode_distinct(data, len, kind, count, groups.data(), &error)) {
        if (error.empty()) broken("a refusal without a message", len);
        return;
    }
    const std::vector<unsigned char> again = merovant::sketch::encode_distinct(kind, groups.data(), groups.size());
    if (again.size() != len || std::memcmp(again.data(), data, len) != 0) broken("not in its one form", len);
    for (const DistinctSketch& s : groups) {
        const double e = s.estimate();
        if (!(e >= 0.0) || !std::isfinite(e)) broken("an estimate that is not a finite count", len);
        DistinctSketch empty(s.precision());
        empty.merge(s);
        if (!(empty == s)) broken("a merge into an empty sketch that changes it", len);
    }
}

void check(const unsigned char* data, std::size_t len) {
    check(data, len, merovant::StateKind::Distinct);
    check(data, len, merovant::StateKind::DistinctGrouped);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t len) {
    std::unique_ptr<unsigned char[]> data(new unsigned char[len ? len : 1]);
    if (len) std::memcpy(data.get(), input, len);
    check(data.get(), len);
    if (len >= 4) {
        const auto crc = static_cast<std::uint32_t>(crc32(0L, data.get(), static_cast<uInt>(len - 4)));
        for (int i = 0; i < 4; ++i) data[len - 4 + i] = static_cast<unsigned char>(crc >> (8 * i));
        check(data.get(), len);
    }
    return 0;
}
