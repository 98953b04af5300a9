"""Fork never hangs: a fork while another thread is inside a released-lock
section (a long threaded add, a large merge, a read-out) and a third waits
for that object waits for the section to end, so that in the child that
very object is free; the child reads it and adds to it, and the parent's
result is exact."""

import os
import subprocess
import sys
import textwrap

import pytest

pytestmark = [
    pytest.mark.threads,
    pytest.mark.slow,
    pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork"),
]

CHILD_LIMIT = 60  # seconds; a hung child is killed and fails the test

SCRIPT = """
    import os, sys, threading, time, warnings
    import numpy as np
    import merovant
    from merovant import _bridge
    from merovant._vorizi import CyGroupedStreamStats, CyStreamStats

    warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads
    merovant.set_num_threads(THREADS)
    G = 1_000_000
    rng = np.random.default_rng(5)
    ids = rng.integers(0, G, 4_000_000)
    vals = rng.standard_normal(ids.size)
    small_ids, small_vals = ids[:1000], vals[:1000]

    def table(g):
        return _bridge.dumps(g)

    g, other = CyGroupedStreamStats(G), CyGroupedStreamStats(G)
    other.add(ids[:G], vals[:G])
    s = CyStreamStats()
    calls = {
        "add": lambda: g.add(ids, vals),
        "merge": lambda: g.merge(other),
        "add_values": lambda: s.add_values(vals),
        "to_numpy": lambda: _bridge.to_numpy(other, 0),
    }
    target = s if METHOD == "add_values" else other if METHOD == "to_numpy" else g
    started, stop = threading.Event(), threading.Event()
    rounds = 0

    def run():
        # Call after call: the fork below takes the interpreter lock when
        # this thread releases it, that is, inside a section.
        global rounds
        started.set()
        while not stop.is_set():
            calls[METHOD]()
            rounds += 1

    def read():
        # Waits for the worker's sections on the same object, so that a
        # waiter sleeps at the moment of the fork as well.
        while not stop.is_set():
            target.result() if isinstance(target, CyStreamStats) else _bridge.to_numpy(target, 0)

    worker = threading.Thread(target=run)
    reader = threading.Thread(target=read)
    worker.start()
    reader.start()
    started.wait()
    time.sleep(0.05)
    pid = os.fork()
    if pid == 0:
        # The child: its one thread uses the object the other thread was
        # working on, through every kind of section.
        repr(target)
        if isinstance(target, CyStreamStats):
            before = target.result()["count"]
            target.add_values(vals[:100_000])
            ok = target.result()["count"] == before + 100_000
        else:
            before = int(_bridge.to_numpy(target, 0)["count"].sum())
            target.add(ids[:2_000_000], vals[:2_000_000])
            target.add(small_ids, small_vals)
            ok = int(_bridge.to_numpy(target, 0)["count"].sum()) == before + 2_001_000 and repr(target.result_arrays())
            _bridge.loads(_bridge.dumps(target), CyStreamStats, CyGroupedStreamStats)
        os._exit(0 if ok else 3)
    stop.set()
    worker.join()
    reader.join()
    deadline = time.monotonic() + LIMIT
    while True:
        got, status = os.waitpid(pid, os.WNOHANG)
        if got:
            break
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            print("child hung")
            sys.exit(1)
        time.sleep(0.01)
    code = os.waitstatus_to_exitcode(status)
    # The parent's result, against the same calls on one thread.
    merovant.set_num_threads(1)
    want = CyStreamStats() if METHOD == "add_values" else CyGroupedStreamStats(G)
    if METHOD == "to_numpy":
        want.add(ids[:G], vals[:G])
    for _ in range(rounds if METHOD != "to_numpy" else 0):
        if METHOD == "add_values":
            want.add_values(vals)
        elif METHOD == "merge":
            want.merge(other)
        else:
            want.add(ids, vals)
    print(code, table(target) == table(want), rounds)
"""


@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("method", ["add", "merge", "add_values", "to_numpy"])
def test_fork_during_a_released_section(method, threads):
    code = f"METHOD, THREADS, LIMIT = {method!r}, {threads}, {CHILD_LIMIT}\n" + textwrap.dedent(SCRIPT)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=CHILD_LIMIT + 240)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    child, exact, rounds = proc.stdout.split()
    assert child == "0" and exact == "True" and int(rounds) >= 1, proc.stdout + proc.stderr
