"""Speed of merovant against the floor of its arithmetic and against the tools
a user would pick instead, measured in one run on the same data.

    make bench        # = tools/py314 tools/dev bench

The floor is the same update (accumulator.hpp) in plain C++ loops
(benchmarks/floor.cpp), compiled here with the module's own flags as meson
recorded them, and called through ctypes on the same arrays. The peers are
NumPy, pandas, numpy-groupies, a NumPy bincount method and the statistics
module. Every contender of a case runs in turn, round after round, so that
all of them see the same state of the machine; the figures are medians.

Prints the tables, writes them to docs/benchmark.md and the plot to
docs/benchmark.png. --quick runs a tenth of the sizes into build/bench (a
smoke run; its figures mean little).
"""

import argparse
import ctypes
import datetime
import json
import math
import os
import platform
import shlex
import statistics
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

from merovant import CyGroupedStreamStats, CyStreamStats
from merovant.parallel import add_parallel, add_values_parallel

ROOT = Path(__file__).resolve().parent.parent


# --- the floor ----------------------------------------------------------------

class Agg(ctypes.Structure):
    _fields_ = [("count", ctypes.c_int64), ("total", ctypes.c_double), ("mean", ctypes.c_double),
                ("m2", ctypes.c_double), ("minimum", ctypes.c_double), ("maximum", ctypes.c_double)]


def module_compile_command():
    """The compiler and flags meson used for the module's own sources."""
    path = ROOT / "build" / "meson" / "compile_commands.json"
    entries = json.loads(path.read_text())
    entry = next(e for e in entries if e["file"].endswith("stream_stats.cpp"))
    args = shlex.split(entry["command"])
    flags, skip = [], False
    for a in args[1:]:
        if skip:
            skip = False
        elif a in ("-o", "-c", "-MQ", "-MF"):
            skip = True
        elif not (a == "-MD" or a.startswith("-I") or a.endswith(".cpp") or a.startswith("-fdiagnostics-color")):
            flags.append(a)
    return args[0], flags


def build_floor(outdir: Path):
    compiler, flags = module_compile_command()
    lib = outdir / "floor.so"
    cmd = [compiler, *flags, "-shared", "-I", str(ROOT / "src" / "merovant"),
           str(ROOT / "benchmarks" / "floor.cpp"), "-o", str(lib)]
    subprocess.run(cmd, check=True)
    floor = ctypes.CDLL(str(lib))
    p, i64 = ctypes.c_void_p, ctypes.c_int64
    floor.floor_stream.argtypes = [p, i64, i64, ctypes.POINTER(Agg)]
    floor.floor_table_new.argtypes = [i64]
    floor.floor_table_new.restype = p
    floor.floor_table_free.argtypes = [p]
    floor.floor_grouped_i32.argtypes = [p, p, i64, p]
    floor.floor_grouped_i64.argtypes = [p, p, i64, p]
    version = subprocess.run([compiler, "--version"], capture_output=True, text=True).stdout.splitlines()[0]
    return floor, f"{version}; {' '.join(f for f in flags if f.startswith(('-O', '-f', '-std', '-m')))}"


def fresh_agg():
    a = Agg()
    a.count, a.total, a.mean, a.m2 = 0, 0.0, 0.0, 0.0
    a.minimum, a.maximum = sys.float_info.max, -sys.float_info.max
    return a


# --- timing -------------------------------------------------------------------

def measure(contenders: dict, per: int) -> dict:
    """Median seconds per element (per = elements per call) of each callable.
    One call each first (a warm-up when it is quick), then rounds over all
    contenders, as many as each one's speed allows."""
    first = {}
    for name, fn in contenders.items():
        t = time.perf_counter(); fn(); first[name] = time.perf_counter() - t
    wanted = {name: 7 if t < 0.15 else 5 if t < 0.6 else 3 for name, t in first.items()}
    times = {name: ([] if first[name] < 0.6 else [first[name]]) for name in contenders}
    while any(len(times[n]) < wanted[n] for n in contenders):
        for name, fn in contenders.items():
            if len(times[name]) < wanted[name]:
                t = time.perf_counter(); fn(); times[name].append(time.perf_counter() - t)
    return {name: statistics.median(ts) / per for name, ts in times.items()}


# --- the peers ----------------------------------------------------------------

