"""Keys built to collide under a fixed key hash: what a hostile input would
send to a table whose hash did not depend on a per-process key.

- `colliding_pairs`: composite (int64, int64) keys that all share one 64-bit
  hash under mix64(mix64(a) * phi + mix64(b)), mix64 being MurmurHash3's
  finaliser (invertible, so the second column can be solved for).
- `colliding_words`: int64 keys whose mix64 share their top 32 bits.
- `colliding_texts`: 8-byte ASCII strings whose unseeded XXH3 share their top
  32 bits (XXH3 on 4 to 8 bytes is a bijection of the input's 64 bits, so the
  wanted hashes are inverted and the preimages made of ASCII kept).

Used by the structure tests (test_keyed_hash.py) and the flood benchmark
(benchmarks/hash_flood.py). All vectorised: tens of thousands of keys in
well under a second.
"""

import numpy as np

M64 = (1 << 64) - 1
PHI = 0x9E3779B97F4A7C15
C1, C2 = 0xFF51AFD7ED558CCD, 0xC4CEB9FE1A85EC53
RRMX = 0x9FB21C651E98DF25
# XXH3's default secret, bytes 8 to 23 (little-endian words), as the 4 to 8
# byte path reads them.
XXH3_BITFLIP = 0x1CAD21F72C81017C ^ 0xDB979083E96DD4DE


def _u(x):
    return np.uint64(x)


def _xorshift_inverse(y, shift):
    x = y.copy()
    for _ in range(64 // shift + 1):
        x = y ^ (x >> _u(shift))
    return x


def mix64(x):
    x = x ^ (x >> _u(33))
    x = x * _u(C1)
    x = x ^ (x >> _u(33))
    x = x * _u(C2)
    return x ^ (x >> _u(33))


def mix64_inverse(x):
    x = _xorshift_inverse(x, 33) * _u(pow(C2, -1, 1 << 64))
    x = _xorshift_inverse(x, 33) * _u(pow(C1, -1, 1 << 64))
    return _xorshift_inverse(x, 33)


def colliding_pairs(n, seed=0):
    """n distinct (int64, int64) keys sharing one hash under the old combine."""
    a = np.random.default_rng(seed).permutation(np.arange(1, 4 * n, dtype=np.uint64))[:n]
    with np.errstate(over="ignore"):
        b = mix64_inverse(_u(0x0123456789ABCDEF) - mix64(a) * _u(PHI))
    return a.view(np.int64), b.view(np.int64)


def colliding_words(n, seed=0):
    """n distinct int64 keys whose mix64 share the top 32 bits."""
    low = np.random.default_rng(seed).choice(1 << 32, n, replace=False).astype(np.uint64)
    return mix64_inverse((_u(0x9E3779B9) << _u(32)) | low).view(np.int64)


def _rotl(x, r):
    return ((x << r) | (x >> (64 - r))) & M64


def _linear_inverse_columns():
    """Column i of the inverse of h ^ rotl(h, 49) ^ rotl(h, 24) over GF(2):
    the preimage of bit i (Gauss-Jordan on (image, preimage) pairs)."""
    pairs = [[(1 << i) ^ _rotl(1 << i, 49) ^ _rotl(1 << i, 24), 1 << i] for i in range(64)]
    for bit in range(64):
        k = next(k for k in range(bit, 64) if pairs[k][0] >> bit & 1)
        pairs[bit], pairs[k] = pairs[k], pairs[bit]
        for j in range(64):
            if j != bit and pairs[j][0] >> bit & 1:
                pairs[j][0] ^= pairs[bit][0]
                pairs[j][1] ^= pairs[bit][1]
    return [pre for _, pre in pairs]


def _rrmxmx_inverse(h):
    """The input of XXH3's 4-to-8-byte mix (length 8) giving hashes h."""
    m = _u(pow(RRMX, -1, 1 << 64))
    with np.errstate(over="ignore"):
        h = _xorshift_inverse(h, 28) * m
        h = h ^ ((h >> _u(35)) + _u(8))
        h = h * m
    out = np.zeros_like(h)
    for k, table in enumerate(_byte_tables()):
        out ^= table[((h >> _u(8 * k)) & _u(0xFF)).astype(np.intp)]
    return out


def _byte_tables():
    """The linear inverse by bytes: table k maps byte k of h to its share."""
    cols = _linear_inverse_columns()
    tables = []
    for k in range(8):
        t = [0] * 256
        for v in range(256):
            for b in range(8):
                if v >> b & 1:
                    t[v] ^= cols[8 * k + b]
        tables.append(np.array(t, dtype=np.uint64))
    return tables


def xxh3_8(keys):
    """Unseeded XXH3-64 of 8-byte strings (the 4 to 8 byte path)."""
    raw = np.frombuffer(b"".join(k.encode() for k in keys), dtype="<u4").reshape(-1, 2).astype(np.uint64)
    h = ((raw[:, 1] + (raw[:, 0] << _u(32))) ^ _u(XXH3_BITFLIP)).astype(np.uint64)
    with np.errstate(over="ignore"):
        h = h ^ ((h << _u(49)) | (h >> _u(15))) ^ ((h << _u(24)) | (h >> _u(40)))
        h = h * _u(RRMX)
        h = h ^ ((h >> _u(35)) + _u(8))
        h = h * _u(RRMX)
    return h ^ (h >> _u(28))


def colliding_texts(n, seed=0, allowed=bytes(range(32, 127))):
    """n distinct 8-byte strings of `allowed` bytes (ASCII) whose unseeded
    XXH3 share the top 32 bits."""
    ok = np.zeros(256, dtype=bool)
    ok[list(allowed)] = True
    rng = np.random.default_rng(seed)
    found = set()
    while len(found) < n:
        low = rng.integers(0, 1 << 32, 1 << 20, dtype=np.uint64)
        keyed = _rrmxmx_inverse((_u(0x5EED5EED) << _u(32)) | low)
        x = keyed ^ _u(XXH3_BITFLIP)
        # input64 = second word + (first word << 32), each little-endian.
        words = np.stack([(x >> _u(32)).astype("<u4"), (x & _u(0xFFFFFFFF)).astype("<u4")], axis=1)
        raw = words.view(np.uint8).reshape(-1, 8)
        good = ok[raw].all(axis=1)
        found.update(bytes(r).decode("ascii") for r in raw[good])
    return sorted(found)[:n]
