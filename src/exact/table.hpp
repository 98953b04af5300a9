// merovant._exact's one type: a table of order-free records (one for a
// single stream, n for a grouped table), with the object lock every record
// access goes through. The friendly types of merovant._exact (Python) hold one.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "common/object_lock.hpp"
#include "core/exact/exact_record.hpp"

namespace merovant::exact {

struct TableObject {
    PyObject_HEAD
    std::int64_t n;
    ExactRecord* records;
    ObjectLock lock;
    Span compact_span;  // the bits of every compact record's values (a superset)
};

// The Table type, made from its spec when the module is executed (false with
// an exception set) and kept for the life of the process (the module lives
// in one interpreter only, as _vorizi does); null before.
bool make_table_type(PyObject* module) noexcept;
PyTypeObject* table_type() noexcept;

inline TableObject* as_table(PyObject* o) noexcept { return reinterpret_cast<TableObject*>(o); }

// The largest table, in bytes: beyond it the refusal says so at once, where
// an allocation would succeed and then swap. The full forms of records
// whose values span too many bits for the compact one come on top.
inline constexpr std::int64_t kMaxTableBytes = std::int64_t{1} << 32;
inline constexpr std::int64_t kMaxTableRecords = kMaxTableBytes / static_cast<std::int64_t>(sizeof(ExactRecord));

// A new table of n empty records, or null with MemoryError/ValueError set.
PyObject* new_table(std::int64_t n) noexcept;

// Checks that o is a table; raises TypeError naming the function if not.
bool check_table(const char* function, PyObject* o) noexcept;

}  // namespace merovant::exact
