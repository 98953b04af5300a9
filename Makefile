# Every target runs in the project's Python 3.14 environment (tools/py314),
# which it sets up on first use.
PY314 := tools/py314

.PHONY: demo test test-slow docs bench bench-keyed install python clean roundtrip sanitize tsan fuzz reliability verify-kernel bench-kernel check-env lint format
demo:
	$(PY314) tools/dev demo

# The suite without the tests marked slow (about a minute once the package is
# built); make test-slow runs the rest, so that the two together are the
# whole suite, as CI runs it. The host's CA bundle goes to build/ for pip run
# by hand inside the root (SSL_CERT_FILE=build/host-ca.pem): the root's own
# bundle may lack what the host's network needs. The jobs themselves download
# nothing.
test:
	@mkdir -p build && cp /etc/ssl/certs/ca-certificates.crt build/host-ca.pem 2>/dev/null || true
	$(PY314) tools/dev test -m "not slow"

# The tests marked slow: leaks, property runs, the command's batteries,
# threads at scale, Dask clusters, large data.
test-slow:
	@mkdir -p build && cp /etc/ssl/certs/ca-certificates.crt build/host-ca.pem 2>/dev/null || true
	$(PY314) tools/dev test -m slow

# The documentation site (docs/, Sphinx and MyST from the environment) into
# build/docs/html, warnings as errors, against the installed package.
docs:
	$(PY314) tools/dev docs

install:
	$(PY314) tools/dev install

# Python with the package installed: interactive, or `make python ARGS=script.py`
# (paths as seen from the checkout; files outside its parent folder are not
# visible in the environment's root: pipe a script in with ARGS=-).
python:
	$(PY314) tools/dev python $(ARGS)

# The performance benchmark: tables to stdout and docs/benchmark.md, plot to
# docs/benchmark.png (about ten minutes). BENCH_ARGS=--quick: sizes / 10 into
# build/bench; BENCH_ARGS="--baseline REF": merovant's own rows against git ref
# REF. The peers come with the environment (tools/py314.peers).
BENCH_ARGS ?=
bench:
	$(PY314) tools/dev bench $(BENCH_ARGS)
	$(PY314) tools/dev python benchmarks/files.py $(BENCH_ARGS)

# KeyedStreamStats against polars and DuckDB (10^7 rows; BENCH_ARGS=--quick: 10^6).
bench-keyed:
	$(PY314) tools/dev python benchmarks/keyed.py $(BENCH_ARGS)

# The single-stream loop against the plain loop, bit for bit: billions of
# quotient pairs and look-behind steps and tens of thousands of streams on
# every core (a few minutes); writes docs/kernel-verification.md.
verify-kernel:
	$(PY314) tools/kernel verify full

# The single-stream loop against the loop it replaced, pinned to one core
# (BENCH_CPU, default 2), 10^7 values, 9 interleaved rounds.
bench-kernel:
	$(PY314) tools/kernel bench 10000000 9

# The environment survives a peer it cannot install: the optional stage, run
# again in a throwaway overlay of the root with Debian names that do not exist,
# must succeed, name them and install pyarrow from PyPI instead (seconds).
check-env:
	tools/py314-root --check-fallback

# sdist -> wheel built from it -> fresh venv -> the test suite against that install.
roundtrip:
	$(PY314) tools/dev roundtrip

# The whole suite against an AddressSanitizer + UndefinedBehaviorSanitizer build.
sanitize:
	$(PY314) tools/dev sanitize -q

# The keyed and order-free thread tests against a ThreadSanitizer build
# (build/meson-tsan); clean means no report with a merovant frame.
# MEROVANT_TSAN_STRESS_SECONDS: how long each stress test runs (default 30).
tsan:
	$(PY314) tools/dev tsan -q

# Bounded libFuzzer runs of the buffer format check and the state format
# (fuzz/meson.build, built with clang in build/fuzz/meson).
FUZZ_SECONDS ?= 60
fuzz:
	$(PY314) tools/dev fuzz $(FUZZ_SECONDS)

# The leak, thread and slow tests (selected by their markers) with their
# figures (the mixed-thread stress tests two minutes each, under
# ThreadSanitizer too), the timings of keys chosen to collide, the sanitizer,
# fuzz and ThreadSanitizer runs, then docs/reliability.md from what they
# measured (with the lock-cost figures of benchmarks/lock_cost.py --json-out
# build/reliability/lock_cost.json, which need a baseline build and are kept
# from an earlier run).
reliability:
	rm -rf build/reliability/*.xml build/reliability/leaks.json build/reliability/threads.json build/reliability/fuzz.json build/reliability/tsan.json
	MEROVANT_RELIABILITY_DIR=$(CURDIR)/build/reliability $(PY314) tools/dev test -q \
		--junitxml=$(CURDIR)/build/reliability/reliability.xml -m "leaks or threads or slow"
	$(PY314) tools/dev python benchmarks/hash_flood.py --json-out $(CURDIR)/build/reliability/hash_flood.json
	$(MAKE) sanitize fuzz
	MEROVANT_TSAN_STRESS_SECONDS=$${MEROVANT_TSAN_STRESS_SECONDS:-120} $(MAKE) tsan
	$(PY314) python3 tools/reliability_report.py render docs/reliability.md

# The formatters' configuration (.clang-format; ruff in pyproject.toml):
# `make lint` checks every C++ and Python file against it, `make format`
# applies it. ruff, which Debian lacks, is the one thing a job downloads: on
# first use, pinned in tools/dev, from PyPI into build/lint-venv.
lint:
	@mkdir -p build && cp /etc/ssl/certs/ca-certificates.crt build/host-ca.pem 2>/dev/null || true
	$(PY314) tools/dev lint

format:
	@mkdir -p build && cp /etc/ssl/certs/ca-certificates.crt build/host-ca.pem 2>/dev/null || true
	$(PY314) tools/dev format

clean:
	rm -rf build
