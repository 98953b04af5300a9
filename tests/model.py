"""A pure-Python reference for one stream's record.

Python floats are IEEE doubles and every operation below is rounded on its
own, in the same order as the compiled record, so the results agree bit for
bit (apart from the payload and sign of a NaN, which IEEE leaves open).
"""

import math
import struct


INF = math.inf
KEYS = ("count", "sum", "mean", "min", "max", "var", "std")


class Agg:
    def __init__(self, values=()):
        self.count = 0
        self.total = 0.0
        self.mean = 0.0
        self.m2 = 0.0
        self.minimum = INF
        self.maximum = -INF
        for x in values:
            self.add(x)

    def add(self, x):
        x = float(x)
        self.count += 1
        self.total = self.total + x
        if x < self.minimum:
            self.minimum = x
        if x > self.maximum:
            self.maximum = x
        delta = x - self.mean
        if math.isinf(self.mean):
            self.mean = self.mean + x
        else:
            self.mean = self.mean + delta / float(self.count)
        delta2 = x - self.mean
        self.m2 = self.m2 + delta * delta2

    def merge(self, b):
        # Read all of b first, so that b may be self.
        n2, total, mean, m2, minimum, maximum = (
            b.count, b.total, b.mean, b.m2, b.minimum, b.maximum)
        if n2 == 0:
            return
        if self.count == 0:
            (self.count, self.total, self.mean, self.m2, self.minimum,
             self.maximum) = n2, total, mean, m2, minimum, maximum
            return
        n1 = self.count
        combined = n1 + n2
        delta = mean - self.mean
        self.count = combined
        self.total = self.total + total
        self.mean = (self.mean * float(n1) + mean * float(n2)) / float(combined)
        self.m2 = (self.m2 + m2) + (((delta * delta) * float(n1)) * float(n2)) / float(combined)
        if minimum < self.minimum:
            self.minimum = minimum
        if maximum > self.maximum:
            self.maximum = maximum

    def result(self, empty=None):
        """The seven statistics in key order; `empty` stands for the five
        that an empty record does not have (None for result() and to_dict(),
        NaN for result_arrays())."""
        if self.count == 0:
            return dict(zip(KEYS, (0, 0.0) + (empty,) * 5))
        var = self.m2 / float(self.count)
        if var < 0.0:
            var = 0.0
        lo, hi = self.minimum, self.maximum
        if lo > hi:  # only NaN values were taken
            lo = hi = math.nan
        return dict(zip(KEYS, (self.count, self.total, self.mean, lo, hi, var, math.sqrt(var))))


def exact(value):
    """A form of a read-out value that compares equal only to the very same
    value: ints by type and value, floats by their bits, any NaN as one."""
    if isinstance(value, float):
        return "nan" if math.isnan(value) else struct.pack("<d", value).hex()
    return (type(value).__name__, value)


def exact_items(stats):
    """A statistics dict as (key, exact value) pairs, in insertion order."""
    return [(key, exact(value)) for key, value in stats.items()]
