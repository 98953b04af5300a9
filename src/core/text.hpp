// Numbers as the bridge's messages print them.
#pragma once

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>

#include "core/float_text.hpp"

namespace merovant {

// 1234567 as "1,234,567": positions and sizes in messages are read by people.
inline std::string with_separators(std::uint64_t v) {
    std::string digits = std::to_string(v);
    for (std::ptrdiff_t i = static_cast<std::ptrdiff_t>(digits.size()) - 3; i > 0; i -= 3) {
        digits.insert(static_cast<std::size_t>(i), ",");
    }
    return digits;
}

// A double as Python's repr() writes it ("5.0", "1e+16", "-inf", "nan"), so
// that a message shows the value the caller would see for the field.
inline std::string double_text(double x) {
    char buf[kFloatReprMax];
    return std::string(buf, write_float_repr(x, buf));
}

}  // namespace merovant
