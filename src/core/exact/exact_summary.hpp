// The statistics of an order-free record, each correctly rounded from the
// exact values of the input doubles: the sum, the mean (the exact sum over
// the count), the variance (n*S2 - S1^2) / (n * (n - ddof)) (ddof 0: the
// population variance) and the standard deviation (the square root of that
// exact rational), each rounded once to nearest, ties to even.
#pragma once

#include <cstdint>

#include "core/exact/exact_record.hpp"

namespace merovant::exact {

struct ExactSummary {
    std::int64_t count;
    double sum, mean, minimum, maximum, var, std;
};

// For a non-empty record. Special values follow the other types' rules: a
// NaN makes sum, mean, var and std NaN; an infinity makes the sum and mean
// that infinity (NaN after the opposite one) and var and std NaN; min and
// max skip NaN, and a record of NaN only reports NaN for both. Exact zeros
// are +0.0; var and std are NaN where n - ddof is 0 or less. Normalises the
// full form's sums (their values stay).
ExactSummary summarize(ExactRecord& r, std::int64_t ddof = 0);

// Correctly rounded num / den * 2^exp2 for integers given as the sums'
// words; exposed for tests of the rounding itself.
double round_quotient(std::int64_t num, std::int64_t den, long exp2);

}  // namespace merovant::exact

namespace merovant::exact {

// Whether n*S2 >= S1^2 holds for the record's finite values, as it does for
// every record that values produced (a loaded state is checked for it).
bool spread_is_possible(ExactRecord& r);

// For a record with a nonzero sum of squares S2 and n finite values: the
// smallest h with S2 <= n * 2^(2h). With n*S2 >= S1^2 it bounds both sums
// as values below 2^h would, so a loaded record can take that for its top.
int square_top(ExactRecord& r);

}  // namespace merovant::exact
