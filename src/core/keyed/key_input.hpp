// One batch of one key column as raw memory: the forms the key table reads
// (integers of any width, Arrow-style offsets and bytes, NumPy's fixed-width
// text, dictionary codes over a small column of their own). Plain C++: the
// module fills these from views it holds for the length of the add.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace merovant::keyed {

// Integer element types of a fixed-width key or of dictionary codes.
enum class IntType : std::uint8_t { I8, I16, I32, I64, U8, U16, U32, U64, Bool };

enum class ChunkKind : std::uint8_t {
    Fixed,      // integers, bools, datetimes as ticks: one element every `stride` bytes
    Offsets,    // Arrow string/binary: offsets (int32 or int64) into `bytes`
    FixedUtf32, // NumPy "U": `itemsize` bytes of UTF-32 per element, trailing NULs dropped
    FixedBytes, // NumPy "S": `itemsize` bytes per element, trailing NULs dropped
    Dict,       // codes (as Fixed) into `dictionary`; a negative code is a missing key
};

struct KeyChunk {
    ChunkKind kind = ChunkKind::Fixed;
    std::int64_t length = 0;
    // Fixed and Dict (the codes), FixedUtf32 and FixedBytes: the elements.
    const char* data = nullptr;
    std::ptrdiff_t stride = 0;
    IntType int_type = IntType::I64;
    std::size_t itemsize = 0;
    // Offsets: length + 1 offsets of `offset_width` bytes, into `bytes`.
    const char* offsets = nullptr;
    int offset_width = 8;
    const char* bytes = nullptr;
    // A byte per element, nonzero where the key is missing; null for none.
    const char* missing = nullptr;
    std::ptrdiff_t missing_stride = 1;
    // Dict: the values the codes point to (one chunk, no dictionary itself).
    const KeyChunk* dictionary = nullptr;
};

// A column of a batch: its chunks one after the other.
using KeyColumn = std::vector<KeyChunk>;

}  // namespace merovant::keyed