def numpy_seven(a):
    return a.size, a.sum(), a.mean(), a.min(), a.max(), a.var(), a.std()


def pandas_series_seven(pd, a):
    s = pd.Series(a, copy=False)
    return s.count(), s.sum(), s.mean(), s.min(), s.max(), s.var(ddof=0), s.std(ddof=0)


def statistics_seven(values):
    return (len(values), sum(values), statistics.fmean(values), min(values), max(values),
            statistics.pvariance(values), statistics.pstdev(values))


def groupies_seven(npg, ids, x, g):
    return [npg.aggregate(ids, x, func=f, size=g) for f in ("len", "sum", "mean", "min", "max", "var", "std")]


def pandas_groupby_seven(pd, ids, x):
    gb = pd.Series(x, copy=False).groupby(ids)
    return gb.count(), gb.sum(), gb.mean(), gb.min(), gb.max(), gb.var(ddof=0), gb.std(ddof=0)


def bincount_seven(ids, x, g):
    count = np.bincount(ids, minlength=g)
    total = np.bincount(ids, weights=x, minlength=g)
    with np.errstate(invalid="ignore", divide="ignore"):
        mean = total / count
        dev = x - mean[ids]
        var = np.bincount(ids, weights=dev * dev, minlength=g) / count
    lo = np.full(g, np.inf)
    np.minimum.at(lo, ids, x)
    hi = np.full(g, -np.inf)
    np.maximum.at(hi, ids, x)
    return count, total, mean, lo, hi, var, np.sqrt(var)


# --- the cases ----------------------------------------------------------------

class Report:
    def __init__(self):
        self.rows = []      # (section, case, contender, ns per value, note)
        self.targets = []   # (what, measured, goal, met)

    def add(self, section, case, results: dict, notes: dict | None = None):
        for name, sec in results.items():
            self.rows.append((section, case, name, sec * 1e9, (notes or {}).get(name, "")))

    def target(self, what, value, goal, met):
        self.targets.append((what, value, goal, met))


def ratio(a, b):
    return a / b if b else math.nan


def single_cases(rep, floor, n, pd):
    rng = np.random.default_rng(1)
    wide = rng.standard_normal(2 * n)
    x = wide[:n].copy()
    strided = wide[::2]
    # Sanity: floor and module give the same bits.
    s = CyStreamStats(); s.add_values(x)
    a = fresh_agg(); floor.floor_stream(x.ctypes.data, n, 1, ctypes.byref(a))
    r = s.result()
    same = (r["count"], r["sum"], r["mean"], r["min"], r["max"]) == (a.count, a.total, a.mean, a.minimum, a.maximum)
    out = {}
    for case, arr, step in (("float64, contiguous", x, 1), ("float64, stride 2", strided, 2)):
        acc = CyStreamStats()
        agg = fresh_agg()
        base = arr.ctypes.data

        def e2e(arr=arr):
            t = CyStreamStats(); t.add_values(arr); return t.result()

        res = measure({
            "merovant add_values": lambda: acc.add_values(arr),
            "floor (C++ loop)": lambda: floor.floor_stream(base, n, step, ctypes.byref(agg)),
            "merovant add_values + result": e2e,
            "NumPy, 7 reductions": lambda: numpy_seven(arr),
            "pandas Series, 7 statistics": lambda: pandas_series_seven(pd, arr),
        }, n)
        rep.add("single stream", case, res)
        out[case] = res
    c, st = out["float64, contiguous"], out["float64, stride 2"]
    rep.target("add_values, contiguous / floor", ratio(c["merovant add_values"], c["floor (C++ loop)"]), "<= 1.03",
               ratio(c["merovant add_values"], c["floor (C++ loop)"]) <= 1.03)
    rep.target("add_values, stride 2 / floor", ratio(st["merovant add_values"], st["floor (C++ loop)"]), "<= 1.05",
               ratio(st["merovant add_values"], st["floor (C++ loop)"]) <= 1.05)
    return out, same


def list_case(rep, n_list):
    values = np.random.default_rng(2).standard_normal(n_list).tolist()

    def e2e():
        t = CyStreamStats(); t.add_values(values); return t.result()

    res = measure({
        "merovant add_values + result": e2e,
        "np.asarray + 7 reductions": lambda: numpy_seven(np.asarray(values)),
        "statistics module": lambda: statistics_seven(values),
    }, n_list)
    rep.add("list", f"list of {n_list:,} floats", res)
    speedup = ratio(res["np.asarray + 7 reductions"], res["merovant add_values + result"])
    rep.target("list: np.asarray + reductions / add_values", speedup, ">= 5", speedup >= 5)
    return res


