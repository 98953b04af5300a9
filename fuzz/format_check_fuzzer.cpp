// libFuzzer target for the buffer format check: any bytes, taken as a format
// string of exactly that length, checked against each of the three element
// types. Beyond "no crash, no hang, no sanitizer report" it asserts what must
// hold for every input:
//   - the check reads fmt[0, len) only: the input sits in a heap block of
//     exactly that size with no NUL after it, so ASan reports any read past;
//   - a NUL byte ends the string: the answer equals that for the prefix;
//   - the answer is a function of the input, with or without a message wanted;
//   - a refusal always carries a message, an acceptance leaves it untouched;
//   - no string is accepted for two element types, and an accepted string
//     holds a type code that can denote that element type;
//   - the heap the check takes at its peak stays within 16 bytes per format
//     byte, plus a fixed allowance for its first stack chunks and message.
// The same bytes are also read as a run of pads and alignments, and the
// offset algebra's composition of that run, and its small powers, must move
// offsets exactly as taking the steps one at a time does.
#include <sanitizer/allocator_interface.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "core/format/format_check.hpp"
#include "core/format/format_offset.hpp"

namespace {

using merovant::ElemKind;
using merovant::format::kMaxOffset;
using merovant::format::Shift;

// --- heap in use, through the sanitizer's allocator hooks ---------------------

std::size_t g_live = 0;
std::size_t g_peak = 0;

void on_malloc(const volatile void*, std::size_t size) {
    g_live += size;
    g_peak = std::max(g_peak, g_live);
}

void on_free(const volatile void* p) { g_live -= __sanitizer_get_allocated_size(const_cast<const void*>(p)); }

constexpr std::size_t kBytesPerByte = 16;
constexpr std::size_t kAllowance = 16384;

constexpr ElemKind kKinds[] = {ElemKind::Double, ElemKind::Int32, ElemKind::Int64};

[[noreturn]] void broken(const char* what, ElemKind kind, const char* fmt, std::size_t len) {
    std::fprintf(stderr, "format check invariant broken: %s (element type %s, %zu bytes:", what,
                 merovant::elem_name(kind), len);
    for (std::size_t i = 0; i < len; ++i) std::fprintf(stderr, " %02x", static_cast<unsigned char>(fmt[i]));
    std::fprintf(stderr, ")\n");
    std::abort();
}

// The type codes that can stand for each element type on this target.
bool has_code_for(ElemKind kind, const char* fmt, std::size_t len) {
    const char* double_codes = sizeof(long double) == sizeof(double) ? "dg" : "d";
    const char* codes = kind == ElemKind::Double ? double_codes : kind == ElemKind::Int32 ? "il" : "ql";
    for (std::size_t i = 0; i < len; ++i) {
        if (fmt[i] != '\0' && std::strchr(codes, fmt[i])) return true;
    }
    return false;
}

// An exact-size copy of bytes [0, len): nothing readable after it.
std::unique_ptr<char[]> exact_copy(const char* src, std::size_t len) {
    std::unique_ptr<char[]> out(new char[len ? len : 1]);
    if (len) std::memcpy(out.get(), src, len);
    return out;
}

// --- the offset algebra -------------------------------------------------------

// Byte b as one step: an alignment to 1 << (b % 5) when its top bit is set,
// else a pad of b bytes, or of a saturating amount for the two largest.
struct Step {
    std::size_t pad;
    std::size_t align;  // 0: a pad
};

Step step_of(std::uint8_t b) {
    if (b & 0x80) return {0, std::size_t{1} << (b % 5)};
    if (b == 0x7f) return {kMaxOffset - 1, 0};
    if (b == 0x7e) return {std::numeric_limits<std::size_t>::max(), 0};
    return {b, 0};
}

std::size_t take(std::size_t o, const Step& s) {
    if (s.align == 0) return s.pad >= kMaxOffset - o ? kMaxOffset : o + s.pad;
    return std::min(kMaxOffset, (o + s.align - 1) / s.align * s.align);
}

void check_algebra(const std::uint8_t* data, std::size_t size) {
    const std::size_t offsets[] = {0, 1, 3, 7, 8, 15, 16, 17, kMaxOffset - 17, kMaxOffset - 1, kMaxOffset};
    Shift whole;
    for (std::size_t i = 0; i < size; ++i) {
        const Step s = step_of(data[i]);
        whole = whole.then(s.align ? Shift::align_to(s.align) : Shift::pad(s.pad));
    }
    const std::size_t body = std::min<std::size_t>(size, 8);
    Shift head;
    for (std::size_t i = 0; i < body; ++i) {
        const Step s = step_of(data[i]);
        head = head.then(s.align ? Shift::align_to(s.align) : Shift::pad(s.pad));
    }
    const std::size_t times = size ? data[0] % 17 : 0;
    const Shift repeated = head.power(times);
    for (std::size_t o : offsets) {
        std::size_t walked = o;
        for (std::size_t i = 0; i < size; ++i) walked = take(walked, step_of(data[i]));
        if (whole.apply(o) != walked)
            broken("composition differs from the steps", ElemKind::Double, reinterpret_cast<const char*>(data), size);
        walked = o;
        for (std::size_t t = 0; t < times; ++t) {
            for (std::size_t i = 0; i < body; ++i) walked = take(walked, step_of(data[i]));
        }
        if (repeated.apply(o) != walked)
            broken("power differs from the repeated steps", ElemKind::Double, reinterpret_cast<const char*>(data),
                   size);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::unique_ptr<char[]> fmt = exact_copy(reinterpret_cast<const char*>(data), size);
    const void* nul = size ? std::memchr(fmt.get(), '\0', size) : nullptr;
    const std::size_t prefix = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - fmt.get()) : size;
    const std::unique_ptr<char[]> head = exact_copy(fmt.get(), prefix);

    int accepted = 0;
    for (ElemKind kind : kKinds) {
        std::string message;
        g_peak = g_live;
        const std::size_t start = g_live;
        const bool ok = merovant::check_format(fmt.get(), size, kind, &message);
        if (g_peak - start > kBytesPerByte * size + kAllowance)
            broken("more heap than the format's length allows", kind, fmt.get(), size);
        if (ok && !message.empty()) broken("acceptance with a message", kind, fmt.get(), size);
        if (!ok && message.empty()) broken("refusal without a message", kind, fmt.get(), size);
        if (merovant::check_format(fmt.get(), size, kind, nullptr) != ok)
            broken("answer depends on whether a message is wanted", kind, fmt.get(), size);
        std::string again;
        if (merovant::check_format(fmt.get(), size, kind, &again) != ok || again != message)
            broken("answer differs between two calls", kind, fmt.get(), size);
        if (nul) {
            std::string cut;
            if (merovant::check_format(head.get(), prefix, kind, &cut) != ok || cut != message)
                broken("bytes after a NUL change the answer", kind, fmt.get(), size);
        }
        if (ok) {
            ++accepted;
            if (!has_code_for(kind, fmt.get(), prefix))
                broken("accepted without a code for the element type", kind, fmt.get(), size);
        }
    }
    if (accepted > 1) broken("accepted for more than one element type", ElemKind::Double, fmt.get(), size);
    check_algebra(data, size);
    return 0;
}
