// A batch's key columns taken from the friendly layer's description of them:
// each column a sequence of chunks, each chunk a tuple
//   ("fixed", buffer, missing)                       integers, bools, datetime ticks
//   ("offsets", offsets, data, missing)              Arrow text (int32 or int64 offsets)
//   ("utf32", data, itemsize, missing)               NumPy "U" text, contiguous
//   ("bytes", data, itemsize, missing)               NumPy "S" text, contiguous
//   ("dict", codes, missing, dictionary chunk)       codes into a column of their own
//   ("object", list)                                 str or bytes items; anything else is missing
// where `missing` is None or a buffer of one byte per row (nonzero: missing).
// The buffers are held, and object items turned into bytes, for as long as
// the batch lives; the chunks then point into that memory.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <deque>
#include <string>
#include <vector>

#include "common/buffer.hpp"
#include "core/keyed/key_input.hpp"

namespace merovant {

class KeyBatch {
public:
    // Takes the columns; false with an exception set.
    bool take(PyObject* columns);

    const std::vector<keyed::KeyColumn>& columns() const noexcept { return columns_; }
    // Every column's length, or -1 when they differ (then *lengths says).
    std::int64_t rows() const noexcept;
    std::vector<std::int64_t> lengths() const;

private:
    bool take_chunk(PyObject* spec, keyed::KeyChunk* out);
    bool take_buffer(PyObject* obj, const char* role, Py_buffer** out);
    bool take_missing(PyObject* obj, std::int64_t n, keyed::KeyChunk* out);
    bool take_objects(PyObject* list, keyed::KeyChunk* out);

    struct Text {
        std::string bytes;
        std::vector<std::int64_t> offsets;
        std::vector<char> missing;
    };

    std::vector<keyed::KeyColumn> columns_;
    std::deque<HeldBuffer> buffers_;
    std::deque<Text> texts_;
    std::deque<keyed::KeyChunk> dictionaries_;
};

}  // namespace merovant
