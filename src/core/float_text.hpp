// A double as the interpreter's repr() writes it, byte for byte: the
// shortest digits that read back to the same bits, laid out as "1.0",
// "0.0001", "1e-05", "1e+16", "-0.0", "inf", "-inf", "nan". The results
// written as text (CSV, JSON, the aligned table) and the messages use it, so
// that a figure reads the same wherever it is shown.
#pragma once

#include <cstddef>

namespace merovant {

// The longest text write_float_repr writes: "-" + 17 digits + "." + "e-324".
inline constexpr std::size_t kFloatReprMax = 32;

// Writes x at out (room for kFloatReprMax bytes) and returns the end.
char* write_float_repr(double x, char* out) noexcept;

}  // namespace merovant
