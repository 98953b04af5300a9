"""The tools a user would pick instead of merovant, each computing the seven
statistics (count, sum, mean, min, max, population variance and standard
deviation) on the same arrays.

A peer whose package is missing is left out, with a note that says so; none
is ever replaced by a stand-in. Inputs are handed to each peer in its own
form (a pandas Series, a polars DataFrame, a registered DuckDB table) made
before the timing: the conversions are zero-copy or close to it, and keeping
them out is in the peer's favour. polars and DuckDB use all their threads."""

import importlib

import numpy as np

OPTIONAL = {
    "pandas": "pandas",
    "bottleneck": "bottleneck",
    "numpy_groupies": "numpy-groupies",
    "numba": "numba",
    "polars": "polars",
    "duckdb": "duckdb",
}


class Peers:
    """The optional packages that could be imported, their versions, and a
    note for each one that could not."""

    def __init__(self):
        self.mods, self.missing = {}, {}
        for module, label in OPTIONAL.items():
            try:
                self.mods[module] = importlib.import_module(module)
            except Exception as error:  # any failure to import means: not there
                self.missing[label] = f"{type(error).__name__}: {error}"

    def has(self, module: str) -> bool:
        return module in self.mods

    def __getattr__(self, module: str):
        try:
            return self.__dict__["mods"][module]
        except KeyError:
            raise AttributeError(module) from None

    def versions(self) -> str:
        return ", ".join(f"{OPTIONAL[m]} {getattr(mod, '__version__', '?')}" for m, mod in self.mods.items())

    def notes(self) -> list[str]:
        return [f"{label} is not installed here ({why}): its rows are left out." for label, why in self.missing.items()]


# --- one stream ---------------------------------------------------------------


def numpy_seven(a):
    return a.size, a.sum(), a.mean(), a.min(), a.max(), a.var(), a.std()


def stream_peers(p: Peers, a: np.ndarray) -> dict:
    """Callables computing the seven statistics of a with each peer."""
    out = {"NumPy, 7 reductions": lambda: numpy_seven(a)}
    if p.has("pandas"):
        s = p.pandas.Series(a, copy=False)
        out["pandas Series, 7 statistics"] = lambda: (
            s.count(),
            s.sum(),
            s.mean(),
            s.min(),
            s.max(),
            s.var(ddof=0),
            s.std(ddof=0),
        )
    if p.has("bottleneck"):
        bn = p.bottleneck
        out["bottleneck, 7 reductions"] = lambda: (
            a.size,
            bn.nansum(a),
            bn.nanmean(a),
            bn.nanmin(a),
            bn.nanmax(a),
            bn.nanvar(a),
            bn.nanstd(a),
        )
    if p.has("polars"):
        ps = p.polars.Series("x", a)
        out["polars Series, 7 statistics"] = lambda: (
            ps.len(),
            ps.sum(),
            ps.mean(),
            ps.min(),
            ps.max(),
            ps.var(ddof=0),
            ps.std(ddof=0),
        )
    if p.has("duckdb") and p.has("pandas"):
        con = p.duckdb.connect()
        con.register("t", p.pandas.DataFrame({"x": a}, copy=False))
        query = "SELECT count(x), sum(x), avg(x), min(x), max(x), var_pop(x), stddev_pop(x) FROM t"
        out["DuckDB, 7 aggregates"] = lambda: con.execute(query).fetchone()
    return out


# --- grouped ------------------------------------------------------------------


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


def grouped_peers(p: Peers, ids: np.ndarray, x: np.ndarray, g: int) -> dict:
    """Callables computing the seven statistics per group with each peer."""
    out = {}
    if p.has("polars"):
        pl = p.polars
        frame = pl.DataFrame({"g": ids, "x": x})
        col = pl.col("x")
        aggs = [
            pl.len(),
            col.sum().alias("sum"),
            col.mean().alias("mean"),
            col.min().alias("min"),
            col.max().alias("max"),
            col.var(ddof=0).alias("var"),
            col.std(ddof=0).alias("std"),
        ]
        out["polars group_by().agg"] = lambda: frame.group_by("g").agg(aggs)
    if p.has("duckdb") and p.has("pandas"):
        con = p.duckdb.connect()
        con.register("t", p.pandas.DataFrame({"g": ids, "x": x}, copy=False))
        query = "SELECT g, count(x), sum(x), avg(x), min(x), max(x), var_pop(x), stddev_pop(x) FROM t GROUP BY g"
        out["DuckDB GROUP BY"] = lambda: con.execute(query).fetchnumpy()
    out["NumPy bincount method"] = lambda: bincount_seven(ids, x, g)
    if p.has("numpy_groupies"):
        npg = p.numpy_groupies
        out["numpy-groupies, 7 aggregations"] = lambda: [
            npg.aggregate(ids, x, func=f, size=g) for f in ("len", "sum", "mean", "min", "max", "var", "std")
        ]
    if p.has("pandas"):
        gb = p.pandas.Series(x, copy=False).groupby(ids)
        out["pandas groupby, 7 statistics"] = lambda: (
            gb.count(),
            gb.sum(),
            gb.mean(),
            gb.min(),
            gb.max(),
            gb.var(ddof=0),
            gb.std(ddof=0),
        )
        if p.has("numba"):

            def numba_seven():
                return (
                    gb.count(),
                    gb.sum(engine="numba"),
                    gb.mean(engine="numba"),
                    gb.min(engine="numba"),
                    gb.max(engine="numba"),
                    gb.var(engine="numba", ddof=0),
                    gb.std(engine="numba", ddof=0),
                )

            # The first call compiles (seconds); a user pays that once per process.
            numba_seven()
            out["pandas groupby, numba engine"] = numba_seven
    return out
