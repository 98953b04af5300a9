// Numbers as the bridge's messages print them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace merovant {

// 1234567 as "1,234,567": positions and sizes in messages are read by people.
inline std::string with_separators(std::uint64_t v) {
    std::string digits = std::to_string(v);
    for (std::ptrdiff_t i = static_cast<std::ptrdiff_t>(digits.size()) - 3; i > 0; i -= 3) {
        digits.insert(static_cast<std::size_t>(i), ",");
    }
    return digits;
}

}  // namespace merovant
