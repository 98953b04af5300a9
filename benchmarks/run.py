"""Speed of merovant against the floor of its arithmetic and against the tools
a user would pick instead, measured in one run on the same data.

    make bench                          # = tools/py314 tools/dev bench
    make bench BENCH_ARGS=--quick       # sizes / 10, into build/bench
    make bench BENCH_ARGS="--baseline main"
    tools/py314 tools/dev bench --only end-to-end read-outs   # those rows alone, printed

The floor is the same update (accumulator.hpp) in plain C++ loops
(benchmarks/floor.cpp; plain C++ threads on their own chunks in
benchmarks/floor_threads.cpp), compiled here with the module's own flags as
meson recorded them, and called through ctypes on the same arrays. The peers
(peers.py) are NumPy, pandas (and its numba engine), bottleneck,
numpy-groupies, a NumPy bincount method, polars, DuckDB and the statistics
module; a peer that is not installed is left out with a note. Every
contender of a case runs in turn, round after round, so that all of them see
the same state of the machine; the figures are medians.

Prints the tables, writes them to docs/benchmark.md and the plot to
docs/benchmark.png. --quick runs a tenth of the sizes into build/bench (a
smoke run; its figures mean little). --baseline REF instead compares
merovant's own rows (micro.py) between this checkout and the package at the
git ref REF (baseline.py), into build/bench/baseline.md.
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
import time
from pathlib import Path

import numpy as np

import cases
import merovant
import micro
import peers as peer_mod
from merovant import CyGroupedStreamStats, CyStreamStats
from merovant.parallel import add_parallel, add_values_parallel
from timing import measure

ROOT = Path(__file__).resolve().parent.parent


# --- the floor ----------------------------------------------------------------


class Agg(ctypes.Structure):
    _fields_ = [
        ("count", ctypes.c_int64),
        ("total", ctypes.c_double),
        ("mean", ctypes.c_double),
        ("m2", ctypes.c_double),
        ("minimum", ctypes.c_double),
        ("maximum", ctypes.c_double),
    ]


def build_floor(outdir: Path):
    """benchmarks/floor.cpp and floor_threads.cpp, the meson target `floor` of
    the package's build directory, compiled as the module's record code is."""
    build = ROOT / "build" / "meson"
    subprocess.run(["meson", "compile", "-C", str(build), "floor"], check=True, capture_output=True)
    targets = json.loads(
        subprocess.run(
            ["meson", "introspect", "--targets", str(build)], check=True, capture_output=True, text=True
        ).stdout
    )
    lib = next(Path(t["filename"][0]) for t in targets if t["name"] == "floor")
    entries = json.loads((build / "compile_commands.json").read_text())
    args = shlex.split(next(e for e in entries if e["file"].endswith("benchmarks/floor.cpp"))["command"])
    compiler, flags = args[0], [a for a in args[1:] if not a.startswith("-fdiagnostics-color")]
    floor = ctypes.CDLL(str(lib))
    p, i64 = ctypes.c_void_p, ctypes.c_int64
    floor.floor_stream.argtypes = [p, i64, i64, ctypes.POINTER(Agg)]
    floor.floor_stream_threads.argtypes = [p, i64, i64, ctypes.POINTER(Agg)]
    floor.floor_table_new.argtypes = [i64]
    floor.floor_table_new.restype = p
    floor.floor_table_free.argtypes = [p]
    floor.floor_grouped_i64.argtypes = [p, p, i64, p]
    version = subprocess.run([compiler, "--version"], capture_output=True, text=True).stdout.splitlines()[0]
    return floor, f"{version}; {' '.join(f for f in flags if f.startswith(('-O', '-f', '-std', '-m')))}"


def fresh_agg():
    a = Agg()
    a.count, a.total, a.mean, a.m2 = 0, 0.0, 0.0, 0.0
    a.minimum, a.maximum = math.inf, -math.inf
    return a


def floor_stream(floor, x: np.ndarray):
    """The floor's loop over x (any stride) into one record, as a callable."""
    step = x.strides[0] // 8
    agg, base, n = fresh_agg(), x.ctypes.data, x.size
    return lambda: floor.floor_stream(base, n, step, ctypes.byref(agg))


# --- the report ---------------------------------------------------------------

SECTION_UNITS = {}