def grouped_cases(rep, floor, n, groups, pd, npg, single_floor):
    rng = np.random.default_rng(3)
    x = rng.standard_normal(n)
    out = {}
    plans = [(g, False) for g in groups] + [(groups[1], True)]
    for g, sorted_ids in plans:
        ids64 = rng.integers(0, g, n)
        if sorted_ids:
            ids64.sort()
        case = f"G = {g:,}" + (", sorted ids" if sorted_ids else ", random ids")
        for width, ids in (("int64", ids64), ("int32", ids64.astype(np.int32))):
            obj = CyGroupedStreamStats(g)
            table = floor.floor_table_new(g)
            fn = floor.floor_grouped_i64 if width == "int64" else floor.floor_grouped_i32
            idp, xp = ids.ctypes.data, x.ctypes.data
            contenders = {
                "merovant add": lambda: obj.add(ids, x),
                "floor (C++ loop)": lambda: fn(idp, xp, n, table),
            }
            if width == "int64":
                def e2e(ids=ids, g=g):
                    t = CyGroupedStreamStats(g); t.add(ids, x); return t.result_arrays()

                contenders["merovant add + result_arrays"] = e2e
                contenders["numpy-groupies, 7 aggregations"] = lambda: groupies_seven(npg, ids, x, g)
                contenders["pandas groupby, 7 statistics"] = lambda: pandas_groupby_seven(pd, ids, x)
                contenders["NumPy bincount method"] = lambda: bincount_seven(ids, x, g)
            res = measure(contenders, n)
            floor.floor_table_free(table)
            del obj
            rep.add("grouped", f"{case}, {width} ids", res)
            out[(g, sorted_ids, width)] = res
            mod, fl = res["merovant add"], res["floor (C++ loop)"]
            if sorted_ids:
                r = ratio(mod, single_floor)
                rep.target(f"add, {case}, {width} / single-stream floor", r, "<= 1.10", r <= 1.10)
            elif g <= 1000:
                r = ratio(mod, fl)
                rep.target(f"add, {case}, {width} / grouped floor", r, "<= 1.10", r <= 1.10)
            else:
                r = ratio(mod, fl)
                rep.target(f"add, {case}, {width} / grouped floor", r, "<= 0.67", r <= 0.67)
    return out


def small_batch_cases(rep):
    calls = 20000
    res_all = {}
    for k in (1, 10, 100):
        a = np.random.default_rng(4).standard_normal(k)
        ids = np.zeros(k, dtype=np.int64)
        s = CyStreamStats()
        g = CyGroupedStreamStats(4)

        def loop(fn, arg):
            def run():
                for _ in range(calls):
                    fn(arg)
            return run

        def loop_add():
            add = g.add
            for _ in range(calls):
                add(ids, a)

        res = measure({
            "merovant add_values": loop(s.add_values, a),
            "memoryview(arr)": loop(memoryview, a),
            "merovant grouped add": loop_add,
        }, calls)
        rep.add("small batches (per call)", f"{k} value{'s' if k > 1 else ''}", res)
        res_all[k] = res
    r = ratio(res_all[1]["merovant add_values"], res_all[1]["memoryview(arr)"])
    rep.target("add_values of 1 value / memoryview(arr)", r, "<= 2", r <= 2)
    return res_all


def thread_cases(rep, n, peers_single, peers_grouped):
    cpus = os.process_cpu_count() or 1
    counts = sorted({t for t in (1, 2, 4, 8, 16) if t <= cpus} | {cpus})
    rng = np.random.default_rng(5)
    x = rng.standard_normal(n)
    ids = rng.integers(0, 1000, n)
    single, grouped = {}, {}
    for t in counts:
        res = measure({
            "single stream": lambda: add_values_parallel(CyStreamStats(), x, threads=t),
            "G = 1,000": lambda: add_parallel(CyGroupedStreamStats(1000), ids, x, n_groups=1000, threads=t),
        }, n)
        single[t], grouped[t] = res["single stream"], res["G = 1,000"]
        rep.add("threads (merovant.parallel)", f"{t} thread{'s' if t > 1 else ''}", res)
    for label, series, peers in (("single stream", single, peers_single), ("G = 1,000", grouped, peers_grouped)):
        best = min(series.values())
        if 8 in series:
            sp = series[1] / series[8]
            rep.target(f"threads, {label}: speed-up at 8 threads", sp, ">= 6.4", sp >= 6.4)
        fastest_peer = min(peers.values())
        rep.target(f"threads, {label}: fastest peer / merovant at {min(series, key=series.get)} threads",
                   fastest_peer / best, "> 1", fastest_peer > best)
    return counts, single, grouped


