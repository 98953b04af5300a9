"""A pure-Python reference for one stream's record.

Python floats are IEEE doubles and every operation below is rounded on its
own, in the same order as the compiled record, so the results agree bit for
bit. Which NaN an operation gives, which IEEE leaves open, follows the
record's rule (core/accumulator.hpp): the result of `p op q` that is NaN is
p quieted when p is NaN, else q quieted when q is NaN, else the quiet NaN
with the sign bit clear.
"""

import math
import struct


INF = math.inf
KEYS = ("count", "sum", "mean", "min", "max", "var", "std")
QUIET = 1 << 51
NAN = struct.unpack("<d", struct.pack("<Q", 0x7FF8000000000000))[0]


def bits(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def from_bits(b):
    return struct.unpack("<d", struct.pack("<Q", b))[0]


def nan_of(r, p, q):
    """r, the result of `p op q`, with its NaN by the record's rule."""
    if r == r:
        return r
    for v in (p, q):
        if v != v:
            return from_bits(bits(v) | QUIET)
    return NAN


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
        self.total = nan_of(self.total + x, self.total, x)
        if x < self.minimum:
            self.minimum = x
        if x > self.maximum:
            self.maximum = x
        old = self.mean
        delta = nan_of(x - old, x, old)
        if math.isinf(old):
            self.mean = nan_of(old + x, old, x)
        else:
            q = delta / float(self.count) if delta == delta else delta
            self.mean = nan_of(old + q, old, q)
        delta2 = nan_of(x - self.mean, x, self.mean)
        product = nan_of(delta * delta2, delta, delta2)
        self.m2 = nan_of(self.m2 + product, self.m2, product)

    def merge(self, b):
        # Read all of b first, so that b may be self.
        n2, total, mean, m2, minimum, maximum = (b.count, b.total, b.mean, b.m2, b.minimum, b.maximum)
        if n2 == 0:
            return
        if self.count == 0:
            (self.count, self.total, self.mean, self.m2, self.minimum, self.maximum) = (
                n2,
                total,
                mean,
                m2,
                minimum,
                maximum,
            )
            return
        n1 = self.count
        combined = n1 + n2

        def scaled(v, *factors):  # a product or quotient by counts keeps a NaN as it is
            if v != v:
                return from_bits(bits(v) | QUIET)
            for op, f in factors:
                v = v * f if op == "*" else v / f
            return v

        delta = nan_of(mean - self.mean, mean, self.mean)
        w1 = scaled(self.mean, ("*", float(n1)))
        w2 = scaled(mean, ("*", float(n2)))
        m2s = nan_of(self.m2 + m2, self.m2, m2)
        spread = scaled(
            delta * delta if delta == delta else delta, ("*", float(n1)), ("*", float(n2)), ("/", float(combined))
        )
        self.count = combined
        self.total = nan_of(self.total + total, self.total, total)
        self.mean = scaled(nan_of(w1 + w2, w1, w2), ("/", float(combined)))
        self.m2 = nan_of(m2s + spread, m2s, spread)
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
    value: ints by type and value, floats by their bits, NaNs included."""
    if isinstance(value, float):
        return struct.pack("<d", value).hex()
    return (type(value).__name__, value)


def exact_items(stats):
    """A statistics dict as (key, exact value) pairs, in insertion order."""
    return [(key, exact(value)) for key, value in stats.items()]
