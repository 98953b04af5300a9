# Every target runs in the project's Python 3.14 environment (tools/py314),
# which it sets up on first use.
PY314 := tools/py314

.PHONY: demo test bench install clean roundtrip sanitize fuzz reliability
demo:
	$(PY314) tools/dev demo

test:
	$(PY314) tools/dev test

install:
	$(PY314) tools/dev install

# The performance benchmark: tables to stdout and docs/benchmark.md, plot to
# docs/benchmark.png (a few minutes).
bench:
	$(PY314) tools/dev bench

# sdist -> wheel built from it -> fresh venv -> the test suite against that install.
roundtrip:
	$(PY314) tools/dev roundtrip

# The whole suite against an AddressSanitizer + UndefinedBehaviorSanitizer build.
sanitize:
	$(PY314) tools/dev sanitize -q

# A bounded libFuzzer run of the buffer format check.
FUZZ_SECONDS ?= 60
fuzz:
	$(PY314) tools/dev fuzz $(FUZZ_SECONDS)

# Leak, thread and property tests with their figures, the sanitizer and fuzz
# runs, then docs/reliability.md from what they measured (with the lock-cost
# figures of benchmarks/lock_cost.py --json-out build/reliability/lock_cost.json,
# which need a baseline build and are kept from an earlier run).
reliability:
	rm -rf build/reliability/*.xml build/reliability/leaks.json build/reliability/threads.json build/reliability/fuzz.json
	MEROVANT_RELIABILITY_DIR=$(CURDIR)/build/reliability $(PY314) tools/dev test -q \
		--junitxml=$(CURDIR)/build/reliability/reliability.xml test_leaks.py test_threads.py test_properties.py \
		test_locks.py test_overflow.py test_hardening.py
	$(MAKE) sanitize fuzz
	$(PY314) python3 tools/reliability_report.py render docs/reliability.md

clean:
	rm -rf build