# --- output -------------------------------------------------------------------

def machine():
    model = platform.processor() or platform.machine()
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    return f"{model}, {os.cpu_count()} logical CPUs, {platform.system()} {platform.release()}"


def render(rep: Report, header: list[str]) -> str:
    lines = header + [""]
    by_case = {}
    for section, case, name, ns, _ in rep.rows:
        by_case.setdefault((section, case), []).append((name, ns))
    section_seen = None
    for (section, case), entries in by_case.items():
        if section != section_seen:
            lines += [f"### {section[0].upper() + section[1:]}", ""]
            unit = "ns per call" if "per call" in section else "ns per value"
            lines += [f"| case | contender | {unit} | vs merovant |", "|---|---|---:|---:|"]
            section_seen = section
        ref = entries[0][1]
        for name, ns in entries:
            rel = "" if name == entries[0][0] else f"{ns / ref:.2f} x"
            lines.append(f"| {case} | {name} | {ns:,.1f} | {rel} |")
        lines.append("|  |  |  |  |")
    lines += ["", "### Targets", "", "| target | measured | goal | met |", "|---|---:|---|---|"]
    for what, value, goal, met in rep.targets:
        lines.append(f"| {what} | {value:.2f} | {goal} | {'yes' if met else 'NO'} |")
    return "\n".join(lines) + "\n"


