// The errors the bridge raises about its inputs, each message built here and
// nowhere else (the dtype messages come from core/dtype.hpp). Numbers that
// people read (positions, lengths) carry thousands separators. Each returns
// with an exception set, MemoryError if its message could not be built: the
// item paths add the block before a failure after raising it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

namespace merovant {

// ValueError: ids and values of known, different lengths.
void raise_length_mismatch(Py_ssize_t ids, Py_ssize_t values) noexcept;

// ValueError: iterated pairs where `shorter` ("group_ids" or "values") ran
// out at `position` while the other went on.
void raise_ended(const char* shorter, Py_ssize_t position) noexcept;

// ValueError: the group id `id` (its decimal text) at `position` is not in
// [0, n_groups). `codes`: the ids are a categorical's codes, whose -1 marks
// a missing label.
void raise_bad_id(const char* id, Py_ssize_t position, std::int64_t n_groups, bool codes) noexcept;
void raise_bad_id(std::int64_t id, Py_ssize_t position, std::int64_t n_groups, bool codes) noexcept;
void raise_bad_id(PyObject* id, Py_ssize_t position, std::int64_t n_groups, bool codes) noexcept;

// With a conversion's ValueError, TypeError or OverflowError pending for the
// item of `role` at `position`: the same error again, saying which argument
// and where (the original as its cause); a group id given as text gets the
// advice that ids are integers. Any other pending exception is left as it is.
void name_conversion_error(const char* role, Py_ssize_t position, PyObject* item) noexcept;

}  // namespace merovant
