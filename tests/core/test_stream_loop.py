"""The fast single-stream buffer loop: the same record bits as one update per
value, for every input.

The C++ verifier (tests/core/kernel/verify_stream_loop.cpp, a meson target
built through programs.py) holds the thorough checks; here it runs a sample of
about a second, and the module's buffer path is compared with the pure-Python
model on data that crosses the loop's paths (blocks by either quotient form,
redone blocks, the leftover of a call), bit for bit, NaNs included.
"""

import math
import struct
import zlib

import numpy as np
import pytest

from merovant import CyStreamStats
from model import Agg, exact_items
from programs import run_program

# The verifier's sample, and the model over every path: seconds.
pytestmark = pytest.mark.slow


def test_verifier_sample():
    out = run_program("verify_stream_loop", "sample")
    assert "MISMATCH" not in out
    assert out.rstrip().splitlines()[-1].startswith("OK")


def _data(kind, n, rng):
    normal = rng.standard_normal(n)
    if kind == "normal":
        return normal
    if kind == "large mean":
        return 1e6 + normal
    if kind == "cancellation":
        return 1e12 + 1e-3 * normal
    if kind == "constant":
        return np.full(n, -2.5)
    if kind == "specials":
        out = normal.copy()
        picks = rng.integers(0, n, n // 50)
        out[picks] = rng.choice([math.nan, math.inf, -math.inf, 0.0, -0.0, 5e-324, 1.7e308, -1.7e308], picks.size)
        return out
    if kind == "random bits":
        return rng.integers(0, 2**64, n, dtype=np.uint64).view(np.float64)
    if kind == "NaN payloads at block edges":
        # NaNs of both signs and a signalling one, and the infinities that
        # make NaNs, around the loop's blocks of 256 values.
        out = normal.copy()
        nans = [math.nan, -math.nan, struct.unpack("<d", struct.pack("<Q", 0x7FF4000000000ABC))[0]]
        for edge in range(256, n, 256):
            out[edge - 1] = nans[edge // 256 % 3]
            out[edge + 1 : edge + 3] = rng.choice([math.inf, -math.inf, math.nan], 2)
        return out
    if kind == "3, 2, inf, nan, 1.5":
        return np.resize([3.0, 2.0, math.inf, math.nan, 1.5], n)
    if kind == "infinite mean":
        # Huge values pull the mean up until a delta overflows: the mean turns
        # infinite mid-block and must then stay so for finite values.
        out = normal.copy()
        out[100:200] = 1.7e308
        out[200] = -1.7e308
        return out
    raise ValueError(kind)


KINDS = [
    "normal",
    "large mean",
    "cancellation",
    "constant",
    "specials",
    "random bits",
    "infinite mean",
    "NaN payloads at block edges",
    "3, 2, inf, nan, 1.5",
]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("pieces", [(3000,), (1, 255, 257, 1000, 487), (700, 1300, 1000)])
def test_buffer_path_matches_model(kind, pieces):
    rng = np.random.default_rng(zlib.crc32(repr((kind, pieces)).encode()))
    data = _data(kind, 2 * sum(pieces), rng)
    s = CyStreamStats()
    model = Agg()
    start = 0
    for size in pieces:
        # Every other value: a strided view, as the kernel reads any stride.
        chunk = data[2 * start : 2 * (start + size) : 2]
        s.add_values(chunk)
        for x in chunk.tolist():
            model.add(x)
        start += size
    assert exact_items(s.result()) == exact_items(model.result())
