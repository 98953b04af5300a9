#include "core/sketch/distinct_state.hpp"

#include <algorithm>
#include <cstring>

#include "core/state_header.hpp"
#include "core/stored_bytes.hpp"

namespace merovant::sketch {
namespace {

using stored::get_le;
using stored::put_le;

constexpr std::size_t kFields = 16;  // precision, mode, 6 zero bytes, the item count

}  // namespace

std::vector<unsigned char> encode_distinct(const DistinctSketch& s) {
    const bool dense = s.dense();
    const std::size_t items = dense ? s.registers().size() : s.exact().size();
    const std::size_t body = dense ? items : items * 8;
    std::vector<unsigned char> out(kStateHeaderBytes + kFields + body + kStateChecksumBytes, 0);
    unsigned char* p = out.data();
    put_state_header(p, StateKind::Distinct, 1);
    p[16] = static_cast<unsigned char>(s.precision());
    p[17] = dense ? 1 : 0;
    put_le<std::uint64_t>(p + 24, items);
    unsigned char* w = p + kStateHeaderBytes + kFields;
    if (dense) {
        std::memcpy(w, s.registers().data(), items);
    } else {
        for (std::size_t i = 0; i < items; ++i) put_le<std::uint64_t>(w + 8 * i, s.exact()[i]);
    }
    put_state_checksum(p, kStateHeaderBytes + kFields + body);
    return out;
}

bool read_distinct_header(const unsigned char* data, std::size_t len, std::string* error) {
    StateHeader header{};
    return read_state_header(data, len, StateKind::Distinct, StateKind::Distinct, &header, error) &&
           check_state_checksum(data, len, header, error);
}

bool decode_distinct(const unsigned char* data, std::size_t len, DistinctSketch* out, std::string* error) {
    const int precision = data[16];
    const int mode = data[17];
    if (precision < kMinPrecision || precision > kMaxPrecision) {
        *error = "precision " + std::to_string(precision) + " is outside " + std::to_string(kMinPrecision) + ".." +
                 std::to_string(kMaxPrecision);
        return false;
    }
    for (int i = 18; i < 24; ++i) {
        if (data[i] != 0) {
            *error = "reserved bytes 18-23 must be zero";
            return false;
        }
    }
    if (mode > 1) {
        *error = "mode " + std::to_string(mode) + " is neither 0 (exact) nor 1 (registers)";
        return false;
    }
    const std::uint64_t items = get_le<std::uint64_t>(data + 24);
    const std::size_t body = len - kStateHeaderBytes - kFields - kStateChecksumBytes;
    DistinctSketch s(precision);
    const unsigned char* r = data + kStateHeaderBytes + kFields;
    if (mode == 0) {
        if (items > s.exact_limit() || body != items * 8) {
            *error = "an exact set of " + std::to_string(items) + " hashes in " + std::to_string(body) +
                     " bytes (at most " + std::to_string(s.exact_limit()) + " hashes at precision " +
                     std::to_string(precision) + ", 8 bytes each)";
            return false;
        }
        std::vector<std::uint64_t> hashes(static_cast<std::size_t>(items));
        for (std::size_t i = 0; i < hashes.size(); ++i) {
            hashes[i] = get_le<std::uint64_t>(r + 8 * i);
            if (i > 0 && hashes[i] <= hashes[i - 1]) {
                *error = "the exact set's hashes are not in ascending order without repeats";
                return false;
            }
        }
        s.set_exact(std::move(hashes));
    } else {
        if (items != s.registers_count() || body != items) {
            *error = std::to_string(items) + " registers in " + std::to_string(body) + " bytes (precision " +
                     std::to_string(precision) + " has " + std::to_string(s.registers_count()) + ", a byte each)";
            return false;
        }
        std::vector<std::uint8_t> regs(r, r + items);
        const auto top = *std::max_element(regs.begin(), regs.end());
        if (top > s.max_rank()) {
            *error = "a register holds " + std::to_string(top) + ", above the largest rank " +
                     std::to_string(s.max_rank()) + " at precision " + std::to_string(precision);
            return false;
        }
        if (top == 0) {
            *error = "registers that are all zero (a sketch switches to registers only past its exact limit)";
            return false;
        }
        s.set_registers(std::move(regs));
    }
    *out = std::move(s);
    return true;
}

}  // namespace merovant::sketch
