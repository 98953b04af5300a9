// The element types the bridge reads, and how a buffer format string names
// them. Pure C++, no interpreter: the texts it makes are raised by the caller.
#pragma once

#include <cstddef>
#include <string>

namespace merovant {

// The real NumPy kinds, in the order messages list them.
enum class Dtype {
    Float16,
    Float32,
    Float64,
    Int8,
    Int16,
    Int32,
    Int64,
    UInt8,
    UInt16,
    UInt32,
    UInt64,
    Bool,
};

// NumPy's name of a dtype ("float64", "uint8", "bool").
const char* dtype_name(Dtype d) noexcept;
bool dtype_is_integer(Dtype d) noexcept;  // the ints, not bool

// What `role` (the argument's name in messages) accepts.
enum class Accept { Real, Integer };

// Reads a buffer's format (nullptr: unsigned bytes, as the buffer protocol
// says) and item size. Returns true with *out set when they describe one
// accepted element in native byte order; otherwise false with *message set to
// the text of the ValueError to raise, which names what was received (in
// NumPy's terms where the format tells them) and what is accepted. A quoted
// format byte is raw: decode the text as Latin-1.
bool parse_dtype(const char* format, std::size_t itemsize, Accept accept, const char* role, Dtype* out,
                 std::string* message);

// The message for a dtype that is not accepted, given its name (NumPy's, or
// pandas' or polars' for their own dtypes), with a hint where one applies:
// times to integer ticks, labels given as group ids, other ids to int64.
std::string unaccepted_dtype_message(const char* role, const std::string& name, Accept accept);

}  // namespace merovant
