"""The C++ programs of the meson build (tests/core/meson.build), built on
demand and found by target name, so that they are compiled with the flags the
modules ship with.

The build directory is the one the package was installed from when the runner
names it (MEROVANT_BUILD_DIR: build/meson for `make test`, build/meson-asan for
the sanitizer run, whose programs then carry the sanitizers too). Otherwise,
as when the suite runs from an unpacked sdist against an installed wheel, the
sources beside the tests are configured once into build/programs of their own.
Without meson or those sources, a test that needs a program skips.
"""

import functools
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent


def _meson():
    found = shutil.which("meson")
    if found:
        return [found]
    try:
        import mesonbuild  # noqa: F401
    except ImportError:
        pytest.skip("needs meson to build the C++ test programs")
    return [sys.executable, "-m", "mesonbuild.mesonmain"]


def _run(cmd):
    done = subprocess.run(cmd, capture_output=True, text=True)
    if done.returncode != 0:
        pytest.fail(f"{' '.join(cmd)} failed:\n{done.stdout[-3000:]}{done.stderr[-3000:]}")
    return done.stdout


@functools.cache
def _build_dir():
    named = os.environ.get("MEROVANT_BUILD_DIR")
    if named:
        return Path(named)
    if not (ROOT / "meson.build").exists() or not (ROOT / "src" / "core").is_dir():
        pytest.skip("the C++ test programs are built from the sources, which are not beside the tests")
    build = ROOT / "build" / "programs"
    if not (build / "build.ninja").exists():
        shutil.rmtree(build, ignore_errors=True)  # a setup that did not finish
        _run([*_meson(), "setup", str(build), str(ROOT)])
    return build


@functools.cache
def _targets():
    """Target name -> path of the file it builds."""
    out = _run([*_meson(), "introspect", "--targets", str(_build_dir())])
    return {t["name"]: Path(t["filename"][0]) for t in json.loads(out)}


def program(name):
    """The path of the built program `name` (built now if need be); skips if
    the build does not define it (a compiler without the flag it needs)."""
    targets = _targets()
    if name not in targets:
        pytest.skip(f"this build has no {name} (its compiler lacks what the program needs)")
    _run([*_meson(), "compile", "-C", str(_build_dir()), name])
    return targets[name]


def run_program(name, *args, timeout=600):
    """Runs the program `name` with args; returns its stdout (it must exit 0).
    Leak checks are on in a sanitizer build; the runtimes preloaded for the
    interpreter are not passed on (the program links its own)."""
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    env["ASAN_OPTIONS"] = "detect_leaks=1:abort_on_error=1"
    ran = subprocess.run([str(program(name)), *args], capture_output=True, text=True, env=env, timeout=timeout)
    assert ran.returncode == 0, ran.stdout + ran.stderr
    return ran.stdout
