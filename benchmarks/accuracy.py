"""How close merovant's mean, variance and sum come to the exact values,
next to NumPy and pandas, on the inputs users report as hard.

    tools/py314 sh -c 'tools/dev install && build/venv/bin/python benchmarks/accuracy.py'

writes docs/accuracy.md (tables) and docs/accuracy.png (plot). The reference
is exact: every double is an integer times a power of two, so the sum and the
sum of squares of a sample are computed exactly in Python integers, and the
mean and the population variance follow as exact fractions. Each entry is the
largest relative error over a few seeds.
"""

import argparse
import platform
import sys
import time
from fractions import Fraction
from pathlib import Path

import numpy as np

import merovant
from merovant import CyStreamStats, ExactStreamStats

ROOT = Path(__file__).resolve().parent.parent
SEEDS = (1, 2, 3)
CHUNKS = 16  # accumulators merged, as when chunks or threads are summarised apart


def offset_normal(rng, n):
    return 1e8 + rng.standard_normal(n)


def offset_uniform(rng, n):
    return 1e12 + rng.random(n)


def mixed_magnitudes(rng, n):
    # Magnitudes spread evenly over twelve decades, random signs.
    return rng.choice([-1.0, 1.0], n) * 10.0 ** rng.uniform(-6.0, 6.0, n)


def long_stream(rng, n):
    return 1e3 + rng.standard_normal(n)


SWEEPS = [
    ("offset_normal", "1e8 + N(0, 1)", offset_normal, (10**3, 10**4, 10**5, 10**6)),
    ("offset_uniform", "1e12 + U(0, 1)", offset_uniform, (10**3, 10**4, 10**5, 10**6)),
    ("mixed", "±10^U(−6, 6), mixed magnitudes", mixed_magnitudes, (10**3, 10**4, 10**5, 10**6)),
    ("long", "1e3 + N(0, 1), long streams", long_stream, (10**5, 10**6, 10**7)),
]


def exact_stats(x):
    """Exact mean, population variance and sum of float64 array x, as
    Fractions."""
    mant, expo = np.frexp(x)
    m = (mant * 2.0**53).astype(np.int64)  # exact: |mant| < 1 has 53 bits
    e = expo.astype(np.int64) - 53
    base = int(e.min())
    s = q = 0
    for u in np.unique(e).tolist():
        mu = m[e == u].astype(object)  # Python ints: no overflow
        shift = u - base
        s += int(mu.sum()) << shift
        q += int((mu * mu).sum()) << (2 * shift)
    n = x.size
    scale = Fraction(2) ** base
    mean = Fraction(s, n) * scale
    var = Fraction(n * q - s * s, n * n) * scale * scale
    return mean, var, s * scale


def rel_err(value, exact):
    if exact == 0:
        return abs(float(value))
    return float(abs(Fraction(value) - exact) / abs(exact))


def merovant_whole(x):
    s = CyStreamStats()
    s.add_values(x)
    r = s.result()
    return r["mean"], r["var"], r["sum"]


def merovant_merged(x):
    total = CyStreamStats()
    for chunk in np.array_split(x, CHUNKS):
        part = CyStreamStats()
        part.add_values(chunk)
        total.merge(part)
    r = total.result()
    return r["mean"], r["var"], r["sum"]


def merovant_shifted(x):
    # The documented fix for large offsets (docs/gotchas.md): feed deviations from a value near
    # the data (here the first one), add it back to the mean.
    shift = float(x[0])
    s = CyStreamStats()
    s.add_values(x - shift)
    r = s.result()
    return r["mean"] + shift, r["var"], r["sum"] + shift * r["count"]


def merovant_exact(x):
    # Order-free and correctly rounded: any order or split gives these bits.
    s = ExactStreamStats()
    s.add_values(x)
    r = s.result()
    return r["mean"], r["var"], r["sum"]


def numpy_stats(x):
    return float(x.mean()), float(x.var()), float(x.sum())


def pandas_stats(x):
    import pandas as pd

    s = pd.Series(x)
    return float(s.mean()), float(s.var(ddof=0)), float(s.sum())


METHODS = [
    ("merovant", merovant_whole),
    (f"merovant, {CHUNKS} merged", merovant_merged),
    ("merovant, shifted", merovant_shifted),
    ("merovant exact", merovant_exact),
    ("NumPy", numpy_stats),
    ("pandas", pandas_stats),
]


# Table and plot rows: (index in a method's result, statistic).
ROWS = ((1, "variance"), (0, "mean"), (2, "sum"))


