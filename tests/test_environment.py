"""The optional peers that the project's environment is meant to hold
(tools/py314.peers). The tests that need one skip with its name when it is
missing; under CI (CI=true, or MEROVANT_REQUIRE_PEERS=1) the missing peer
fails here instead, by name, so that a green run never hides tests that
skipped for want of it. MEROVANT_REQUIRE_PEERS=0 turns that off (a wheel
tested on its own, without the peers)."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

TABLE = Path(__file__).resolve().parent.parent / "tools" / "py314.peers"


def peer_modules():
    if not TABLE.is_file():
        return []
    rows = (line.split("#", 1)[0].split() for line in TABLE.read_text(encoding="utf-8").splitlines())
    return [row[0] for row in rows if row]


def peers_required():
    ci = os.environ.get("CI", "").strip().lower() in ("true", "1", "yes")
    return os.environ.get("MEROVANT_REQUIRE_PEERS", "1" if ci else "0") == "1"


PEERS = peer_modules()

# Imported in a fresh interpreter, all at once: the peers' own threads and
# state stay out of this process.
_IMPORT_ALL = """
import importlib, json, sys
failed = {}
for name in sys.argv[1:]:
    try:
        importlib.import_module(name)
    except Exception as e:
        failed[name] = f"{type(e).__name__}: {e}"
print(json.dumps(failed))
"""


@pytest.fixture(scope="module")
def import_failures():
    proc = subprocess.run([sys.executable, "-c", _IMPORT_ALL, *PEERS], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


def test_peer_table_is_found():
    if not PEERS:
        message = f"no peer table at {TABLE}"
        if peers_required():
            pytest.fail(message, pytrace=False)
        pytest.skip(message)


@pytest.mark.parametrize("module", PEERS)
def test_peer_is_installed(module, import_failures):
    if module not in import_failures:
        return
    message = (
        f"optional peer {module} is missing ({import_failures[module]}); the tests that need it skip. "
        "/etc/merovant-peers in the environment's root says why it could not be installed"
    )
    if peers_required():
        pytest.fail(message, pytrace=False)
    pytest.skip(message)