def plot(path: Path, single, listres, grouped, groups, threads, n, n_list):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(1, 3, figsize=(17, 5.6), gridspec_kw={"width_ratios": [1.0, 2.2, 1.0]})
    colours = {"merovant": "#1f77b4", "merovant (end to end)": "#7fb3e0", "floor": "#444444",
               "NumPy": "#ff7f0e", "pandas": "#2ca02c", "numpy-groupies": "#9467bd", "bincount": "#8c564b",
               "statistics": "#d62728"}

    def bars(ax, cases, series, title):
        width = 0.8 / len(series)
        for k, (label, values) in enumerate(series.items()):
            xs = [i + (k - (len(series) - 1) / 2) * width for i in range(len(cases))]
            ax.bar(xs, values, width, label=label, color=colours[label])
        ax.set_xticks(range(len(cases)), cases)
        ax.set_yscale("log")
        ax.set_ylabel("ns per value (log scale, lower is better)")
        ax.set_title(title)
        ax.grid(axis="y", which="both", alpha=0.3)
        ax.legend(fontsize=8)

    c, s = single["float64, contiguous"], single["float64, stride 2"]
    nan = math.nan
    bars(axes[0], ["contiguous", "stride 2", "list"], {
        "merovant": [c["merovant add_values"] * 1e9, s["merovant add_values"] * 1e9,
                     listres["merovant add_values + result"] * 1e9],
        "floor": [c["floor (C++ loop)"] * 1e9, s["floor (C++ loop)"] * 1e9, nan],
        "NumPy": [c["NumPy, 7 reductions"] * 1e9, s["NumPy, 7 reductions"] * 1e9,
                  listres["np.asarray + 7 reductions"] * 1e9],
        "pandas": [c["pandas Series, 7 statistics"] * 1e9, s["pandas Series, 7 statistics"] * 1e9, nan],
        "statistics": [nan, nan, listres["statistics module"] * 1e9],
    }, f"One stream of {n:.0e} float64 (list: {n_list:.0e} floats)")

    keys = [(g, False, "int64") for g in groups] + [(groups[1], True, "int64")]
    names = [f"G={g:,}" for g in groups] + [f"G={groups[1]:,}\nsorted"]
    pick = lambda label: [grouped[k][label] * 1e9 for k in keys]
    bars(axes[1], names, {
        "merovant": pick("merovant add"),
        "merovant (end to end)": pick("merovant add + result_arrays"),
        "floor": pick("floor (C++ loop)"),
        "numpy-groupies": pick("numpy-groupies, 7 aggregations"),
        "pandas": pick("pandas groupby, 7 statistics"),
        "bincount": pick("NumPy bincount method"),
    }, f"Grouped: {n:.0e} values, int64 ids (end to end: new object + add + result_arrays)")

    counts, tsingle, tgrouped = threads
    ax = axes[2]
    ax.plot(counts, [tsingle[1] / tsingle[t] for t in counts], "o-", label="single stream", color="#1f77b4")
    ax.plot(counts, [tgrouped[1] / tgrouped[t] for t in counts], "s-", label="G = 1,000", color="#9467bd")
    ax.plot(counts, counts, ":", color="#888888", label="ideal")
    ax.set_xscale("log", base=2)
    ax.set_yscale("log", base=2)
    ax.set_xticks(counts, [str(t) for t in counts])
    ax.set_yticks(counts, [str(t) for t in counts])
    ax.set_xlabel("threads")
    ax.set_ylabel("speed-up over one thread")
    ax.set_title(f"merovant.parallel, {n:.0e} values")
    ax.grid(alpha=0.3)
    ax.legend(fontsize=8)
    fig.suptitle("merovant: medians of one run on " + machine(), fontsize=10)
    fig.tight_layout()
    fig.savefig(path, dpi=100)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="a tenth of the sizes, written to build/bench")
    args = ap.parse_args()
    scale = 10 if args.quick else 1
    n, n_list = 10**7 // scale, 10**6 // scale
    groups = [16, 1000, 10**6 // scale, 10**7 // scale]
    outdir = ROOT / ("build/bench" if args.quick else "docs")
    work = ROOT / "build" / "bench"
    work.mkdir(parents=True, exist_ok=True)
    outdir.mkdir(parents=True, exist_ok=True)

    import numpy_groupies as npg
    import pandas as pd

    started = time.perf_counter()
    floor, compiler = build_floor(work)
    rep = Report()
    print("single stream ...", flush=True)
    single, same = single_cases(rep, floor, n, pd)
    print("list ...", flush=True)
    listres = list_case(rep, n_list)
    print("grouped ...", flush=True)
    grouped = grouped_cases(rep, floor, n, groups, pd, npg, single["float64, contiguous"]["floor (C++ loop)"])
    print("small batches ...", flush=True)
    small_batch_cases(rep)
    print("threads ...", flush=True)
    c = single["float64, contiguous"]
    g1000 = grouped[(1000, False, "int64")]
    peers_single = {k: c[k] for k in ("NumPy, 7 reductions", "pandas Series, 7 statistics")}
    peers_grouped = {k: g1000[k] for k in ("numpy-groupies, 7 aggregations", "pandas groupby, 7 statistics",
                                           "NumPy bincount method")}
    threads = thread_cases(rep, n, peers_single, peers_grouped)

    header = [
        "## Benchmark" + (" (quick run: sizes / 10)" if args.quick else ""),
        "",
        f"Medians of one run of `benchmarks/run.py`, {datetime.date.today().isoformat()}, "
        f"{time.perf_counter() - started:.0f} s.",
        "",
        f"- Machine: {machine()}.",
        f"- Python {platform.python_version()}, NumPy {np.__version__}, pandas {pd.__version__}, "
        f"numpy-groupies {npg.__version__}.",
        f"- Sizes: {n:,} values per stream and per grouped case, lists of {n_list:,} floats.",
        f"- Floor: benchmarks/floor.cpp built with the module's flags: {compiler}.",
        f"- Floor and module give the same bits on the contiguous stream: {'yes' if same else 'NO'}.",
        "- \"vs merovant\": the contender's time over the first row of its case; the grouped peers run "
        "on the int64 ids only; end to end = a new object, the add and the read-out.",
    ]
    text = render(rep, header)
    print(text)
    (outdir / "benchmark.md").write_text(text)
    plot(outdir / "benchmark.png", single, listres, grouped, groups, threads, n, n_list)
    print(f"wrote {outdir / 'benchmark.md'} and {outdir / 'benchmark.png'}")


if __name__ == "__main__":
    main()
