"""Interleaved timing: every contender of a case runs in turn, round after
round, so that all of them see the same state of a noisy machine."""

import statistics
import time


def once(fn) -> float:
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


def rounds_for(first: float) -> int:
    """Rounds a contender gets, from the time of its first call: quick ones
    more, slow ones fewer (the run must stay within minutes)."""
    return 7 if first < 0.15 else 5 if first < 0.6 else 3


def measure(contenders: dict, per: int) -> dict:
    """Median seconds per element (per = elements per call) of each callable.
    One call each first (a warm-up when it is quick, else the first sample),
    then rounds over all contenders, as many as each one's speed allows."""
    first = {name: once(fn) for name, fn in contenders.items()}
    wanted = {name: rounds_for(t) for name, t in first.items()}
    times = {name: ([] if first[name] < 0.6 else [first[name]]) for name in contenders}
    while any(len(times[n]) < wanted[n] for n in contenders):
        for name, fn in contenders.items():
            if len(times[name]) < wanted[name]:
                times[name].append(once(fn))
    return {name: statistics.median(ts) / per for name, ts in times.items()}
