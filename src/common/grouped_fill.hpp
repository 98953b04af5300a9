// The request of common/vorizi_c_api.hpp to fill a new grouped table in
// place of its reset: armed by the bridge's loads on its thread (through the
// C API), taken by the creation of CyGroupedStreamStats
// (vorizi/grouped_stats.cpp). Compiled into _vorizi only, with the API.
#pragma once

#include <cstdint>

#include "common/vorizi_c_api.hpp"

namespace merovant {

// Arms request on this thread; returns the request armed before.
GroupedFill* arm_grouped_fill(GroupedFill* request) noexcept;

// The request armed on this thread for a table of n records, disarmed, or
// null (none armed, or one for another size).
GroupedFill* take_grouped_fill(std::int64_t n) noexcept;

}  // namespace merovant
