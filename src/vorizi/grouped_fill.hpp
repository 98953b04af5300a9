// The request of common/thread_pool_api.hpp to fill a new grouped table in
// place of its reset: armed by the bridge's loads on its thread, taken by
// the creation of CyGroupedStreamStats (grouped_stats.cpp).
#pragma once

#include <cstdint>

#include "common/thread_pool_api.hpp"

namespace merovant {

// Arms request on this thread; returns the request armed before.
GroupedFill* arm_grouped_fill(GroupedFill* request) noexcept;

// The request armed on this thread for a table of n records, disarmed, or
// null (none armed, or one for another size).
GroupedFill* take_grouped_fill(std::int64_t n) noexcept;

}  // namespace merovant
