// libFuzzer target for the state format's checks and loader: any bytes,
// taken as state data of exactly that length (as they are and, when they
// have the layout of a version 2 state, with their checksum made right), and
// as a program of updates and merges. Beyond "no crash, no hang, no
// sanitizer report" it asserts what must hold for every input:
//   - the check reads data[0, len) only: the input sits in a heap block of
//     exactly that size, so ASan reports any read past it;
//   - a refusal always says what is wrong; an acceptance leaves the message
//     untouched and the answer is the same on a second call;
//   - an accepted state is exactly as long as its version and record count
//     imply, so the table it is loaded into is never larger than the input;
//   - the load in pieces, taken in reverse order, agrees with the load in one;
//   - an accepted state holds only records that pass every relation; once
//     loaded and written again it is the input byte for byte (version 2) or
//     the same records under a version 2 header and checksum (version 1);
//   - records that updates and merges make (any values, NaN payloads and
//     overflowing ones included, merges in any order, counts up to the cap)
//     are always accepted, and load back to the same bits.
#include <zlib.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/record_check.hpp"
#include "core/state_format.hpp"

namespace {

using merovant::Agg;

[[noreturn]] void broken(const char* what, const std::uint8_t* data, std::size_t len) {
    std::fprintf(stderr, "state format invariant broken: %s (%zu bytes:", what, len);
    for (std::size_t i = 0; i < len && i < 256; ++i) std::fprintf(stderr, " %02x", data[i]);
    std::fprintf(stderr, "%s)\n", len > 256 ? " ..." : "");
    std::abort();
}

// Loads the input as state data, whole and in pieces.
void check_as_state(const unsigned char* data, std::size_t len) {
    merovant::StateHeader h{};
    std::vector<Agg> table;
    std::string error;
    const bool ok = merovant::load_state(data, len, &h, &table, &error);
    merovant::StateHeader h2{};
    std::vector<Agg> table2;
    std::string again;
    if (merovant::load_state(data, len, &h2, &table2, &again) != ok || again != error) {
        broken("answer differs", data, len);
    }
    // In pieces, the later one first (as threads may finish).
    merovant::StateHeader h3{};
    std::string parts;
    bool parts_ok = merovant::check_header(data, len, &h3, &parts);
    if (parts_ok) {
        std::vector<Agg> pieces(static_cast<std::size_t>(h3.records));
        merovant::StateLoad load(h3);
        const std::int64_t mid = h3.records / 2;
        load.load(data, pieces.data(), mid, h3.records);
        load.load(data, pieces.data(), 0, mid);
        parts_ok = load.finish(pieces.data(), &parts);
        if (std::memcmp(pieces.data(), table2.data(), pieces.size() * sizeof(Agg)) != 0 && ok) {
            broken("the load in pieces copies other records", data, len);
        }
    }
    if (parts_ok != ok || parts != error) broken("the load in pieces differs", data, len);
    if (!ok) {
        if (error.empty()) broken("refusal without a message", data, len);
        return;
    }
    if (!error.empty()) broken("acceptance with a message", data, len);
    if (h.records < 1 || merovant::state_bytes(h.records, h.version) != len) broken("length does not match", data, len);
    if (h.kind == merovant::StateKind::Stream && h.records != 1) broken("stream with more records", data, len);
    for (const Agg& a : table) {
        if (merovant::broken_relation(a) != merovant::Relation::Holds) broken("unreachable record accepted", data, len);
    }
    std::vector<unsigned char> out(merovant::state_bytes(h.records));
    if (merovant::encode_state(h.kind, table.data(), h.records, out.data()) != h.records) {
        broken("accepted count that cannot be written", data, len);
    }
    const std::size_t body = len - merovant::kStateHeaderBytes - (h.version == merovant::kStateVersion ? 4 : 0);
    if (std::memcmp(out.data(), data, 4) != 0 || std::memcmp(out.data() + 6, data + 6, 10) != 0 ||
        std::memcmp(out.data() + 16, data + 16, body) != 0) {
        broken("re-encoding differs", data, len);
    }
    if (h.version == merovant::kStateVersion && std::memcmp(out.data(), data, len) != 0) {
        broken("re-encoding differs", data, len);
    }
}

// The input with its checksum recomputed, when it has the layout of a
// version 2 state: otherwise nearly every mutation ends at the checksum.
void check_with_checksum(const unsigned char* data, std::size_t len) {
    merovant::StateHeader h{};
    std::string error;
    if (!merovant::check_header(data, len, &h, &error) || h.version != merovant::kStateVersion) return;
    const std::unique_ptr<unsigned char[]> fixed(new unsigned char[len]);
    std::memcpy(fixed.get(), data, len);
    const auto crc = static_cast<std::uint32_t>(crc32_z(0, fixed.get(), len - 4));
    for (int i = 0; i < 4; ++i)
        fixed[len - 4 + static_cast<std::size_t>(i)] = static_cast<unsigned char>(crc >> (8 * i));
    check_as_state(fixed.get(), len);
}

// Reads the input as a program: a few records, then operations on them
// (adding a value, merging one record into another or into itself), each a
// byte and its operands. What it makes must load back.
class Program {
public:
    Program(const unsigned char* data, std::size_t len) : data_(data), len_(len) {}
    bool more() const { return at_ < len_; }
    unsigned byte() { return at_ < len_ ? data_[at_++] : 0; }
    double value() {
        static constexpr double kSpecial[] = {0.0,
                                              -0.0,
                                              1.0,
                                              -1.0,
                                              0.1,
                                              3.0,
                                              std::numeric_limits<double>::infinity(),
                                              -std::numeric_limits<double>::infinity(),
                                              std::numeric_limits<double>::quiet_NaN(),
                                              std::numeric_limits<double>::max(),
                                              -std::numeric_limits<double>::max(),
                                              1e308,
                                              -1e308,
                                              1e300,
                                              -1e300,
                                              1e154,
                                              5e-324,
                                              -5e-324,
                                              2.2250738585072014e-308,
                                              1e-300,
                                              4503599627370496.5,
                                              1e16 + 2.0};
        const unsigned pick = byte();
        if (pick < 2 * sizeof kSpecial / sizeof kSpecial[0])
            return kSpecial[pick % (sizeof kSpecial / sizeof kSpecial[0])];
        std::uint64_t raw = 0;
        for (int i = 0; i < 8; ++i) raw = raw << 8 | byte();
        return std::bit_cast<double>(raw);
    }

private:
    const unsigned char* data_;
    std::size_t len_;
    std::size_t at_ = 0;
};

void check_made_records(const unsigned char* data, std::size_t len) {
    Program program(data, len);
    const std::size_t n = 1 + program.byte() % 4;
    std::vector<Agg> table(n);
    for (Agg& a : table) merovant::agg_reset(a);
    while (program.more()) {
        const unsigned op = program.byte();
        Agg& a = table[(op >> 2) % n];
        if ((op & 3) == 3) {
            const Agg& b = table[(op >> 4) % n];
            if (merovant::agg_merge_fits(a, b)) merovant::agg_merge(a, b);
        } else if ((op & 3) == 2 && merovant::agg_merge_fits(a, a)) {
            merovant::agg_merge(a, a);  // doubles: counts far up in few steps
        } else if (a.count < merovant::kMaxMergedCount) {
            merovant::agg_add(a, program.value());
        }
    }
    const auto kind = n == 1 && (data[0] & 1) ? merovant::StateKind::Stream : merovant::StateKind::Grouped;
    std::vector<unsigned char> state(merovant::state_bytes(static_cast<std::int64_t>(n)));
    if (merovant::encode_state(kind, table.data(), static_cast<std::int64_t>(n), state.data()) !=
        static_cast<std::int64_t>(n)) {
        broken("a made record cannot be written", data, len);
    }
    merovant::StateHeader h{};
    std::vector<Agg> back;
    std::string error;
    if (!merovant::load_state(state.data(), state.size(), &h, &back, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        broken("a made record is refused", data, len);
    }
    if (h.kind != kind || h.records != static_cast<std::int64_t>(n)) broken("header differs", data, len);
    if (std::memcmp(back.data(), table.data(), n * sizeof(Agg)) != 0) broken("records differ", data, len);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An exact-size copy: nothing readable after it.
    const std::unique_ptr<unsigned char[]> copy(new unsigned char[size ? size : 1]);
    if (size) std::memcpy(copy.get(), data, size);
    check_as_state(copy.get(), size);
    check_with_checksum(copy.get(), size);
    if (size) check_made_records(copy.get(), size);
    return 0;
}
