// libFuzzer target for the state format's check and decoder: any bytes,
// taken as state data of exactly that length. Beyond "no crash, no hang, no
// sanitizer report" it asserts what must hold for every input:
//   - the check reads data[0, len) only: the input sits in a heap block of
//     exactly that size, so ASan reports any read past it;
//   - a refusal always says what is wrong; an acceptance leaves the message
//     untouched and the answer is the same on a second call;
//   - an accepted state is exactly as long as its record count implies, so
//     the table it is loaded into is never larger than the input;
//   - the check in parts (header, then ranges of records) agrees with it;
//   - decoding an accepted state and encoding it again gives the input back,
//     byte for byte; no record of it has a negative count;
//   - any record table, encoded, is accepted again once its counts are made
//     valid, and decodes to the same bits.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/state_format.hpp"

namespace {

using merovant::Agg;

[[noreturn]] void broken(const char* what, const std::uint8_t* data, std::size_t len) {
    std::fprintf(stderr, "state format invariant broken: %s (%zu bytes:", what, len);
    for (std::size_t i = 0; i < len && i < 256; ++i) std::fprintf(stderr, " %02x", data[i]);
    std::fprintf(stderr, "%s)\n", len > 256 ? " ..." : "");
    std::abort();
}

// Checks the input as state data.
void check_as_state(const unsigned char* data, std::size_t len) {
    merovant::StateHeader h{};
    std::string error;
    const bool ok = merovant::check_state(data, len, &h, &error);
    std::string again;
    merovant::StateHeader h2{};
    if (merovant::check_state(data, len, &h2, &again) != ok || again != error) broken("answer differs", data, len);
    // The check in parts (as large states are checked by several threads)
    // agrees with the check in one.
    merovant::StateHeader h3{};
    std::string parts;
    bool parts_ok = merovant::check_header(data, len, &h3, &parts);
    if (parts_ok) {
        const std::int64_t mid = h3.records / 2;
        std::int64_t bad = merovant::first_bad_record(data, 0, mid);
        if (bad == mid) bad = merovant::first_bad_record(data, mid, h3.records);
        if (bad < h3.records) {
            parts_ok = false;
            parts = merovant::bad_record_message(data, bad);
        }
    }
    if (parts_ok != ok || parts != error) broken("the check in parts differs", data, len);
    if (!ok) {
        if (error.empty()) broken("refusal without a message", data, len);
        return;
    }
    if (!error.empty()) broken("acceptance with a message", data, len);
    if (h.records < 1 || merovant::state_bytes(h.records) != len) broken("length does not match", data, len);
    if (h.kind == merovant::StateKind::Stream && h.records != 1) broken("stream with more records", data, len);
    std::vector<Agg> table(static_cast<std::size_t>(h.records));
    merovant::decode_records(data, table.data(), 0, h.records);
    for (const Agg& a : table) {
        if (a.count < 0) broken("negative count accepted", data, len);
    }
    std::vector<unsigned char> out(len);
    merovant::encode_state(h.kind, table.data(), h.records, out.data());
    if (std::memcmp(out.data(), data, len) != 0) broken("re-encoding differs", data, len);
}

// Takes the input as raw records, made valid, through encode, check, decode.
void check_as_records(const unsigned char* data, std::size_t len) {
    const std::size_t n = len / merovant::kStateRecordBytes;
    if (n == 0) return;
    std::vector<Agg> table(n);
    std::memcpy(table.data(), data, n * sizeof(Agg));
    for (Agg& a : table) {
        if (a.count < 0) a.count = -(a.count + 1);
        if (a.count == 0) merovant::agg_reset(a);
    }
    const auto kind = n == 1 && (data[0] & 1) ? merovant::StateKind::Stream : merovant::StateKind::Grouped;
    std::vector<unsigned char> state(merovant::state_bytes(static_cast<std::int64_t>(n)));
    merovant::encode_state(kind, table.data(), static_cast<std::int64_t>(n), state.data());
    merovant::StateHeader h{};
    std::string error;
    if (!merovant::check_state(state.data(), state.size(), &h, &error)) broken(error.c_str(), data, len);
    if (h.kind != kind || h.records != static_cast<std::int64_t>(n)) broken("header differs", data, len);
    std::vector<Agg> back(n);
    merovant::decode_records(state.data(), back.data(), 0, h.records);
    if (std::memcmp(back.data(), table.data(), n * sizeof(Agg)) != 0) broken("records differ", data, len);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An exact-size copy: nothing readable after it.
    const std::unique_ptr<unsigned char[]> copy(new unsigned char[size ? size : 1]);
    if (size) std::memcpy(copy.get(), data, size);
    check_as_state(copy.get(), size);
    check_as_records(copy.get(), size);
    return 0;
}
