// The single-stream loops of the bridge: n elements at base, stride bytes
// apart, through agg_add in order, with the record in locals meanwhile.
#pragma once

#include <cmath>
#include <cstddef>

#include "core/accumulator.hpp"
#include "core/element_load.hpp"
#include "core/stream_loop.hpp"   // feed_doubles: float64 elements, the module's own loop

namespace merovant {

// Elements of type E, converted as they are read; with kSkipNaN, NaN values
// are left out.
template <typename E, bool kSkipNaN>
void feed_elements(Agg& rec, const char* base, std::ptrdiff_t stride, std::ptrdiff_t n) noexcept {
    Agg a = rec;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const double x = load_as_double<E>(base + i * stride);
        if constexpr (kSkipNaN && kMayBeNaN<E>) {
            if (std::isnan(x)) continue;
        }
        agg_add<true>(a, x);
    }
    rec = a;
}

}  // namespace merovant