def measure(sweeps):
    """{sweep key: {n: {method: (worst mean, var and sum errors)}}}"""
    out = {}
    for key, _, make, sizes in sweeps:
        out[key] = {}
        for n in sizes:
            worst = {name: [0.0, 0.0, 0.0] for name, _ in METHODS}
            for seed in SEEDS:
                x = make(np.random.default_rng(seed), n)
                exact = exact_stats(x)
                for name, f in METHODS:
                    w = worst[name]
                    for i, (value, truth) in enumerate(zip(f(x), exact)):
                        w[i] = max(w[i], rel_err(value, truth))
            out[key][n] = {name: tuple(w) for name, w in worst.items()}
            print(f"  {key:15} n={n:>9,}", file=sys.stderr)
    return out


def nist_sets():
    """The NIST StRD univariate sets with hard numerics, from their
    definitions: a first value, then two values alternating."""

    def alternating(first, low, high):
        return np.array([first] + [low, high] * 500)

    return {
        "NumAcc1": np.array([1000000001.0, 1000000000.0, 1000000002.0]),
        "NumAcc2": alternating(1.2, 1.1, 1.3),
        "NumAcc3": alternating(1000000.2, 1000000.1, 1000000.3),
        "NumAcc4": alternating(10000000.2, 10000000.1, 10000000.3),
    }


def polars_stats(x):
    import polars as pl

    s = pl.Series(x)
    return float(s.mean()), float(s.var(ddof=0)), float(s.sum())


def lre(value, exact):
    """The log relative error -log10(|value - exact| / |exact|), at most 15.9
    (an exact or correctly rounded double)."""
    import math

    err = abs(Fraction(value) - exact) / abs(exact) if exact else abs(Fraction(value))
    return 15.9 if err == 0 else min(15.9, -math.log10(float(err)))


def std_of(method, f, x):
    """The standard deviation a method reports: the order-free type rounds
    its own from the exact variance; the others are the root of theirs."""
    if method == "merovant exact":
        s = ExactStreamStats()
        s.add_values(x)
        return s.result()["std"]
    return float(np.sqrt(f(x)[1]))


def nist_lines():
    """LRE of the standard deviation on the NIST sets, every method."""
    from decimal import Decimal, getcontext

    getcontext().prec = 60
    methods = list(METHODS)
    try:
        import polars  # noqa: F401

        methods.append(("polars", polars_stats))
    except ImportError:
        pass
    lines = [
        "## NIST StRD univariate sets: log relative error of the standard deviation",
        "",
        "Against the exact standard deviation of the doubles (higher is better; a correctly",
        "rounded result reaches about 15.6–15.9).",
        "",
        "| set | " + " | ".join(name for name, _ in methods) + " |",
        "|---|" + "---:|" * len(methods),
    ]
    for name, x in nist_sets().items():
        _, var, _ = exact_stats(x)
        exact_std = Decimal(var.numerator) / Decimal(var.denominator)
        exact_std = Fraction(exact_std.sqrt())
        cells = [f"{lre(std_of(method, f, x), exact_std):.1f}" for method, f in methods]
        lines.append(f"| {name} | " + " | ".join(cells) + " |")
    return lines + [""]


def pandas_engine():
    import pandas as pd

    try:
        import bottleneck
    except ImportError:
        return "without bottleneck"
    used = "used" if pd.get_option("compute.use_bottleneck") else "installed, not used"
    return f"bottleneck {bottleneck.__version__} {used}"


def fmt(e):
    return "0" if e == 0 else f"{e:.1e}"


SPECIAL_VALUES = """## Special values

Not in the tables, since they have no relative error to measure:

- NaN is counted and makes sum, mean, var and std NaN; min and max skip it,
  and a stream of only NaN reports NaN for both.
- Min and max are exact for every input, the infinities included. Once an
  infinity is taken, the mean is that infinity (NaN after the opposite
  infinity or a NaN), and var and std are NaN.
- Finite values near ±1.8e308 whose differences overflow stay as the
  arithmetic leaves them: for `[-1e308, 1e308]` the update's difference is
  infinite, so the mean is `inf` and var reads 0.0 (m2 becomes −inf, and the
  variance is clamped at zero). Scaling by a power of two first is exact.
"""


