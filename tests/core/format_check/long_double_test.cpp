// The format check's "g" and "Zg" follow the compiler's long double. Built
// with the default ABI and, where the compiler offers it, with an 8-byte long
// double (the size on Windows and arm64 macOS), together with the check
// itself. Prints each failure and exits 1 if there was any.
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/format/format_check.hpp"

namespace {

using merovant::ElemKind;

std::string at_offset(std::size_t n) {
    return "Buffer dtype mismatch; next field is at offset " + std::to_string(n) + " but 0 expected";
}

const std::string kMismatch = "Buffer dtype mismatch, expected 'double' but got ";

}  // namespace

int main() {
    constexpr std::size_t size = sizeof(long double), align = alignof(long double);
    // A long double as wide as a double is one, to a double view.
    const std::string g_as_double = size == sizeof(double) ? "" : kMismatch + "'long double'";
    const struct {
        const char* fmt;
        std::string want;  // empty: accepted
    } cases[] = {
        {"g", g_as_double},
        {"^g", g_as_double},
        {"T{g}", g_as_double},
        {"=g", "Python does not define a standard format string size for long double ('g').."},
        {"Zg", kMismatch + "'complex long double'"},
        {"x0g^d", at_offset(align)},
        {"x0Zg^d", at_offset(align)},
        {"2T{x0g}^d", at_offset(2 * align)},
        {"T{0g}x^d", at_offset(1)},
        {"=x0g^d", at_offset(1)},
    };
    int failures = 0;
    for (const auto& c : cases) {
        std::string message;
        const bool ok = merovant::check_format(c.fmt, std::strlen(c.fmt), ElemKind::Double, &message);
        if (ok != c.want.empty() || message != c.want) {
            ++failures;
            std::printf("long double of %zu bytes, alignment %zu: \"%s\" gave %s \"%s\", want \"%s\"\n", size, align,
                        c.fmt, ok ? "acceptance" : "refusal", message.c_str(), c.want.c_str());
        }
    }
    std::printf("long double of %zu bytes, alignment %zu: %zu cases, %d failures\n", size, align,
                sizeof cases / sizeof cases[0], failures);
    return failures ? 1 : 0;
}
