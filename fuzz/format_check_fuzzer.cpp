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
//     holds a type code that can denote that element type.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "format_check.hpp"

namespace {

using merovant::ElemKind;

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
    const char* codes = kind == ElemKind::Double ? "d" : kind == ElemKind::Int32 ? "il" : "ql";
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::unique_ptr<char[]> fmt = exact_copy(reinterpret_cast<const char*>(data), size);
    const void* nul = size ? std::memchr(fmt.get(), '\0', size) : nullptr;
    const std::size_t prefix = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - fmt.get()) : size;
    const std::unique_ptr<char[]> head = exact_copy(fmt.get(), prefix);

    int accepted = 0;
    for (ElemKind kind : kKinds) {
        std::string message;
        const bool ok = merovant::check_format(fmt.get(), size, kind, &message);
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
    return 0;
}
