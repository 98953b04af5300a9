#include "common/grouped_fill.hpp"

namespace merovant {
namespace {

// Per thread: a request armed on one thread never meets a creation on
// another, which runs Python code of its own.
thread_local GroupedFill* armed = nullptr;

}  // namespace

GroupedFill* arm_grouped_fill(GroupedFill* request) noexcept {
    GroupedFill* before = armed;
    armed = request;
    return before;
}

GroupedFill* take_grouped_fill(std::int64_t n) noexcept {
    GroupedFill* request = armed;
    if (request == nullptr || request->n_groups != n) return nullptr;
    armed = nullptr;
    return request;
}

}  // namespace merovant