class Report:
    def __init__(self):
        self.rows = []  # (section, case, contender, ns per unit)
        self.targets = []  # (what, measured or None, goal, met or None, note)
        self.notes = []

    def add(self, section, unit, case, results: dict):
        SECTION_UNITS[section] = unit
        for name, sec in results.items():
            self.rows.append((section, case, name, sec * 1e9))

    def target(self, what, value, goal: str, note: str = ""):
        """goal: '>= 1.7', '<= 0.5', '> 1', '< 1'; value None: not measured."""
        met = None
        if value is not None and not math.isnan(value):
            op, bound = goal.split()
            met = {
                ">=": value >= float(bound),
                "<=": value <= float(bound),
                ">": value > float(bound),
                "<": value < float(bound),
            }[op]
        self.targets.append((what, value, goal, met, note))


def ratio(a, b):
    return a / b if b else math.nan


# --- the cases ----------------------------------------------------------------


def single_cases(rep, floor, n, p):
    table = micro.rows(10**7 // n)
    out = {}
    for kind in cases.STREAM_KINDS:
        row = table[f"add_values, {kind}"]()
        (x,) = row.data
        contenders = {"merovant add_values": row.fn, "floor (C++ loop)": floor_stream(floor, x)}
        if kind == "N(0,1)":

            def e2e(x=x):
                t = CyStreamStats()
                t.add_values(x)
                return t.result()

            contenders["merovant add_values + result"] = e2e
            contenders.update(peer_mod.stream_peers(p, x))
        out[kind] = res = measure(contenders, n)
        rep.add("single stream", "value", kind, res)
        del row, contenders
    wide = cases.stream("N(0,1)", 2 * n)[::2]
    s = CyStreamStats()
    res = measure(
        {
            "merovant add_values": lambda: s.add_values(wide),
            "floor (C++ loop)": floor_stream(floor, wide),
            "NumPy, 7 reductions": lambda: peer_mod.numpy_seven(wide),
        },
        n,
    )
    rep.add("single stream", "value", "N(0,1), stride 2", res)
    out["stride 2"] = res
    wide = None  # the array goes before the next cases (the lambdas above still name it)
    row = table["add_values, calls of 1,000 values"]()
    res = measure({"merovant add_values": row.fn, "floor (C++ loop)": floor_stream(floor, row.data[0])}, n)
    rep.add("single stream", "value", "N(0,1), calls of 1,000 values", res)
    out["calls"] = res
    # Against today's plain loop, compiled as the module is: the floor.
    goals = {
        "N(0,1)": ">= 1.7",
        "1e6 + N(0,1)": ">= 1.7",
        "constant": ">= 1.5",
        "1e12 + 1e-3·N(0,1)": ">= 1.15",
        "calls": ">= 1.5",
    }
    for kind, goal in goals.items():
        r = out[kind]
        label = "calls of 1,000 values" if kind == "calls" else kind
        rep.target(
            f"add_values, {label}: floor / merovant (speed-up over the plain loop)",
            ratio(r["floor (C++ loop)"], r["merovant add_values"]),
            goal,
        )
    r = out["stride 2"]
    rep.target(
        "add_values, stride 2: floor / merovant", ratio(r["floor (C++ loop)"], r["merovant add_values"]), ">= 1.0"
    )
    return out


def small_batch_cases(rep, scale):
    row = micro.rows(scale)["add_values of 1 value (per call)"]()
    (a,) = row.data

    def views():
        for _ in range(row.per):
            memoryview(a)

    res = measure({"merovant add_values": row.fn, "memoryview(arr)": views}, row.per)
    rep.add("small batches", "call", "1 value", res)
    rep.target(
        "add_values of 1 value / memoryview(arr)", ratio(res["merovant add_values"], res["memoryview(arr)"]), "<= 2"
    )


def list_cases(rep, scale, n_list):
    table = micro.rows(scale)
    out = {}
    for label, key in (
        ("exact floats", "add_values of a list of exact floats"),
        ("np.float64 items", "add_values of a list of np.float64 items"),
    ):
        row = table[key]()
        (values,) = row.data
        contenders = {
            "merovant add_values + result": row.fn,
            "np.asarray + 7 reductions": lambda: peer_mod.numpy_seven(np.asarray(values)),
        }
        if label == "exact floats":
            contenders["statistics module"] = lambda: (
                len(values),
                sum(values),
                statistics.fmean(values),
                min(values),
                max(values),
                statistics.pvariance(values),
                statistics.pstdev(values),
            )
        out[label] = res = measure(contenders, n_list)
        rep.add("lists", "value", f"list of {n_list:,} {label}", res)
        sp = ratio(res["np.asarray + 7 reductions"], res["merovant add_values + result"])
        rep.target(
            f"list of {label}: np.asarray + reductions / add_values", sp, ">= 5" if label == "exact floats" else "> 1"
        )
    return out


def with_threads(control, k, fn):
    """fn run with merovant's own thread count set to k (restored after)."""
    get, set_ = control

    def run():
        before = get()
        set_(k)
        try:
            return fn()
        finally:
            set_(before)

    return run


def default_threads():
    return os.process_cpu_count() or 1


def grouped_cases(rep, floor, n, scale, p):
    table = micro.rows(scale)
    control = micro.thread_control()
    if control is None:
        rep.notes.append(
            "This build has no thread control (merovant.set_num_threads): the grouped add runs "
            "as it is, and its speed-up over one thread is not measured."
        )
    out = {}
    # All threads against one, random ids (sorted ids: >= 4 everywhere).
    goals = {16: ">= 3", 10**3: ">= 4", 10**4: ">= 4", 10**5: ">= 3", 10**6: ">= 8", 10**7: ">= 6"}
    for nominal in micro.GROUPED_SIZES:
        for sorted_ids in (False, True):
            key, g = micro.grouped_key(nominal, scale, sorted_ids)
            if key in out:  # a quick run's smaller sizes may meet
                continue
            row = table[key]()
            ids, x = row.data
            ftable = floor.floor_table_new(g)
            idp, xp = ids.ctypes.data, x.ctypes.data
            contenders = {"merovant add": row.fn}
            if control is not None:
                contenders["merovant add, 1 thread"] = with_threads(control, 1, row.fn)
            contenders["floor (C++ loop)"] = lambda: floor.floor_grouped_i64(idp, xp, n, ftable)
            if g in (16, 1000) and not sorted_ids:
                contenders[e2e_label()] = end_to_end(ids, x, g)
                contenders.update(peer_mod.grouped_peers(p, ids, x, g))
            out[key] = res = measure(contenders, n)
            floor.floor_table_free(ftable)
            label = key.removeprefix("add, ")
            rep.add("grouped add", "pair", label, res)
            del row, contenders
            sp = ratio(res["merovant add, 1 thread"], res["merovant add"]) if control else None
            rep.target(
                f"add, {label}: 1 thread / all threads (speed-up)",
                sp,
                ">= 4" if sorted_ids else goals[nominal],
                "" if control else "no thread control in this build",
            )
            if nominal <= 1000 and not sorted_ids:
                # The one-thread loop against the plain loop of the same
                # arithmetic (benchmarks/floor.cpp).
                one = res["merovant add, 1 thread"] if control else res["merovant add"]
                rep.target(f"add, {label}, 1 thread: merovant / floor", ratio(one, res["floor (C++ loop)"]), "<= 1.0")
                if "DuckDB GROUP BY" in res:
                    rep.target(
                        f"add, {label}: merovant end to end / DuckDB GROUP BY (all threads)",
                        ratio(res[e2e_label()], res["DuckDB GROUP BY"]),
                        "< 1",
                    )
                else:
                    rep.target(
                        f"add, {label}: merovant end to end / DuckDB GROUP BY (all threads)",
                        None,
                        "< 1",
                        "peer not installed",
                    )
    return out


E2E = "merovant end to end"


def e2e_label():
    return f"{E2E} (new object, add, {micro.grouped_type()[1]})"


def end_to_end(ids, x, g):
    t, read = micro.grouped_type()

    def run():
        obj = t(g)
        obj.add(ids, x)
        return getattr(obj, read)()

    return run


def end_to_end_cases(rep, n, scale, p):
    _, read = micro.grouped_type()
    if read != "to_numpy":
        rep.notes.append(
            "This build's GroupedStreamStats has no to_numpy(): the end-to-end rows read out with "
            "result_arrays() (lists), which costs far more at large tables."
        )
    out = {}
    for g in (10**6 // scale, 10**7 // scale):
        ids, x = cases.grouped(g, n)
        contenders = {e2e_label(): end_to_end(ids, x, g)}
        contenders.update(peer_mod.grouped_peers(p, ids, x, g))
        out[g] = res = measure(contenders, n)
        rep.add("end to end, grouped", "pair", f"G = {g:,}, random ids", res)
        mine = res[e2e_label()]
        for peer, goal in (
            ("polars group_by().agg", "<= 0.5"),
            ("DuckDB GROUP BY", "< 1"),
            ("NumPy bincount method", "< 1"),
        ):
            if peer in res:
                rep.target(f"end to end, G = {g:,}: merovant / {peer}", ratio(mine, res[peer]), goal)
            else:
                rep.target(f"end to end, G = {g:,}: merovant / {peer}", None, goal, "peer not installed")
        del contenders
    return out


# The state's goals against a copy of the table's bytes.
STATE_GOALS = {"dumps": "<= 2", "loads": "<= 1.5"}


def readout_cases(rep, scale):
    table = micro.rows(scale)
    for g in (10**6 // scale, 10**7 // scale):
        res = {}
        for name in ("result_arrays", "to_numpy"):
            try:
                row = table[f"{name}, G = {g:,}"]()
            except micro.Missing as why:
                rep.notes.append(f"{name} at G = {g:,} is not measured: {why}.")
                continue
            res[name] = row.fn
        got = measure(res, g)
        rep.add("read-outs and state", "group", f"G = {g:,}", got)
        if g == 10**6 // scale:
            sp = ratio(got["result_arrays"], got["to_numpy"]) if "to_numpy" in got else None
            rep.target(
                f"read-out, G = {g:,}: result_arrays / to_numpy", sp, ">= 20", "" if sp else "no to_numpy in this build"
            )
    g = 10**6 // scale
    res = {}
    try:
        for name in ("dumps", "loads"):
            res[f"merovant.{name}"] = table[f"{name}, G = {g:,}"]().fn
    except micro.Missing as why:
        rep.notes.append(f"dumps/loads are not measured: {why}.")
        for name in ("dumps", "loads"):
            rep.target(f"{name}, G = {g:,} / copy of the table's bytes", None, STATE_GOALS[name], str(why))
        return
    res["copy of the table's bytes"] = table[f"copy of the table's bytes, G = {g:,}"]().fn
    got = measure(res, g)
    rep.add("read-outs and state", "group", f"G = {g:,}, exact state", got)
    for name in ("dumps", "loads"):
        rep.target(
            f"{name}, G = {g:,} / copy of the table's bytes",
            ratio(got[f"merovant.{name}"], got["copy of the table's bytes"]),
            STATE_GOALS[name],
        )


def thread_cases(rep, floor, n):
    cpus = default_threads()
    counts = sorted({t for t in (1, 2, 4, 8, 16) if t <= cpus} | {cpus})
    x = cases.stream("N(0,1)", n)
    ids, xg = cases.grouped(1000, n)
    base = x.ctypes.data
    series = {"merovant.parallel, one stream": {}, "C++ threads on own chunks": {}, "merovant.parallel, G = 1,000": {}}
    for t in counts:
        agg = fresh_agg()
        res = measure(
            {
                "merovant.parallel, one stream": lambda: add_values_parallel(CyStreamStats(), x, threads=t),
                "C++ threads on own chunks": lambda: floor.floor_stream_threads(base, n, t, ctypes.byref(agg)),
                "merovant.parallel, G = 1,000": lambda: add_parallel(
                    CyGroupedStreamStats(1000), ids, xg, n_groups=1000, threads=t
                ),
            },
            n,
        )
        for k, v in res.items():
            series[k][t] = v
        rep.add("threads", "value", f"{t} thread{'s' if t > 1 else ''}", res)
    top = counts[-1]
    speedup = {k: s[1] / s[top] for k, s in series.items()}
    rep.target(
        f"threads, one stream: speed-up at {top} threads / C++ threads' speed-up",
        ratio(speedup["merovant.parallel, one stream"], speedup["C++ threads on own chunks"]),
        ">= 0.9",
    )
    return counts, series


# --- output -------------------------------------------------------------------


def cpu_model():
    """The model name, with family and model: virtual machines often show a
    bare "AMD EPYC" or "Intel Xeon Processor", and the family tells which."""
    try:
        fields = {}
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            key, _, value = line.partition(":")
            fields.setdefault(key.strip(), value.strip())
        if "model name" in fields:
            return f"{fields['model name']} (family {fields.get('cpu family', '?')}, model {fields.get('model', '?')})"
    except OSError:
        pass
    return platform.processor() or platform.machine()


def machine():
    return (
        f"{cpu_model()}, {os.cpu_count()} logical CPUs ({default_threads()} usable), "
        f"{platform.system()} {platform.release()}"
    )


def render(rep: Report, header: list[str]) -> str:
    lines = header + [""]
    by_case = {}
    for section, case, name, ns in rep.rows:
        by_case.setdefault((section, case), []).append((name, ns))
    section_seen = None
    for (section, case), entries in by_case.items():
        if section != section_seen:
            lines += [f"## {section[0].upper() + section[1:]}", ""]
            lines += [f"| case | contender | ns per {SECTION_UNITS[section]} | vs merovant |", "|---|---|---:|---:|"]
            section_seen = section
        ref = entries[0][1]
        for name, ns in entries:
            rel = "" if name == entries[0][0] else f"{ns / ref:.2f} x"
            lines.append(f"| {case} | {name} | {ns:,.2f} | {rel} |")
        lines.append("|  |  |  |  |")
    lines += ["", "## Targets", "", "| target | measured | goal | met |", "|---|---:|---|---|"]
    for what, value, goal, met, note in rep.targets:
        shown = "n/a" if value is None else f"{value:.2f}"
        verdict = f"n/a ({note})" if met is None else ("yes" if met else "NO")
        lines.append(f"| {what} | {shown} | {goal} | {verdict} |")
    return "\n".join(lines) + "\n"


def plot(path: Path, single, e2e, grouped, threads, n):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(1, 3, figsize=(18, 6.2), gridspec_kw={"width_ratios": [1.1, 1.6, 1.0]})
    c = single["N(0,1)"]
    names = sorted(c, key=c.get)
    ax = axes[0]
    ax.barh(
        range(len(names)),
        [c[k] * 1e9 for k in names],
        color=[
            "#1f77b4" if k.startswith("merovant") else "#444444" if k.startswith("floor") else "#ff7f0e" for k in names
        ],
    )
    ax.set_yticks(range(len(names)), names, fontsize=8)
    ax.invert_yaxis()
    ax.set_xlabel("ns per value (lower is better)")
    ax.set_title(f"One stream, {n:.0e} float64 N(0,1)")
    ax.grid(axis="x", alpha=0.3)

    ax = axes[1]
    g1000 = next((r for k, r in grouped.items() if k.startswith("add, G = 1,000, random")), None)
    sets = ([("G = 1,000", g1000)] if g1000 else []) + [(f"G = {g:,}", r) for g, r in e2e.items()]
    # merovant end to end, then the peers; the other merovant rows and the floor are not end to end.
    shown = [
        {k: v for k, v in r.items() if k.startswith(E2E) or not k.startswith(("merovant", "floor"))} for _, r in sets
    ]
    labels = list(dict.fromkeys(k for r in shown for k in r))
    width = 0.8 / max(len(labels), 1)
    cmap = plt.get_cmap("tab10")
    for j, label in enumerate(labels):
        xs = [i + (j - (len(labels) - 1) / 2) * width for i, r in enumerate(shown) if label in r]
        ys = [r[label] * 1e9 for r in shown if label in r]
        ax.bar(xs, ys, width, label=label, color="#1f77b4" if label.startswith(E2E) else cmap((j + 1) % 10))
    ax.set_xticks(range(len(sets)), [s for s, _ in sets])
    ax.set_yscale("log")
    ax.set_ylabel("ns per pair (log scale, lower is better)")
    ax.set_title(f"Grouped, end to end: {n:.0e} pairs, random int64 ids")
    ax.grid(axis="y", which="both", alpha=0.3)
    ax.legend(fontsize=7)

    counts, series = threads
    ax = axes[2]
    for (label, s), marker in zip(series.items(), "o^s"):
        ax.plot(counts, [s[1] / s[t] for t in counts], marker + "-", label=label)
    ax.plot(counts, counts, ":", color="#888888", label="ideal")
    ax.set_xscale("log", base=2)
    ax.set_yscale("log", base=2)
    ax.set_xticks(counts, [str(t) for t in counts])
    ax.set_yticks(counts, [str(t) for t in counts])
    ax.set_xlabel("threads")
    ax.set_ylabel("speed-up over one thread")
    ax.set_title(f"Threads, {n:.0e} values")
    ax.grid(alpha=0.3)
    ax.legend(fontsize=8)
    fig.suptitle("merovant: medians of one run on " + machine(), fontsize=10)
    fig.tight_layout()
    fig.savefig(path, dpi=100)


# The parts --only runs: the large-table rows, end to end and the state.
PARTS = {
    "end-to-end": lambda rep, n, scale, p: end_to_end_cases(rep, n, scale, p),
    "read-outs": lambda rep, n, scale, p: readout_cases(rep, scale),
}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="a tenth of the sizes, written to build/bench")
    ap.add_argument(
        "--baseline", metavar="REF", help="compare merovant's own rows with the package at git ref REF instead"
    )
    ap.add_argument(
        "--only",
        nargs="+",
        choices=sorted(PARTS),
        help="run only these parts and print their rows and targets (docs/ is left as it is)",
    )
    args = ap.parse_args()
    scale = 10 if args.quick else 1
    work = ROOT / "build" / "bench"
    work.mkdir(parents=True, exist_ok=True)
    if args.baseline:
        import baseline

        text = baseline.compare(args.baseline, scale)
        (work / "baseline.md").write_text(text)
        print(f"\n{text}\nwrote {work / 'baseline.md'}")
        return
    n, n_list = 10**7 // scale, 10**6 // scale
    if args.only:
        rep, p = Report(), peer_mod.Peers()
        rep.notes += p.notes()
        for part in args.only:
            PARTS[part](rep, n, scale, p)
        print(render(rep, [f"# Benchmark, parts: {', '.join(args.only)}"] + [f"- Note: {x}" for x in rep.notes]))
        return
    outdir = work if args.quick else ROOT / "docs"
    outdir.mkdir(parents=True, exist_ok=True)

    started = time.perf_counter()
    p = peer_mod.Peers()
    floor, compiler = build_floor(work)
    rep = Report()
    rep.notes += p.notes()
    print("single stream ...", flush=True)
    single = single_cases(rep, floor, n, p)
    print("small batches ...", flush=True)
    small_batch_cases(rep, scale)
    print("lists ...", flush=True)
    list_cases(rep, scale, n_list)
    print("grouped add ...", flush=True)
    grouped = grouped_cases(rep, floor, n, scale, p)
    print("end to end ...", flush=True)
    e2e = end_to_end_cases(rep, n, scale, p)
    print("read-outs and state ...", flush=True)
    readout_cases(rep, scale)
    print("threads ...", flush=True)
    threads = thread_cases(rep, floor, n)
    print("keyed tables ...", flush=True)
    import keyed

    keyed.keyed_cases(n, rep)
    print("order-free types ...", flush=True)
    import exact

    exact.exact_cases(n, rep, p)

    c = single["N(0,1)"]
    numpy_ratio = ratio(c["NumPy, 7 reductions"], c["merovant add_values + result"])
    header = [
        "# Benchmark" + (" (quick run: sizes / 10)" if args.quick else ""),
        "",
        f"Medians of one run of `benchmarks/run.py`, {datetime.date.today().isoformat()}, "
        f"{time.perf_counter() - started:.0f} s.",
        "",
        f"- CPU: {cpu_model()}.",
        f"- Machine: {machine()}.",
        f"- Python {platform.python_version()}, merovant {merovant.__version__}, NumPy {np.__version__}, "
        f"{p.versions()}.",
        f"- Sizes: {n:,} values per stream, {n:,} pairs per grouped case, lists of {n_list:,} items.",
        f"- Floor: benchmarks/floor.cpp and floor_threads.cpp built with the module's flags: {compiler}.",
        f"- One stream, N(0,1): NumPy's seven reductions take {numpy_ratio:.2f} x the time of merovant's "
        "add_values + result on this CPU (ratios against columnar peers depend on the CPU).",
        "- \"vs merovant\": the contender's time over the first row of its case. \"end to end\" = a new object, "
        "the add and the read-out. polars and DuckDB run on all their threads; their inputs (a DataFrame, a "
        "registered table) are made before the timing.",
        "- Grouped add: \"merovant add\" uses merovant's own threads where the build has them; \"1 thread\" "
        "sets them to one for the call.",
    ] + [f"- Note: {note}" for note in rep.notes]
    text = render(rep, header)
    print(text)
    report = outdir / "benchmark.md"
    # The section files.py writes (its own heading onwards) stays as it was.
    before, heading, kept = (report.read_text() if report.exists() else "").partition(
        "\n## The merovant command over files\n"
    )
    report.write_text(text.rstrip("\n") + "\n" + (f"{heading}{kept}" if heading else ""))
    plot(outdir / "benchmark.png", single, e2e, grouped, threads, n)
    print(f"wrote {outdir / 'benchmark.md'} and {outdir / 'benchmark.png'}")


if __name__ == "__main__":
    main()
