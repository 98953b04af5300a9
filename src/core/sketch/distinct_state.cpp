/*
 * Turns sketches into the bytes of a stored state and back. Encoding computes the full size first,
 * fills one buffer front to back and ends with the checksum. Decoding takes two calls:
 * read_distinct_header checks the front and checksum and yields the count, which sizes the array
 * that decode_distinct then fills. There a cursor passes from sketch to sketch through read_sketch
 * and must stop exactly where the checksum begins.
 */
#include "core/sketch/distinct_state.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/stored_bytes.hpp"

namespace merovant::sketch {
namespace {

using stored::get_le;
using stored::put_le;

constexpr std::size_t kFields = 8;   // the precision, 7 zero bytes
constexpr std::size_t kPerSketch = 16;  // the mode, 7 zero bytes, the item count

// A register takes one byte and a hash eight: at precision 12 a dense sketch has 4096 bytes of
// payload, an exact one with 3 hashes has 24.
std::size_t payload_bytes(const DistinctSketch& s) noexcept {
    return s.dense() ? s.registers().size() : s.exact().size() * 8;
}

// The prefix for an error message, such as "group 3: "; a single sketch needs none.
std::string which(StateKind kind, std::int64_t i) {
    return kind == StateKind::Distinct ? std::string() : "group " + std::to_string(i) + ": ";
}

// One sketch from r, up to end; advances r.
bool read_sketch(const unsigned char*& r, const unsigned char* end, int precision, DistinctSketch* out,
                 std::string* error) {
    if (static_cast<std::size_t>(end - r) < kPerSketch) {
        *error = "truncated: a sketch's 16 bytes of fields are missing";
        return false;
    }
    const int mode = r[0];
    for (int i = 1; i < 8; ++i) {
        if (r[i] != 0) {
            *error = "a sketch's reserved bytes must be zero";
            return false;
        }
    }
    if (mode > 1) {
        *error = "mode " + std::to_string(mode) + " is neither 0 (exact) nor 1 (registers)";
        return false;
    }
    const std::uint64_t items = get_le<std::uint64_t>(r + 8);
    r += kPerSketch;
    const auto left = static_cast<std::uint64_t>(end - r);
    // Built in a local, so *out keeps its old value when a check below fails.
    DistinctSketch s(precision);
    if (mode == 0) {
        // The limit bounds items before anything is allocated, and it also rejects a count so
        // large that items * 8 would wrap around. At precision 12 at most 512 hashes pass.
        if (items > s.exact_limit() || items * 8 > left) {
            *error = "an exact set of " + std::to_string(items) + " hashes (at most " +
                     std::to_string(s.exact_limit()) + " at precision " + std::to_string(precision) + ", " +
                     std::to_string(left / 8) + " in the bytes left)";
            return false;
        }
        std::vector<std::uint64_t> hashes(static_cast<std::size_t>(items));
        for (std::size_t i = 0; i < hashes.size(); ++i) {
            hashes[i] = get_le<std::uint64_t>(r + 8 * i);
            // Strictly ascending order is what the sketch's binary search and set union depend on,
            // and equality between sketches compares the vectors as they stand.
            if (i > 0 && hashes[i] <= hashes[i - 1]) {
                *error = "the exact set's hashes are not in ascending order without repeats";
                return false;
            }
        }
        r += items * 8;
        s.set_exact(std::move(hashes));
    } else {
        if (items != s.registers_count() || items > left) {
            *error = std::to_string(items) + " registers (precision " + std::to_string(precision) + " has " +
                     std::to_string(s.registers_count()) + ", " + std::to_string(left) + " bytes are left)";
            return false;
        }
        std::vector<std::uint8_t> regs(r, r + items);
        r += items;
        // Never an empty range: items equals the register count, which is at least 16 at the
        // lowest precision.
        const auto top = *std::max_element(regs.begin(), regs.end());
        if (top > s.max_rank()) {
            *error = "a register holds " + std::to_string(top) + ", above the largest rank " +
                     std::to_string(s.max_rank()) + " at precision " + std::to_string(precision);
            return false;
        }
        // Any hash gives rank 1 or more, so registers made from a set hold at least one nonzero
        // value.
        if (top == 0) {
            *error = "registers that are all zero (a sketch switches to registers only past its exact limit)";
            return false;
        }
        s.set_registers(std::move(regs));
    }
    *out = std::move(s);
    return true;
}

}  // namespace

std::vector<unsigned char> encode_distinct(StateKind kind, const DistinctSketch* sketches, std::size_t n) {
    std::size_t body = kFields;
    for (std::size_t i = 0; i < n; ++i) body += kPerSketch + payload_bytes(sketches[i]);
    // The zero fill supplies the reserved bytes, so the code below writes only the fields that
    // carry a value.
    std::vector<unsigned char> out(kStateHeaderBytes + body + kStateChecksumBytes, 0);
    unsigned char* p = out.data();
    put_state_header(p, kind, n);
    // One precision is stored for all, taken from the first sketch, so the others must share it.
    // With no sketches the default keeps the field within the range the decoder accepts.
    p[kStateHeaderBytes] = static_cast<unsigned char>(n > 0 ? sketches[0].precision() : kDefaultPrecision);
    unsigned char* w = p + kStateHeaderBytes + kFields;
    for (std::size_t g = 0; g < n; ++g) {
        const DistinctSketch& s = sketches[g];
        const std::size_t items = s.dense() ? s.registers().size() : s.exact().size();
        w[0] = s.dense() ? 1 : 0;
        put_le<std::uint64_t>(w + 8, items);
        w += kPerSketch;
        if (s.dense()) {
            // Registers are single bytes and can be copied whole; hashes go through put_le to fix
            // their byte order.
            std::memcpy(w, s.registers().data(), items);
        } else {
            for (std::size_t i = 0; i < items; ++i) put_le<std::uint64_t>(w + 8 * i, s.exact()[i]);
        }
        w += payload_bytes(s);
    }
    // Must come last, as it covers every byte written above.
    put_state_checksum(p, kStateHeaderBytes + body);
    return out;
}

bool read_distinct_header(const unsigned char* data, std::size_t len, StateKind kind, std::int64_t* count,
                          std::string* error) {
    StateHeader header{};
    // The checksum test uses the header that the first call fills, so the order matters. *count is
    // set only when both succeed.
    if (!read_state_header(data, len, kind, kind, &header, error) || !check_state_checksum(data, len, header, error))
        return false;
    *count = header.records;
    return true;
}

bool decode_distinct(const unsigned char* data, std::size_t len, StateKind kind, std::int64_t count,
                     DistinctSketch* out, std::string* error) {
    const unsigned char* r = data + kStateHeaderBytes;
    // The subtraction assumes a length that read_distinct_header has accepted; a shorter buffer
    // would put end before r.
    const unsigned char* end = data + len - kStateChecksumBytes;
    if (static_cast<std::size_t>(end - r) < kFields) {
        *error = "truncated: the 8 bytes of fields are missing";
        return false;
    }
    const int precision = r[0];
    if (precision < kMinPrecision || precision > kMaxPrecision) {
        *error = "precision " + std::to_string(precision) + " is outside " + std::to_string(kMinPrecision) + ".." +
                 std::to_string(kMaxPrecision);
        return false;
    }
    // With a 16-byte header the precision is byte 16 of the state, so r[1] to r[7] are the bytes
    // 17-23 of the message.
    for (int i = 1; i < 8; ++i) {
        if (r[i] != 0) {
            *error = "reserved bytes 17-23 must be zero";
            return false;
        }
    }
    r += kFields;
    for (std::int64_t g = 0; g < count; ++g) {
        // Sketches decoded before a failing one stay in out, so its contents count only when the
        // result is true.
        if (!read_sketch(r, end, precision, &out[g], error)) {
            *error = which(kind, g) + *error;
            return false;
        }
    }
    if (r != end) {
        *error = std::to_string(end - r) + " bytes after the last sketch";
        return false;
    }
    return true;
}

}  // namespace merovant::sketch
