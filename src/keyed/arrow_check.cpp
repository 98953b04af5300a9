/*
 * Refuses malformed Arrow arrays with a ValueError before their keys are read. check_arrow_array
 * goes first: the later functions index a.buffers and do not test again that the entries exist.
 * Offsets arrays then go through read_arrow_offsets and view arrays through check_arrow_views,
 * which fills an ArrowViews with init and runs check_all on it. ArrowViews borrows its pointers
 * from the array, so the array must outlive it.
 */
#include "keyed/arrow_check.hpp"

#include <cstdarg>
#include <cstring>

namespace merovant {

namespace {

// Returns false so that a bool check can set the exception and leave in one return statement.
bool refuse(const char* format, ...) noexcept {
    va_list args;
    va_start(args, format);
    PyErr_FormatV(PyExc_ValueError, format, args);
    va_end(args);
    return false;
}

template <typename O>
std::int64_t load(const char* p, std::int64_t i) noexcept {
    O v;
    // Copied rather than dereferenced, because p need not be aligned for O.
    std::memcpy(&v, p + i * static_cast<std::int64_t>(sizeof(O)), sizeof(O));
    return v;
}

// The first key whose end offset lies below its start, or -1: a pass
// without an early exit first, which the compiler vectorises (the common
// case, where none does), then the search for the message.
template <typename O>
std::int64_t first_decrease(const char* p, std::int64_t n) noexcept {
    bool bad = false;
    // Reads n + 1 offsets, since key i spans offset i to offset i + 1.
    for (std::int64_t i = 0; i < n; ++i) bad |= load<O>(p, i + 1) < load<O>(p, i);
    if (!bad) return -1;
    // This search needs no bound: the pass above has shown that a decrease exists.
    std::int64_t i = 0;
    while (load<O>(p, i + 1) >= load<O>(p, i)) ++i;
    return i;
}

}  // namespace

bool check_arrow_array(const ArrowArray& a, const char* format, ArrowLayout layout) {
    const auto n = static_cast<long long>(a.length);
    if (a.length < 0 || a.length > kArrowMaxKeys) return refuse("an Arrow array has length %lld", n);
    if (a.offset < 0 || a.offset > kArrowMaxKeys) {
        return refuse("an Arrow array has offset %lld", static_cast<long long>(a.offset));
    }
    if (a.n_children != 0) {
        return refuse("an Arrow array of format %s has n_children %lld; its format has none", format,
                      static_cast<long long>(a.n_children));
    }
    // Leaves before the buffer tests, so a.buffers may be null for this layout.
    if (layout == ArrowLayout::Null) return true;  // no buffer is read
    const std::int64_t wanted = layout == ArrowLayout::Fixed || layout == ArrowLayout::Bool ? 2 : 3;
    // A view array has validity, views, any number of data buffers, then their sizes, so three is
    // its minimum; the other layouts have an exact count.
    if (layout == ArrowLayout::View ? a.n_buffers < wanted : a.n_buffers != wanted) {
        return refuse("an Arrow array of format %s has %lld buffers; its format has %s%lld", format,
                      static_cast<long long>(a.n_buffers), layout == ArrowLayout::View ? "at least " : "",
                      static_cast<long long>(wanted));
    }
    if (a.buffers == nullptr) return refuse("an Arrow array of format %s has no buffers", format);
    if (a.null_count > 0 && a.buffers[0] == nullptr) {
        return refuse("an Arrow array has null_count %lld but no validity bitmap",
                      static_cast<long long>(a.null_count));
    }
    // An offsets buffer may be left out when there are no keys.
    if (a.length > 0 && a.buffers[1] == nullptr) {
        return refuse("an Arrow array of format %s has no %s buffer for its %lld key%s", format,
                      layout == ArrowLayout::Offsets32 || layout == ArrowLayout::Offsets64 ? "offsets"
                      : layout == ArrowLayout::View                                        ? "views"
                                                                                           : "data",
                      n, n == 1 ? "" : "s");
    }
    return true;
}

bool read_arrow_offsets(const ArrowArray& a, int width, ArrowPlace place, const char** offsets, std::int64_t* end) {
    static const std::int64_t zero = 0;  // one zero of either width
    if (a.buffers[1] == nullptr) {
        *offsets = reinterpret_cast<const char*>(&zero);
        *end = 0;
        return true;
    }
    // Moves to the slice's first key: with offset 3 and width 4, p starts 12 bytes in and index 0
    // below is that key's start.
    const char* p = static_cast<const char*>(a.buffers[1]) + a.offset * width;
    const auto offset_at = [p, width](std::int64_t i) {
        return width == 4 ? load<std::int32_t>(p, i) : load<std::int64_t>(p, i);
    };
    const std::int64_t start = offset_at(0);
    // Testing the first offset is enough, as the next check shows that none after it is lower.
    if (start < 0) {
        return refuse("Arrow %s offsets are negative at position %lld%s (%lld)", place.what,
                      static_cast<long long>(place.first), place.of, static_cast<long long>(start));
    }
    const std::int64_t i =
        width == 4 ? first_decrease<std::int32_t>(p, a.length) : first_decrease<std::int64_t>(p, a.length);
    if (i >= 0) {
        // With offsets 0, 5, 3 the index is 1, and the message says from 5 to 3.
        return refuse("Arrow %s offsets decrease at position %lld%s (from %lld to %lld)", place.what,
                      static_cast<long long>(place.first + i), place.of, static_cast<long long>(offset_at(i)),
                      static_cast<long long>(offset_at(i + 1)));
    }
    // Counted from the data buffer's start, not from the first key: offsets 4, 6, 9 give 9, though
    // the keys hold 5 bytes.
    const std::int64_t at = offset_at(a.length);
    if (at > 0 && a.buffers[2] == nullptr) {
        return refuse("an Arrow %s array has no data buffer for its %lld byte%s", place.what,
                      static_cast<long long>(at), at == 1 ? "" : "s");
    }
    *offsets = p;
    *end = at;
    return true;
}

bool ArrowViews::init(const ArrowArray& a, ArrowPlace place) {
    // Without keys the views buffer may be null, so no pointer is computed from it.
    views_ = a.length == 0 ? nullptr : static_cast<const char*>(a.buffers[1]) + 16 * a.offset;
    data_ = a.buffers + 2;
    place_ = place;
    // Five buffers mean two data buffers, at indices 2 and 3, with their sizes at index 4. The
    // count cannot go negative once check_arrow_array has required three.
    n_data_ = a.n_buffers - 3;
    sizes_ = static_cast<const std::int64_t*>(a.buffers[a.n_buffers - 1]);
    if (n_data_ > 0 && sizes_ == nullptr) {
        return refuse("an Arrow %s view array has no buffer of its data buffers' sizes", place.what);
    }
    for (std::int64_t b = 0; b < n_data_; ++b) {
        // A data buffer of size zero may be null, since no byte of it is read.
        if (sizes_[b] < 0 || (sizes_[b] > 0 && a.buffers[2 + b] == nullptr)) {
            return refuse("an Arrow %s view array's data buffer %lld is %s", place.what, static_cast<long long>(b),
                          sizes_[b] < 0 ? "of negative size" : "missing");
        }
    }
    return true;
}

bool check_arrow_views(const ArrowArray& a, ArrowPlace place, std::int64_t* bytes) {
    ArrowViews views;
    return views.init(a, place) && views.check_all(a, bytes);
}

bool ArrowViews::check_all(const ArrowArray& a, std::int64_t* bytes) const {
    // Without a branch per view (inline and out-of-line ones alternate at
    // random): the out-of-line test runs for every view, its result kept for
    // those that need it; a null's view is not looked at.
    static const std::int64_t no_size = 0;
    // Without data buffers sizes_ may be null; the single zero keeps the lookup in the loop
    // readable.
    const std::int64_t* sizes = n_data_ > 0 ? sizes_ : &no_size;
    const auto n_data = static_cast<std::uint64_t>(n_data_);
    const bool nulls = a.null_count != 0 && a.buffers[0] != nullptr;
    bool bad = false;
    std::int64_t total = 0;
    for (std::int64_t i = 0; i < a.length; ++i) {
        const char* v = views_ + 16 * i;
        std::int32_t len, buffer, offset;
        std::memcpy(&len, v, 4);
        std::memcpy(&buffer, v + 8, 4);
        std::memcpy(&offset, v + 12, 4);
        const bool valid = !nulls || arrow_valid(a, i);
        // Going through uint32 turns -1 into 4294967295, so one unsigned comparison stands for
        // both ends of the range.
        const auto b = static_cast<std::uint64_t>(static_cast<std::uint32_t>(buffer));
        const bool known = b < n_data;
        // An unknown buffer index reads entry 0 merely to stay in bounds; known already marks that
        // view as outside.
        const std::int64_t size = sizes[known ? b : 0];
        const bool outside = !known || offset < 0 || std::int64_t{offset} + len > size;
        // For keys of up to 12 bytes, the fields read as buffer and offset are key bytes, so
        // outside means nothing and is masked off. A view of length 20 at offset 90 in a 100-byte
        // buffer ends at 110 and is bad.
        bad |= valid & ((len < 0) | ((len > 12) & outside));
        total += valid ? len : 0;
    }
    if (bad) {
        const char* p = nullptr;
        std::int32_t len = 0;
        // Walks again through key, which applies the same tests one view at a time and sets the
        // exception for the first bad one.
        for (std::int64_t i = 0; i < a.length; ++i) {
            if (arrow_valid(a, i) && !key(i, &p, &len)) return false;
        }
    }
    *bytes = total;
    return true;
}

// Called once key has found view i bad; reads the fields again to pick the message. The order
// matters: the last message indexes sizes_ by buffer, so an index out of range must have returned
// before it.
bool ArrowViews::refuse_view(std::int64_t i) const {
    const char* v = views_ + 16 * i;
    std::int32_t len, buffer, offset;
    std::memcpy(&len, v, 4);
    std::memcpy(&buffer, v + 8, 4);
    std::memcpy(&offset, v + 12, 4);
    const auto at = static_cast<long long>(place_.first + i);
    if (len < 0) {
        return refuse("an Arrow %s view at position %lld%s has negative length %d", place_.what, at, place_.of, len);
    }
    if (buffer < 0 || buffer >= n_data_) {
        return refuse("an Arrow %s view at position %lld%s points at data buffer %d of %lld", place_.what, at,
                      place_.of, buffer, static_cast<long long>(n_data_));
    }
    return refuse("an Arrow %s view at position %lld%s reads bytes %d to %lld of data buffer %d, which holds %lld",
                  place_.what, at, place_.of, offset, static_cast<long long>(std::int64_t{offset} + len), buffer,
                  static_cast<long long>(sizes_[buffer]));
}

}  // namespace merovant
