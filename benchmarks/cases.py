"""The data every benchmark row is measured on, made the same way in every
process (fixed seeds), so that the main run, the peers and the baseline
workers see the same values."""

import numpy as np

# Single-stream value kinds: what the loop's speed depends on (a spread of
# magnitudes, a large offset, constant data, heavy cancellation).
STREAM_KINDS = {
    "N(0,1)": lambda rng, n: rng.standard_normal(n),
    "1e6 + N(0,1)": lambda rng, n: 1e6 + rng.standard_normal(n),
    "constant": lambda rng, n: np.full(n, 2.5),
    "1e12 + 1e-3·N(0,1)": lambda rng, n: 1e12 + 1e-3 * rng.standard_normal(n),
}


def stream(kind: str, n: int) -> np.ndarray:
    return STREAM_KINDS[kind](np.random.default_rng(1), n)


def grouped(g: int, n: int, sorted_ids: bool = False) -> tuple[np.ndarray, np.ndarray]:
    """n (int64 id, float64 value) pairs over g groups, ids uniform at random
    or sorted."""
    rng = np.random.default_rng(3)
    ids = rng.integers(0, g, n)
    if sorted_ids:
        ids.sort()
    return ids, rng.standard_normal(n)


def exact_floats(n: int) -> list:
    return np.random.default_rng(2).standard_normal(n).tolist()


def numpy_scalars(n: int) -> list:
    """A list of np.float64 items, as list(array) or iterating a Series gives."""
    return list(np.random.default_rng(2).standard_normal(n))