def write_table(results, sweeps, path, elapsed):
    import pandas as pd

    names = [name for name, _ in METHODS]
    lines = [
        "# Accuracy of mean, variance and sum",
        "",
        "Written by `benchmarks/accuracy.py`; see [Accuracy](accuracy-overview.md)",
        "for what the numbers mean. Each entry is the largest relative error",
        "|computed − exact| / |exact| over seeds " + ", ".join(map(str, SEEDS)) + ", against an exact",
        "reference (integer arithmetic on the doubles themselves). The unit",
        "roundoff of a double is 1.1e-16; an error of 1e-8 means about 27 of the",
        "53 bits are right.",
        "",
        f"merovant {merovant.__version__}, NumPy {np.__version__}, pandas {pd.__version__}"
        f" ({pandas_engine()}), Python {platform.python_version()}, {platform.machine()}; {elapsed:.0f} s.",
        f"“merovant, {CHUNKS} merged” feeds {CHUNKS} contiguous chunks to separate accumulators",
        "and merges them in order, as a threaded or chunked run does; “merovant, shifted”",
        "feeds `x - x[0]` and adds `x[0]` back to the mean (and `n * x[0]` to the sum; the fix for",
        "large offsets). “merovant exact” is `ExactStreamStats`: exact sums, every statistic",
        "rounded once (the same bits for any order or split).",
        "",
    ]
    for key, title, _, sizes in sweeps:
        lines += [f"## {title}", ""]
        for which, label in ROWS:
            lines.append(f"| {label}, n | " + " | ".join(names) + " |")
            lines.append("|---:|" + "---:|" * len(names))
            for n in sizes:
                row = results[key][n]
                lines.append(f"| {n:,} | " + " | ".join(fmt(row[m][which]) for m in names) + " |")
            lines.append("")
    lines += nist_lines()
    lines += SPECIAL_VALUES.splitlines()
    path.write_text("\n".join(lines) + "\n")


def write_plot(results, sweeps, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    styles = {
        "merovant": dict(color="#1f77b4", marker="o", lw=2.2),
        f"merovant, {CHUNKS} merged": dict(color="#17becf", marker="s", lw=1.6, ls="--"),
        "merovant, shifted": dict(color="#9467bd", marker="D", lw=1.4, ls="-."),
        "merovant exact": dict(color="#ff7f0e", marker="*", lw=1.4),
        "NumPy": dict(color="#d62728", marker="^", lw=1.6),
        "pandas": dict(color="#2ca02c", marker="v", lw=1.6, ls=":"),
    }
    fig, axes = plt.subplots(
        len(ROWS), len(sweeps), figsize=(4.2 * len(sweeps), 10.5), sharey="row", constrained_layout=True
    )
    floor = 1e-18  # where an exact result is drawn on the log scale
    for col, (key, title, _, sizes) in enumerate(sweeps):
        for row, (which, label) in enumerate(ROWS):
            ax = axes[row][col]
            for name, _ in METHODS:
                ys = [max(results[key][n][name][which], floor) for n in sizes]
                ax.plot(sizes, ys, label=name, **styles[name])
            ax.set_xscale("log")
            ax.set_yscale("log")
            ax.axhline(2.0**-53, color="grey", lw=0.8, ls="-.")
            ax.grid(True, which="major", alpha=0.3)
            if row == 0:
                ax.set_title(title, fontsize=11)
            if row == len(ROWS) - 1:
                ax.set_xlabel("number of values n")
            if col == 0:
                ax.set_ylabel(f"relative error of the {label}")
    axes[0][0].legend(loc="upper left", fontsize=9)
    axes[1][0].annotate("unit roundoff 2⁻⁵³", (0.03, 0.04), xycoords="axes fraction", fontsize=8, color="grey")
    fig.suptitle(
        "Relative error against the exact value (worst of 3 seeds; lower is better)."
        " NumPy's and pandas' means and sums coincide (the brown line).",
        fontsize=12,
    )
    fig.savefig(path, dpi=110)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--out", type=Path, default=ROOT / "docs", help="directory for accuracy.md and accuracy.png")
    parser.add_argument("--quick", action="store_true", help="small sizes only, for a smoke run")
    args = parser.parse_args()
    sweeps = SWEEPS
    if args.quick:
        sweeps = [(k, t, f, tuple(n for n in s if n <= 10**4) or s[:1]) for k, t, f, s in SWEEPS]
    args.out.mkdir(parents=True, exist_ok=True)
    start = time.perf_counter()
    results = measure(sweeps)
    elapsed = time.perf_counter() - start
    write_table(results, sweeps, args.out / "accuracy.md", elapsed)
    write_plot(results, sweeps, args.out / "accuracy.png")
    print(f"wrote {args.out / 'accuracy.md'} and {args.out / 'accuracy.png'}", file=sys.stderr)


if __name__ == "__main__":
    main()
