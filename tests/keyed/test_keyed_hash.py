"""The key hash is keyed per process: keys built to collide under a fixed
hash (flood_keys.py) spread over the table's parts and hash bits as random
keys do, however they arrive; and nothing a table gives out depends on the
key, so two processes with different keys write the same bytes.
MEROVANT_HASH_SEED fixes the key."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from flood_keys import colliding_pairs, colliding_texts, colliding_words

import merovant
from merovant import KeyedStreamStats, _keyed

N = 16_384
PARTS = 256


def crafted(kind):
    if kind == "composite int64":
        return colliding_pairs(N)
    if kind == "int64":
        return colliding_words(N)
    return np.array(colliding_texts(N, allowed=bytes(range(1, 128))))


def random_like(kind, rng):
    if kind == "composite int64":
        return tuple(rng.integers(-(1 << 62), 1 << 62, (2, N)))
    if kind == "int64":
        return rng.integers(-(1 << 62), 1 << 62, N)
    return np.array(["".join(chr(c) for c in rng.integers(1, 128, 8)) for _ in range(N)])


def repeat(keys, times):
    return tuple(np.tile(k, times) for k in keys) if isinstance(keys, tuple) else np.tile(keys, times)


def filled(keys, via):
    """A table holding the keys, taken in by `via`."""
    t = KeyedStreamStats()
    if via == "threaded add":
        # Past the row counts from which a batch is looked up on the pool
        # (a single integer column waits for more rows).
        times = 9 if isinstance(keys, tuple) or keys.dtype.kind == "U" else 65
        before = merovant.get_num_threads()
        merovant.set_num_threads(4)
        try:
            t.add(repeat(keys, times), np.ones(times * N))
        finally:
            merovant.set_num_threads(before)
        return t
    t.add(keys, np.ones(N))
    if via == "loads":
        return merovant.loads(merovant.dumps(t))
    if via == "merge":
        m = KeyedStreamStats()
        m.merge(t)
        return m
    return t


@pytest.mark.parametrize("via", ["add", "threaded add", "loads", "merge"])
@pytest.mark.parametrize("kind", ["composite int64", "int64", "8-byte str"])
def test_crafted_keys_spread_as_random_keys(kind, via):
    rng = np.random.default_rng(5)
    spreads = {}
    for name, keys in (("crafted", crafted(kind)), ("random", random_like(kind, rng))):
        t = filled(keys, via)
        assert len(t) == N
        parts, top = _keyed._hash_spread(t)
        assert len(parts) == PARTS and sum(parts) == N
        spreads[name] = (max(parts), top)
    # N / 256 = 64 keys a part on average; a fixed hash put every crafted
    # key in one part, all sharing the top 32 bits (and the composite ones
    # all 64).
    for name, (most, top) in spreads.items():
        assert most < 2 * N // PARTS, name
        assert top <= 3, name


def test_crafted_keys_keep_their_results():
    a, b = colliding_pairs(N)
    t = KeyedStreamStats()
    t.add((a, b), np.arange(N, dtype=np.float64))
    out = t.to_numpy()
    assert out["keys"][0].tolist() == a.tolist() and out["keys"][1].tolist() == b.tolist()
    assert out["sum"].tolist() == list(range(N))


# Every way a table takes keys and gives them out, on each kind of key and
# on the crafted ones; the digest of all the bytes, and the spread, which
# shows the key in use.
SCRIPT = textwrap.dedent(
    """
    import hashlib, sys
    import numpy as np
    sys.path.insert(0, sys.argv[1])
    from flood_keys import colliding_pairs, colliding_texts
    import merovant
    from merovant import KeyedStreamStats, _keyed

    rng = np.random.default_rng(3)
    n = 200_000
    batches = {
        # A single integer column takes the pool from 2^20 rows on.
        "int": rng.integers(0, 5_000, 1_100_000),
        "text": np.array([f"k{i}" for i in rng.integers(0, 5_000, n)], dtype=object),
        "composite": (rng.integers(0, 70, n), np.array([f"{i}" for i in rng.integers(0, 70, n)]), rng.random(n) < 0.5),
        "crafted pairs": colliding_pairs(4_000),
        "crafted text": np.array(colliding_texts(4_000)),
    }
    digest = hashlib.sha256()
    spread = []
    merovant.set_num_threads(4)
    for name, keys in batches.items():
        rows = len(keys[0]) if isinstance(keys, tuple) else len(keys)
        t = KeyedStreamStats(2)
        t.add(keys, rng.normal(size=(rows, 2)))
        other = KeyedStreamStats(2)
        other.add(keys, np.ones((rows, 2)))
        t.merge(merovant.loads(merovant.dumps(other)))
        digest.update(merovant.dumps(t))
        for sort in (False, True):
            out = t.to_numpy(sort=sort)
            for v in out.values():
                for a in v if isinstance(v, tuple) else (v,):
                    digest.update(repr(a.tolist()).encode())
        spread.append(_keyed._hash_spread(t)[0])
    print(digest.hexdigest())
    print(hash(tuple(spread)))
    """
)


def run_with_seed(seed):
    env = {k: v for k, v in os.environ.items() if k != "MEROVANT_HASH_SEED"}
    if seed is not None:
        env["MEROVANT_HASH_SEED"] = seed
    here = os.path.dirname(os.path.abspath(__file__))
    done = subprocess.run([sys.executable, "-c", SCRIPT, here], env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    return done.stdout.split()


def test_processes_with_different_keys_write_the_same_bytes():
    one, again, two, drawn = (run_with_seed(s) for s in ("1", "1", "2", None))
    assert one[0] == two[0] == drawn[0]
    # The seed sets the key: the same seed, the same spread; another, another.
    assert one[1] == again[1]
    assert one[1] != two[1] and drawn[1] != one[1]


@pytest.mark.parametrize(
    ("seed", "error"),
    [
        ("", None),
        ("random", None),
        ("0", None),
        ("18446744073709551615", None),
        ("18446744073709551616", "not '18446744073709551616'"),
        ("-1", "not '-1'"),
        (" 7", "not ' 7'"),
        ("0x10", "not '0x10'"),
    ],
)
def test_seed_variable(seed, error):
    env = dict(os.environ, MEROVANT_HASH_SEED=seed)
    done = subprocess.run(
        [sys.executable, "-c", "import merovant._keyed"], env=env, capture_output=True, text=True, timeout=60
    )
    if error is None:
        assert done.returncode == 0, done.stderr
    else:
        assert (
            'ValueError: MEROVANT_HASH_SEED must be "random" or an integer from 0 to 18446744073709551615, ' + error
            in done.stderr
        )
