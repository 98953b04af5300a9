"""The installed stubs: present next to the compiled module, consistent with
it (mypy's stubtest), and precise enough for typing_usage.py to type-check
under --strict, including its deliberate misuses."""

import subprocess
import sys
from pathlib import Path

import pytest

import merovant

pytest.importorskip("mypy", reason="mypy is needed to check the stubs")

# mypy over the stubs and the usage file: seconds.
pytestmark = pytest.mark.slow

HERE = Path(__file__).parent


@pytest.fixture
def mypy_config(tmp_path):
    # A cache of its own, so runs never read stale results of another install.
    config = tmp_path / "mypy.ini"
    config.write_text(f"[mypy]\ncache_dir = {tmp_path / 'cache'}\n")
    return config


def run(*args, cwd=HERE):
    return subprocess.run([sys.executable, "-m", *args], cwd=cwd, capture_output=True, text=True)


PACKAGE = Path(merovant.__file__).parent
# Every stub installed, and so every compiled module (each must have one).
STUBBED = sorted(".".join(("merovant", *p.relative_to(PACKAGE).with_suffix("").parts)) for p in PACKAGE.rglob("*.pyi"))
COMPILED = ("_vorizi", "_bridge", "_threads", "_keyed", "_exact", "_distinct")


def test_stubs_are_installed_with_the_modules():
    assert (PACKAGE / "py.typed").is_file()
    for module in COMPILED:
        assert any(PACKAGE.glob(f"{module}.*.so")) or any(PACKAGE.glob(f"{module}.*.pyd")), module
        assert f"merovant.{module}" in STUBBED
    assert {"merovant._kinds.stream", "merovant.dask"} <= set(STUBBED)


def test_stubtest_agrees_with_the_runtime(mypy_config):
    # One run over every stub: the compiled modules and the Python ones.
    done = run("mypy.stubtest", *STUBBED, "--mypy-config-file", str(mypy_config))
    assert done.returncode == 0, done.stdout + done.stderr


def test_typed_usage_type_checks(mypy_config):
    done = run("mypy", "--config-file", str(mypy_config), "--strict", "--warn-unused-ignores", "typing_usage.py")
    assert done.returncode == 0, done.stdout + done.stderr


def test_typed_usage_runs():
    done = run("typing_usage", cwd=HERE)
    assert done.returncode == 0, done.stdout + done.stderr
