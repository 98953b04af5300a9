"""Helpers shared by the test files: fed objects, their read-outs in a form
that compares bit for bit, the model's expectations for grouped pairs, and a
fresh interpreter to run code in; the mixed-thread stress runner and the
reliability run's figures."""

import faulthandler
import json
import os
import struct
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import numpy as np
import pytest

from merovant._vorizi import CyGroupedStreamStats, CyStreamStats
from model import Agg, exact, exact_items

NAN = float("nan")
INF = float("inf")
DBL_MAX = sys.float_info.max  # the largest finite double, 0x1.fffffffffffffp+1023
# The element types every value path takes (the dtype names NumPy gives them).
REAL_DTYPES = [
    "float16",
    "float32",
    "float64",
    "int8",
    "int16",
    "int32",
    "int64",
    "uint8",
    "uint16",
    "uint32",
    "uint64",
    "bool",
]


class OnlyIndex:
    """An integer by __index__ alone (7), with no __int__ or __float__."""

    def __index__(self):
        return 7

    def __repr__(self):
        return "OnlyIndex()"


def bits(value):
    """A read-out made comparable bit for bit (NaNs included): a float or
    int, or a dict or list of them, element by element."""
    if isinstance(value, dict):
        return {k: bits(v) for k, v in value.items()}
    if isinstance(value, list):
        return [bits(v) for v in value]
    return exact(value)


def double_bits(x):
    """All 64 bits of a double, NaN sign and payload included."""
    return struct.pack("<d", x)


def fed(values):
    """A CyStreamStats fed `values` in one call."""
    s = CyStreamStats()
    s.add_values(values)
    return s


def grouped(n, pairs):
    """A CyGroupedStreamStats(n) fed (group, value) pairs through int64 and
    float64 buffers in one call."""
    g = CyGroupedStreamStats(n)
    if pairs:
        ids, vals = zip(*pairs)
        g.add(np.array(ids, dtype=np.int64), np.array(vals, dtype=np.float64))
    return g


def read_only(a):
    """A read-only copy of the array a."""
    a = a.copy()
    a.flags.writeable = False
    return a


def counts(g):
    return g.result_arrays()["count"]


def records(acc):
    """A stream's statistics as exact items, or every group's to_dict()
    statistics as exact items, in group order."""
    if isinstance(acc, CyStreamStats):
        return exact_items(acc.result())
    d = acc.to_dict()
    assert list(d) == list(range(len(d)))
    return [exact_items(stats) for stats in d.values()]


def read_out_bits(acc):
    """What an object reads out, bit for bit: a stream's result() values in
    order, or a grouped object's result_arrays() column by column."""
    if isinstance(acc, CyStreamStats):
        return [exact(v) for v in acc.result().values()]
    return {k: [exact(v) for v in col] for k, col in acc.result_arrays().items()}


def models(ng, pairs):
    """One model record per group, fed the (group, value) pairs in order."""
    aggs = [Agg() for _ in range(ng)]
    for gid, x in pairs:
        aggs[gid].add(x)
    return aggs


def expected(ng, pairs):
    """What records() must return after the pairs went in."""
    return [exact_items(a.result()) for a in models(ng, pairs)]


def run_python(code, *args, env=None, timeout=120):
    """Runs code (dedented) with args in a fresh interpreter; returns its
    stdout (it must exit 0). env: variables to change from this process's,
    None as a value to unset one."""
    full_env = dict(os.environ)
    for key, value in (env or {}).items():
        if value is None:
            full_env.pop(key, None)
        else:
            full_env[key] = value
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code), *args],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=full_env,
    )
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


def memory_error_text(setup, call):
    """The message of the MemoryError that `call` (an expression) raises in a
    fresh interpreter after `setup` ran there, with the address space held to
    what is mapped then plus 48 MiB: an allocation of 100 MB fails at once,
    whatever this machine could supply."""
    if not sys.platform.startswith("linux"):
        pytest.skip("the address space limit is read from Linux's /proc")
    if os.environ.get("MEROVANT_SANITIZED"):
        pytest.skip("the sanitizer's shadow memory does not fit an address space limit")
    code = f"""
import re, resource
{textwrap.dedent(setup)}
with open("/proc/self/status") as f:
    mapped = int(re.search(r"VmSize:\\s+(\\d+) kB", f.read()).group(1)) * 1024
resource.setrlimit(resource.RLIMIT_AS, (mapped + 48 * 1024 * 1024, resource.getrlimit(resource.RLIMIT_AS)[1]))
try:
    {call}
except MemoryError as e:
    print(e)
else:
    print("no MemoryError")
"""
    return run_python(code, env={"OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1"}).strip()


class Ticker:
    """A thread that counts, giving the lock back after each step (so the
    main thread gets it whenever it asks), and may act at each step."""

    def __init__(self, step=None):
        self.count = 0
        self.stop = False
        self.step = step
        self.ready = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        while not self.stop:
            if self.step is not None:
                self.step()
            self.count += 1
            self.ready.set()
            time.sleep(0)  # releases the lock

    def __enter__(self):
        self.thread.start()
        self.ready.wait()
        return self

    def __exit__(self, *exc):
        self.stop = True
        self.thread.join()


def record_figures(name, **figures):
    """Adds figures of this run to the reliability report's inputs (name, a
    JSON file in MEROVANT_RELIABILITY_DIR), when the run sets that."""
    where = os.environ.get("MEROVANT_RELIABILITY_DIR")
    if not where:
        return
    path = Path(where) / name
    data = json.loads(path.read_text()) if path.exists() else {}
    data.update(figures)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(data, indent=1))


def stress_seconds(suite=3.0):
    """How long a mixed-thread stress runs: MEROVANT_STRESS_SECONDS when
    set; two minutes in the reliability run; else `suite` seconds."""
    if os.environ.get("MEROVANT_STRESS_SECONDS"):
        return float(os.environ["MEROVANT_STRESS_SECONDS"])
    return 120.0 if os.environ.get("MEROVANT_RELIABILITY_DIR") else suite


def run_together(bodies, timeout=120):
    """Runs each body once on a thread of its own, all started at once.
    Re-raises the first error; fails when a thread has not finished after
    `timeout` seconds (a deadlock), and faulthandler dumps every thread's
    stack and ends the process before a hang would."""
    start = threading.Barrier(len(bodies))
    errors = []

    def run(body):
        try:
            start.wait()
            body()
        except BaseException as e:  # noqa: BLE001 - re-raised below
            errors.append(e)

    faulthandler.dump_traceback_later(2 * timeout, exit=True)
    try:
        threads = [threading.Thread(target=run, args=(b,), daemon=True) for b in bodies]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout)
        assert not any(t.is_alive() for t in threads), "deadlock: a thread did not finish"
    finally:
        faulthandler.cancel_dump_traceback_later()
    if errors:
        raise errors[0]


def stress(workers, seconds, timeout=120):
    """Calls each worker ({name: function}) in a loop on a thread of its
    own until `seconds` have passed (or one fails); returns {name: calls
    made}. Errors and deadlocks as run_together reports them."""
    stop = threading.Event()
    calls = dict.fromkeys(workers, 0)

    def looped(name, work):
        def body():
            try:
                while not stop.is_set():
                    work()
                    calls[name] += 1
            finally:
                stop.set()

        return body

    def clock():
        stop.wait(seconds)
        stop.set()

    run_together([looped(name, work) for name, work in workers.items()] + [clock], timeout + seconds)
    return calls
