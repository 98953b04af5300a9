"""The buffer format check beyond its grammar (which test_buffers.py covers):
its offset algebra, long double sizes, failing allocations, and memory in
proportion to the format's length.

The C++ programs under format_check/ are meson targets (tests/core/meson.build,
built through programs.py); in the sanitizer run they carry AddressSanitizer
and UndefinedBehaviorSanitizer, leak checks on.
Memory is measured in fresh interpreters, as the growth of peak resident
memory across one check.
"""

import ctypes
import os
import subprocess
import sys
import textwrap

import pytest

from merovant._vorizi import CyStreamStats
from programs import run_program

# C++ programs built and run, and fresh interpreters for the memory probes.
pytestmark = pytest.mark.slow

SANITIZED = bool(os.environ.get("MEROVANT_SANITIZED"))

LONG_DOUBLE_SIZE = ctypes.sizeof(ctypes.c_longdouble)
LONG_DOUBLE_ALIGN = ctypes.alignment(ctypes.c_longdouble)


def mismatch(got):
    return f"Buffer dtype mismatch, expected 'double' but got {got}"


def at_offset(n):
    return f"Buffer dtype mismatch; next field is at offset {n} but 0 expected"


# --- C++ test programs --------------------------------------------------------


def test_offset_algebra():
    # Compositions and powers of pads and alignments against taking them one
    # at a time, saturation included.
    out = run_program("offset_algebra_test")
    assert out.endswith(" 0 failures\n")


@pytest.mark.parametrize("program", ["long_double_test", "long_double_64_test"], ids=["native", "8-byte-long-double"])
def test_long_double_follows_the_compiler(program):
    # The second build gives this machine the long double of Windows and
    # arm64 macOS.
    out = run_program(program)
    assert out.endswith(" 0 failures\n")


def test_failed_allocations_surface_as_bad_alloc():
    out = run_program("alloc_failure_test")
    assert out.endswith(" 0 failures\n")


# --- long double through the module -----------------------------------------------


def as_double(Exporter, fmt):
    """None if a one-item buffer of format fmt is taken as a double view, else the ValueError text."""
    exp = Exporter(bytes(8), format=fmt, itemsize=8, shape=(1,), strides=(8,))
    try:
        CyStreamStats().add_values(exp)
    except ValueError as e:
        return str(e)
    finally:
        assert exp.exports == 0
    return None


@pytest.mark.parametrize(
    "fmt, want",
    [
        # as wide as a double, a long double is one
        (b"g", None if LONG_DOUBLE_SIZE == 8 else mismatch("'long double'")),
        (b"T{^g}", None if LONG_DOUBLE_SIZE == 8 else mismatch("'long double'")),
        (b"Zg", mismatch("'complex long double'")),
        (b"x0g^d", at_offset(LONG_DOUBLE_ALIGN)),
        (b"x0Zg^d", at_offset(LONG_DOUBLE_ALIGN)),
        (b"2T{x0g}^d", at_offset(2 * LONG_DOUBLE_ALIGN)),
    ],
)
def test_long_double_sizes_of_this_platform(Exporter, fmt, want):
    assert as_double(Exporter, fmt) == want


# --- memory ------------------------------------------------------------------------

# Runs in a fresh interpreter: builds the format head * n + middle + tail * n,
# hands it out through the test exporter, and prints the growth of peak
# resident memory (VmHWM, reset just before) across one format check, or,
# for the control, across making a string of 32 bytes per format byte.
_PEAK_PROBE = textwrap.dedent(
    """
    import ctypes, importlib.util, re, sys
    path, head, n, middle, tail, control = sys.argv[1:]
    found = importlib.util.spec_from_file_location("_exporter", path)
    exporter = importlib.util.module_from_spec(found)
    found.loader.exec_module(exporter)
    from merovant._vorizi import CyStreamStats

    def peak():
        with open("/proc/self/status") as f:
            return int(re.search(r"VmHWM:\\s+(\\d+) kB", f.read()).group(1)) * 1024

    fmt = head.encode() * int(n) + middle.encode() + tail.encode() * int(n)
    exp = exporter.Exporter(bytes(8), format=fmt, itemsize=8, shape=(1,), strides=(8,))
    stats = CyStreamStats()
    # Give freed heap back first, so that the check cannot reuse resident pages.
    trim = getattr(ctypes.CDLL(None), "malloc_trim", None)
    if trim is not None:
        trim(0)
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = peak()
    if control == "yes":
        block = b"1" * (32 * len(fmt))
    else:
        try:
            stats.add_values(exp)
        except ValueError:
            pass
    print(len(fmt), peak() - before)
    """
)


