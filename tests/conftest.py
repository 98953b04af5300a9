# --- test-only buffer exporter (tests/exporter/_exporter.c) -----------------
# Compiled once per session with the running interpreter's headers into a
# temporary directory, then imported from there.
import importlib.util
import os
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

_EXPORTER_SOURCE = Path(__file__).parent / "exporter" / "_exporter.c"


def _build_exporter(outdir):
    compiler = os.environ.get("CC") or shutil.which("cc") or shutil.which("gcc") or shutil.which("g++")
    if compiler is None:
        pytest.skip("no C compiler to build the test exporter")
    target = Path(outdir) / ("_exporter" + sysconfig.get_config_var("EXT_SUFFIX"))
    cmd = [
        compiler,
        "-x",
        "c",
        "-shared",
        "-fPIC",
        "-O1",
        "-Wall",
        "-Wextra",
        "-I",
        sysconfig.get_paths()["include"],
        str(_EXPORTER_SOURCE),
        "-o",
        str(target),
    ]
    if sys.platform == "darwin":
        # Extension modules there resolve the interpreter's symbols at load.
        cmd[1:1] = ["-undefined", "dynamic_lookup"]
    subprocess.run(cmd, check=True, capture_output=True, text=True)
    found = importlib.util.spec_from_file_location("_exporter", target)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    sys.modules.setdefault("_exporter", module)
    return module


@pytest.fixture(scope="session")
def exporter_module(tmp_path_factory):
    """The compiled test exporter module: its Exporter type and PyBUF_RECORDS."""
    return _build_exporter(tmp_path_factory.mktemp("exporter"))


@pytest.fixture(scope="session")
def Exporter(exporter_module):
    """Exporter(data, format=None, itemsize=1, ndim=1, shape=None, strides=None,
    suboffsets=None, readonly=False, offset=0, length=None, error=None).

    data is copied into fresh memory at `offset` bytes past an allocation (so
    the buffer can be unaligned); `format` is raw bytes or None for a NULL
    format; shape/strides/suboffsets are sequences or None for NULL; `length`
    overrides len (default itemsize * product(shape)); `error` is an exception
    class getbuffer raises. Attributes: exports (held now), requests,
    last_flags."""
    return exporter_module.Exporter


# --- end of the test exporter section ----------------------------------------


@pytest.fixture
def long_switch_interval():
    """The interpreter never takes its lock from the main thread by force: a
    helper thread can only run while a call gives the lock up itself."""
    old = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    yield
    sys.setswitchinterval(old)
