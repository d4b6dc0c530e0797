# SPDX-License-Identifier: MIT
"""The tests run the package over the project's own build: the shared
library, the simulator velkbridge on a loopback address of each test's own,
and the velkcan tool. VELK_BUILD_DIR names the build (default build/dev); a
relative one is taken from the top of the project, wherever pytest runs, as
the README writes it. VELKCAN names another velkcan."""

from __future__ import annotations

import os
import subprocess
import sys
import time
from pathlib import Path
from typing import Iterator, List

import pytest

REPO = Path(__file__).resolve().parents[2]
# Absolute at once (an absolute VELK_BUILD_DIR stays as it is): tests run
# the build's programs from other folders.
BUILD = REPO / (os.environ.get("VELK_BUILD_DIR") or "build/dev")
LIBRARY = BUILD / "src" / "libvelkcanopen.so.0"
VELKBRIDGE = BUILD / "sim" / "velkbridge"
VELKCAN = Path(os.environ.get("VELKCAN") or BUILD / "tools" / "velkcan").absolute()
EDS_DIR = REPO / "data" / "eds"
# What pip installing python/ declares (python-can's interface "velk"), for
# the package run from the tree: importlib.metadata finds it on the path.
ENTRY_POINTS = REPO / "python" / "tests" / "entry_points"

if "VELKCANOPEN_LIBRARY" not in os.environ:
    os.environ["VELKCANOPEN_LIBRARY"] = str(LIBRARY)
sys.path.insert(0, str(REPO / "python"))
sys.path.insert(1, str(ENTRY_POINTS))

# The plugin's simulator and addresses serve these tests too.
from velkcanopen.pytest_plugin import Simulator as PluginSimulator, free_loopback  # noqa: E402


def _require(path: Path) -> None:
    if not path.exists():
        pytest.fail(f"{path} is missing: build the project first (cmake --workflow --preset dev)", pytrace=False)


_free_loopback = free_loopback


class Simulator(PluginSimulator):
    """velkbridge of the build in a process of its own, driven through its
    console: the plugin's simulator, which rig tests get too."""

    def __init__(self, address: str, arguments: List[str]) -> None:
        _require(VELKBRIDGE)
        super().__init__(address, arguments, VELKBRIDGE)


@pytest.fixture
def simulator() -> Iterator[Simulator]:
    """Nodes 1, 2, 3 (the built-in data sheet) and 5 (velk_sensor.eds), and
    producers of 0x181 and 0x182 that send on request or burst."""
    sim = Simulator(
        _free_loopback(),
        ["--nodes", "1,2,3,5", "--eds", f"5:{EDS_DIR / 'velk_sensor.eds'}", "--pdo", "0x181:8:0", "--pdo", "0x182:2:0:AABB"],
    )
    yield sim
    sim.stop()


@pytest.fixture
def bridge(simulator: Simulator) -> Iterator["object"]:
    _require(LIBRARY)
    import velkcanopen

    with velkcanopen.Bridge(simulator.address, timeout=2.0) as open_bridge:
        # A connect returns before the simulator has taken the connection,
        # and what it is told to send before then goes to nobody: one answer
        # says it has.
        assert open_bridge.firmware
        yield open_bridge


def wait_for(condition, timeout: float = 5.0) -> bool:
    until = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > until:
            return False
        time.sleep(0.01)
    return True


def python_tables():
    """scripts/python_tables.py, which writes the package's _tables module
    from the C and C++ tables."""
    import importlib.util

    spec = importlib.util.spec_from_file_location("python_tables", REPO / "scripts" / "python_tables.py")
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def run_example(code: str, arguments: List[str]) -> "subprocess.CompletedProcess[str]":
    """An example of the docs, run as a user runs it: a fresh interpreter at
    the top of the project, against a simulator of its own started with
    `arguments`, whose address is in VELK_BRIDGE and the example data
    sheets' folder in VELK_EDS_DIR."""
    simulator = Simulator(_free_loopback(), arguments)
    try:
        return subprocess.run(
            [sys.executable, "-c", code],
            capture_output=True,
            text=True,
            cwd=REPO,
            env={
                **os.environ,
                "VELK_BRIDGE": simulator.address,
                "VELK_EDS_DIR": str(EDS_DIR),
                "VELKCANOPEN_LIBRARY": str(LIBRARY),
                "PYTHONPATH": os.pathsep.join([str(REPO / "python"), str(ENTRY_POINTS)]),
            },
            timeout=60,
        )
    finally:
        simulator.stop()