def peak_growth(exporter_module, head, n, middle="", tail="", control=False):
    """(format length, bytes of peak resident growth) across one check."""
    if not sys.platform.startswith("linux") or not os.access("/proc/self/clear_refs", os.W_OK):
        pytest.skip("peak resident memory is reset and read through Linux's /proc")
    if SANITIZED:
        pytest.skip("the sanitizer's allocator changes what memory is used")
    args = [exporter_module.__file__, head, str(n), middle, tail, "yes" if control else "no"]
    proc = subprocess.run([sys.executable, "-c", _PEAK_PROBE, *args], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    length, grown = map(int, proc.stdout.split())
    return length, grown


@pytest.mark.parametrize(
    "head, n, middle, tail",
    [
        ("T{", 1_000_000, "d", "}"),
        ("T{", 1_500_000, "", ""),
        # one table per repeated struct: the most memory per byte
        ("2T{", 1_000_000, "", ""),
        ("2T{", 750_000, "", "}"),
        ("2T{T{0h", 430_000, "", "}}"),
        ("99999999999999999999T{=x", 125_000, "d", "}"),
    ],
    ids=["nested", "unclosed", "repeated-unclosed", "repeated", "mixed", "huge-counts"],
)
def test_check_memory_is_proportional_to_format_length(exporter_module, head, n, middle, tail):
    length, grown = peak_growth(exporter_module, head, n, middle, tail)
    assert grown <= 16 * length, f"{grown / length:.1f} bytes per format byte"


def test_memory_probe_sees_growth(exporter_module):
    # What the probe would show for a check that used 32 bytes per byte.
    length, grown = peak_growth(exporter_module, "T{", 100_000, control=True)
    assert grown > 16 * length


def test_out_of_memory_in_the_check_is_a_memory_error(exporter_module):
    # A format whose check needs more memory than the process may still map.
    if not sys.platform.startswith("linux"):
        pytest.skip("the address space limit is read from Linux's /proc")
    if SANITIZED:
        pytest.skip("the sanitizer's shadow memory does not fit an address space limit")
    code = textwrap.dedent(
        """
        import importlib.util, re, resource, sys
        found = importlib.util.spec_from_file_location("_exporter", sys.argv[1])
        exporter = importlib.util.module_from_spec(found)
        found.loader.exec_module(exporter)
        import numpy as np
        from merovant._vorizi import CyStreamStats

        fmt = b"2T{" * 4_000_000
        exp = exporter.Exporter(bytes(8), format=fmt, itemsize=8, shape=(1,), strides=(8,))
        stats = CyStreamStats()
        ones = np.ones(3)
        with open("/proc/self/status") as f:
            mapped = int(re.search(r"VmSize:\\s+(\\d+) kB", f.read()).group(1)) * 1024
        limit = mapped + 48 * 1024 * 1024
        resource.setrlimit(resource.RLIMIT_AS, (limit, resource.getrlimit(resource.RLIMIT_AS)[1]))
        try:
            stats.add_values(exp)
        except MemoryError as e:
            print("MemoryError", repr(str(e)))
        else:
            print("checked")
        stats.add_values(ones)
        print(stats.result()["count"], exp.exports)
        """
    )
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    proc = subprocess.run(
        [sys.executable, "-c", code, exporter_module.__file__], capture_output=True, text=True, timeout=120, env=env
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "MemoryError 'not enough memory to check the buffer format string'",
        "3 0",
    ]
