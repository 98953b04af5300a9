// The id check of the grouped paths, shared by the buffer and the item paths.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "bridge/view.hpp"
#include "common/objects.hpp"

namespace merovant {

// Whether every id of `ids` lies in [0, acc's n_groups); if not, raises the
// out-of-range error of the first bad one at its position plus `offset`.
// `codes`: the ids are a categorical's codes.
bool check_all_ids(GroupedStatsObject* acc, const ReadView& ids, Py_ssize_t offset, bool codes);

}  // namespace merovant
