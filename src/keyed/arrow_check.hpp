// What a consumer can check of an Arrow array through the C data interface
// before reading it: the struct against its format (buffers, children, the
// validity bitmap), offsets that rise from zero or more, and views that stay
// inside their data buffers. How long a buffer really is the interface does
// not say: that stays the producer's promise (docs/reliability.md).
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>

#include "keyed/arrow_c.hpp"

namespace merovant {

// Lengths and offsets above this are refused, so that no size made from
// them (16 bytes a view, one more offset than keys, a column's total)
// overflows.
constexpr std::int64_t kArrowMaxKeys = std::numeric_limits<std::int64_t>::max() / 64;

// How an array of a key format lays out its buffers.
enum class ArrowLayout { Fixed, Bool, Offsets32, Offsets64, View, Null };

// Where an array's keys sit, for messages: what they are ("string" or
// "binary"), the position of the first in its column, and "" or " of the
// dictionary".
struct ArrowPlace {
    const char* what;
    std::int64_t first;
    const char* of;
};

// The struct of an array of `format` laid out as `layout`; false with
// ValueError set.
bool check_arrow_array(const ArrowArray& a, const char* format, ArrowLayout layout);

// The offsets of an offsets array (int32 or int64, from its offset on) and
// the last of them, once they are checked to rise from zero or more; the
// offsets point at a zero when the array has no offsets buffer (no keys).
// False with ValueError set.
bool read_arrow_offsets(const ArrowArray& a, int width, ArrowPlace place, const char** offsets, std::int64_t* end);

// Bit i of an Arrow bitmap (least significant bit first).
inline bool arrow_bit(const void* bits, std::int64_t i) noexcept {
    return (static_cast<const unsigned char*>(bits)[i >> 3] >> (i & 7)) & 1;
}

// Whether key i of an array (from its offset) is valid (not null).
inline bool arrow_valid(const ArrowArray& a, std::int64_t i) noexcept {
    return a.null_count == 0 || a.buffers[0] == nullptr || arrow_bit(a.buffers[0], a.offset + i);
}

// Every view of a view array but the nulls' checked against the data
// buffers it points into, and the bytes they hold counted; false with
// ValueError set.
bool check_arrow_views(const ArrowArray& a, ArrowPlace place, std::int64_t* bytes);

// The keys of a view array, each checked against the data buffers it points
// into as it is read.
class ArrowViews {
public:
    // False with ValueError set when the buffer sizes, or a data buffer of a
    // nonzero size, are missing.
    bool init(const ArrowArray& a, ArrowPlace place);

    // Key i (from the array's offset): its bytes; false with ValueError set.
    bool key(std::int64_t i, const char** data, std::int32_t* length) const {
        const char* v = views_ + 16 * i;
        std::int32_t len;
        std::memcpy(&len, v, 4);
        *length = len;
        if (len <= 12) {  // inline
            *data = v + 4;
            return len >= 0 || refuse_view(i);
        }
        std::int32_t buffer, offset;
        std::memcpy(&buffer, v + 8, 4);
        std::memcpy(&offset, v + 12, 4);
        if (buffer < 0 || buffer >= n_data_ || offset < 0 || std::int64_t{offset} + len > sizes_[buffer]) {
            return refuse_view(i);
        }
        *data = static_cast<const char*>(data_[buffer]) + offset;
        return true;
    }

    // Every view but the nulls' checked, and the bytes they hold counted;
    // false with ValueError set.
    bool check_all(const ArrowArray& a, std::int64_t* bytes) const;

private:
    bool refuse_view(std::int64_t i) const;

    const char* views_ = nullptr;
    const void* const* data_ = nullptr;
    ArrowPlace place_{};
    std::int64_t n_data_ = 0;
    const std::int64_t* sizes_ = nullptr;
};

}  // namespace merovant
