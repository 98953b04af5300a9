"""One object shared by threads: calls on it serialise, nothing is lost or
torn, and nothing deadlocks.

Every value is 1.0, so a record that saw every update has count == sum
exactly, mean 1.0 and variance 0.0, and a snapshot taken while another thread
works is consistent when it satisfies the same. Each pair of operations runs
on two threads under a join timeout (a deadlock fails the test instead of
hanging it) and under faulthandler, which dumps every thread's stack first.
"""

import faulthandler
import threading

import numpy as np
import pytest

from merovant._vorizi import CyGroupedStreamStats, CyStreamStats

pytestmark = pytest.mark.threads

ROUNDS = 8
N = 200_000  # values per buffer batch
LIST = [1.0] * 20_000
GROUPS = 64
BIG_GROUPS = 50_000  # a table whose merge runs without the interpreter lock
TIMEOUT = 60

ONES = np.ones(N)
RANDOM_IDS = np.random.default_rng(7).integers(0, GROUPS, N)
SORTED_IDS = np.sort(RANDOM_IDS).astype(np.int32)
LIST_IDS = RANDOM_IDS[: len(LIST)].tolist()


@pytest.fixture(autouse=True)
def watchdog():
    faulthandler.dump_traceback_later(4 * TIMEOUT, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


def run_together(*bodies):
    """Runs each body on its own thread, started at once; re-raises the
    first error; fails when a thread does not finish (a deadlock)."""
    start = threading.Barrier(len(bodies))
    errors = []

    def wrap(body):
        try:
            start.wait()
            body()
        except BaseException as e:  # noqa: BLE001 - re-raised below
            errors.append(e)

    threads = [threading.Thread(target=wrap, args=(b,), daemon=True) for b in bodies]
    for t in threads:
        t.start()
    for t in threads:
        t.join(TIMEOUT)
    assert not any(t.is_alive() for t in threads), "deadlock: a thread did not finish"
    if errors:
        raise errors[0]


def consistent(r):
    if r["count"] == 0:
        return r["sum"] == 0.0
    return r["count"] == r["sum"] and r["mean"] == 1.0 and r["var"] == 0.0


def grouped_consistent(arrays):
    return all(c == s for c, s in zip(arrays["count"], arrays["sum"])) and all(
        v == 0.0 for c, v in zip(arrays["count"], arrays["var"]) if c
    )


def stream():
    return CyStreamStats()


def grouped():
    return CyGroupedStreamStats(GROUPS)


def big_grouped():
    return CyGroupedStreamStats(BIG_GROUPS)


# --- adders and readers: (name, make object, operation, values it adds) ----


def stream_buffer(s):
    for _ in range(ROUNDS):
        s.add_values(ONES)


def stream_list(s):
    for _ in range(ROUNDS):
        s.add_values(LIST)


def stream_items(s):
    # np.float64 items: one lock per converted item.
    items = list(np.ones(2_000))
    for _ in range(ROUNDS):
        s.add_values(items)


def grouped_random(g):
    for _ in range(ROUNDS):
        g.add(RANDOM_IDS, ONES)


def grouped_sorted(g):
    for _ in range(ROUNDS):
        g.add(SORTED_IDS, ONES)


def grouped_lists(g):
    for _ in range(ROUNDS):
        g.add(LIST_IDS, LIST)


ADDED = {
    stream_buffer: ROUNDS * N,
    stream_list: ROUNDS * len(LIST),
    stream_items: ROUNDS * 2_000,
    grouped_random: ROUNDS * N,
    grouped_sorted: ROUNDS * N,
    grouped_lists: ROUNDS * len(LIST),
}


def stream_reader(s, stop):
    while not stop.is_set():
        assert consistent(s.result())


def to_dict_reader(g, stop):
    while not stop.is_set():
        assert all(consistent(r) for r in g.to_dict().values())


def arrays_reader(g, stop):
    while not stop.is_set():
        assert grouped_consistent(g.result_arrays())


def count_of(obj):
    if isinstance(obj, CyStreamStats):
        r = obj.result()
        assert consistent(r)
        return r["count"]
    arrays = obj.result_arrays()
    assert grouped_consistent(arrays)
    return sum(arrays["count"])


@pytest.mark.parametrize(
    "make, first, second",
    [
        (stream, stream_buffer, stream_buffer),
        (stream, stream_list, stream_list),
        (stream, stream_buffer, stream_list),
        (stream, stream_items, stream_buffer),
        (grouped, grouped_random, grouped_random),
        (grouped, grouped_sorted, grouped_random),
        (grouped, grouped_lists, grouped_sorted),
    ],
    ids=lambda v: getattr(v, "__name__", None),
)
def test_adds_on_one_object_lose_nothing(make, first, second):
    obj = make()
    run_together(lambda: first(obj), lambda: second(obj))
    assert count_of(obj) == ADDED[first] + ADDED[second]


@pytest.mark.parametrize(
    "make, adder, reader",
    [
        (stream, stream_buffer, stream_reader),
        (stream, stream_list, stream_reader),
        (grouped, grouped_random, to_dict_reader),
        (grouped, grouped_sorted, arrays_reader),
        (grouped, grouped_lists, arrays_reader),
    ],
    ids=lambda v: getattr(v, "__name__", None),
)
def test_read_outs_during_adds_see_whole_records(make, adder, reader):
    obj = make()
    stop = threading.Event()

    def add_then_stop():
        try:
            adder(obj)
        finally:
            stop.set()

    run_together(add_then_stop, lambda: reader(obj, stop))
    assert count_of(obj) == ADDED[adder]


def one_per_group(n):
    g = CyGroupedStreamStats(n)
    g.add(np.arange(n), np.ones(n))
    return g


@pytest.mark.parametrize(
    "make",
    [
        lambda: CyStreamStats(),
        lambda: one_per_group(GROUPS),
        lambda: one_per_group(BIG_GROUPS),
    ],
    ids=["stream", "grouped", "grouped-large"],
)
def test_crossed_merges_do_not_deadlock(make):
    a, b = make(), make()
    if isinstance(a, CyStreamStats):
        a.add_values([1.0])
        b.add_values([1.0])
    merges = 30  # counts grow like Fibonacci numbers: far from 2**53

    def a_into_b():
        for _ in range(merges):
            b.merge(a)

    def b_into_a():
        for _ in range(merges):
            a.merge(b)

    run_together(a_into_b, b_into_a)
    for obj in (a, b):
        count_of(obj)
        if isinstance(obj, CyGroupedStreamStats):
            # Each merge took the whole table at once: the groups, fed alike,
            # stay alike.
            assert len(set(obj.result_arrays()["count"])) == 1


@pytest.mark.parametrize(
    "make, adder",
    [
        (stream, stream_buffer),
        (stream, stream_list),
        (big_grouped, grouped_random),
        (grouped, grouped_sorted),
    ],
    ids=lambda v: getattr(v, "__name__", None),
)
def test_self_merge_beside_adds(make, adder):
    obj = make()
    doublings = 10
    done = []

    def double():
        for _ in range(doublings):
            obj.merge(obj)
            done.append(count_of(obj))

    run_together(lambda: adder(obj), double)
    total = count_of(obj)
    # Each doubling took whatever had been added by then; the total lies
    # between "all adds after the doublings" and "all adds before them".
    assert ADDED[adder] <= total <= ADDED[adder] * 2**doublings
    assert len(done) == doublings


# --- callbacks that call back into the object whose method runs them -------


class Callback:
    """An item whose conversion runs `action` first, then converts to 1.0
    (as a value) or to `as_id` (as a group id)."""

    def __init__(self, action, as_id=0):
        self.action = action
        self.as_id = as_id
        self.seen = None

    def __float__(self):
        self.seen = self.action()
        return 1.0

    def __index__(self):
        self.seen = self.action()
        return self.as_id

    __int__ = __index__


STREAM_CALLBACKS = [
    # (what the callback does, the count it sees, the final count)
    ("add list", lambda s: s.add_values([1.0, 1.0]), None, 5),
    ("add buffer", lambda s: s.add_values(np.ones(5_000)), None, 5_003),
    ("merge self", lambda s: s.merge(s), None, 4),
    ("result", lambda s: s.result()["count"], 1, 3),
]


@pytest.mark.parametrize("action, sees, final", [c[1:] for c in STREAM_CALLBACKS], ids=[c[0] for c in STREAM_CALLBACKS])
@pytest.mark.parametrize("container", [list, tuple, iter])
def test_stream_callbacks_reenter_the_same_object(action, sees, final, container):
    s = CyStreamStats()
    cb = Callback(lambda: action(s))
    run_together(lambda: s.add_values(container([1.0, cb, 1.0])))
    if sees is not None:
        assert cb.seen == sees  # the record as updated so far
    r = s.result()
    assert consistent(r) and r["count"] == final


GROUPED_CALLBACKS = [
    ("add lists", lambda g: g.add([0, 1], [1.0, 1.0]), None, 5),
    ("add buffers", lambda g: g.add(np.zeros(5_000, np.int64), np.ones(5_000)), None, 5_003),
    ("merge self", lambda g: g.merge(g), None, 4),
    ("to_dict", lambda g: g.to_dict()[0]["count"], 1, 3),
    ("result_arrays", lambda g: g.result_arrays()["count"][0], 1, 3),
]


@pytest.mark.parametrize(
    "action, sees, final", [c[1:] for c in GROUPED_CALLBACKS], ids=[c[0] for c in GROUPED_CALLBACKS]
)
@pytest.mark.parametrize("where", ["value", "id", "value from a buffer"])
def test_grouped_callbacks_reenter_the_same_object(action, sees, final, where):
    g = CyGroupedStreamStats(2)
    cb = Callback(lambda: action(g))
    if where == "value":
        call = lambda: g.add([0, 0, 0], [1.0, cb, 1.0])  # noqa: E731
    elif where == "id":
        call = lambda: g.add([0, cb, 0], [1.0, 1.0, 1.0])  # noqa: E731
    else:
        # The values are a buffer, the ids a list: the general path walks
        # the buffer, and the id's conversion calls back.
        call = lambda: g.add([0, cb, 0], np.ones(3))  # noqa: E731
    run_together(call)
    if sees is not None:
        assert cb.seen == sees
    assert count_of(g) == final
