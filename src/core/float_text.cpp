#include "core/float_text.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace merovant {

namespace {

char* put(char* out, const char* text, std::size_t n) noexcept {
    std::memcpy(out, text, n);
    return out + n;
}

char* zeros(char* out, int n) noexcept {
    if (n > 0) std::memset(out, '0', static_cast<std::size_t>(n));
    return out + (n > 0 ? n : 0);
}

}  // namespace

char* write_float_repr(double x, char* out) noexcept {
    if (std::isnan(x)) return put(out, "nan", 3);  // any sign, any payload
    if (std::signbit(x)) {
        *out++ = '-';
        x = -x;
    }
    if (std::isinf(x)) return put(out, "inf", 3);
    // The shortest round-trip digits (the nearest of them to x), in
    // scientific form: "d[.ddd]e±XX".
    char sci[kFloatReprMax];
    const auto [end, ec] = std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific);
    if (ec != std::errc{}) return put(out, "nan", 3);  // cannot happen: the buffer fits every double
    const char* e = static_cast<const char*>(std::memchr(sci, 'e', static_cast<std::size_t>(end - sci)));
    char digits[20];
    int n = 0;
    for (const char* p = sci; p < e; ++p) {
        if (*p != '.') digits[n++] = *p;
    }
    int exponent = 0;
    std::from_chars(e + (e[1] == '+' ? 2 : 1), end, exponent);
    // repr's rule: positional from 1e-4 up to below 1e16, with a ".0" on whole
    // numbers; the exponent form outside, with at least two exponent digits.
    const int point = exponent + 1;  // x = 0.d1d2... * 10**point
    if (point > -4 && point <= 16) {
        if (point <= 0) {
            out = put(out, "0.", 2);
            out = zeros(out, -point);
            return put(out, digits, static_cast<std::size_t>(n));
        }
        if (point >= n) {
            out = put(out, digits, static_cast<std::size_t>(n));
            out = zeros(out, point - n);
            return put(out, ".0", 2);
        }
        out = put(out, digits, static_cast<std::size_t>(point));
        *out++ = '.';
        return put(out, digits + point, static_cast<std::size_t>(n - point));
    }
    *out++ = digits[0];
    if (n > 1) {
        *out++ = '.';
        out = put(out, digits + 1, static_cast<std::size_t>(n - 1));
    }
    *out++ = 'e';
    *out++ = exponent < 0 ? '-' : '+';
    const int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) *out++ = '0';
    return std::to_chars(out, out + 3, magnitude).ptr;
}

}  // namespace merovant
