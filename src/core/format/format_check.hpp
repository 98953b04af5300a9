// The buffer format-string check: does a format string describe exactly one
// item of the element type a view wants? Pure C++, no interpreter, so that it
// can be driven by a fuzzer.
#pragma once

#include <cstddef>
#include <string>

namespace merovant {

enum class ElemKind { Double, Int32, Int64 };

// Name of the element type as the messages spell it ("double", "int32_t",
// "int64_t") and its size in bytes.
const char* elem_name(ElemKind kind) noexcept;
std::size_t elem_size(ElemKind kind) noexcept;

// Reads fmt[0, len) and never past it (a NUL byte is the end as well). Returns
// true when the string denotes a single item of `kind` at offset 0. Otherwise
// returns false and sets *message to the text of the ValueError to raise; a
// format character quoted in it is the raw byte, to be decoded as Latin-1.
// Memory and time grow in proportion to len; the only exception it throws is
// std::bad_alloc, when memory runs out.
bool check_format(const char* fmt, std::size_t len, ElemKind kind, std::string* message);

}  // namespace merovant
