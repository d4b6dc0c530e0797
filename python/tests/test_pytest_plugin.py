# SPDX-License-Identifier: MIT
"""The pytest plugin, found through its entry point as an installed package
declares it, runs rig tests in a pytest of their own: the example rig test
against a simulator and, by one option, against a bridge it did not start."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ElementTree
from pathlib import Path
from typing import Dict, List

import pytest

from conftest import EDS_DIR, ENTRY_POINTS, LIBRARY, REPO, VELKBRIDGE, _require

EXAMPLE = REPO / "python" / "examples" / "test_rig_example.py"


def _pytest(arguments: List[str], cwd: Path, **env: str) -> "subprocess.CompletedProcess[str]":
    _require(VELKBRIDGE)
    _require(LIBRARY)
    clean = {k: v for k, v in os.environ.items() if not k.startswith(("VELK_", "PYTEST_"))}
    return subprocess.run(
        [sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-q", "-rs", *arguments],
        capture_output=True,
        text=True,
        cwd=cwd,
        env={
            **clean,
            "VELKCANOPEN_LIBRARY": str(LIBRARY),
            "PYTHONPATH": os.pathsep.join([str(REPO / "python"), str(ENTRY_POINTS)]),
            **env,
        },
        timeout=300,
    )


def test_the_example_rig_test_runs_against_a_simulator_of_its_own(tmp_path):
    done = _pytest([str(EXAMPLE), "--velk-simulator", str(VELKBRIDGE)], tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "3 passed" in done.stdout


def test_the_example_runs_unchanged_against_a_bridge_named_by_one_option(tmp_path, simulator):
    # The simulator stands for the rig's bridge: the plugin starts none, and
    # the test that needs a console is skipped, saying why.
    done = _pytest([str(EXAMPLE), "--velk-bridge", simulator.address], tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "2 passed, 1 skipped" in done.stdout
    assert f"the simulator's console ('emcy 3 0x8130 0x11') is not there on the real bridge at {simulator.address}" in (
        done.stdout
    )


MARKED = '''
import pytest

@pytest.mark.velkbridge(nodes=[7, 9], eds={7: "sheets/sensor.eds"}, pdo=["0x190:2:0:0102"])
def test_marked(bridge, velkbridge):
    assert velkbridge.is_simulator
    present = [n for n, p in bridge.nodes().items() if p.value == "present"]
    assert present == [7, 9]
    assert bridge.node(7).sdo.upload(0x1008, 0) == b"VelkSim Sensor"
    pdo = bridge.expect_pdo(0x190, None, 10, trigger=lambda: velkbridge.command("burst 0x190 1"))
    assert pdo.data == b"\\x01\\x02"

def test_unmarked(bridge):
    present = [n for n, p in bridge.nodes().items() if p.value == "present"]
    assert present == [1, 2, 3]

@pytest.mark.velkbridge(nodes=[0])
def test_node_0(velkbridge): pass

@pytest.mark.velkbridge(node=[1])
def test_unknown_keyword(velkbridge): pass

@pytest.mark.velkbridge(nodes="1,2")
def test_nodes_as_text(velkbridge): pass

@pytest.mark.velkbridge([1])
def test_positional(velkbridge): pass

@pytest.mark.velkbridge(eds={1: "missing.eds"})
def test_missing_sheet(velkbridge): pass

@pytest.mark.velkbridge(eds=[1])
def test_eds_as_list(velkbridge): pass
'''

# What each test of MARKED ends with: None for a pass, else words of its failure.
MARKED_OUTCOMES: Dict[str, object] = {
    "test_marked": None,
    "test_unmarked": None,
    "test_node_0": "velkbridge marker: node 0: node ids are 1..127",
    "test_unknown_keyword": "the velkbridge marker has no node: velkbridge(nodes=",
    "test_nodes_as_text": "velkbridge marker: nodes '1,2': a list of at most 512",
    "test_positional": "the velkbridge marker takes keywords only",
    "test_missing_sheet": "did not start:",
    "test_eds_as_list": "velkbridge marker: eds [1]: a dict of node id to data sheet file",
}


def test_the_marker_sets_nodes_sheets_and_producers_and_refuses_mistakes_in_words(tmp_path):
    (tmp_path / "sheets").mkdir()
    shutil.copy(EDS_DIR / "velk_sensor.eds", tmp_path / "sheets" / "sensor.eds")
    (tmp_path / "test_marked.py").write_text(MARKED)
    report = tmp_path / "report.xml"
    # From another folder: sheets are found beside the test, not where pytest runs.
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    arguments = [str(tmp_path / "test_marked.py"), f"--junitxml={report}"]
    done = _pytest(arguments, elsewhere, VELK_SIMULATOR=str(VELKBRIDGE))
    outcomes: Dict[str, object] = {}
    for case in ElementTree.parse(report).iter("testcase"):
        failures = [f for f in case if f.tag in ("failure", "error")]
        words = (failures[0].get("message", "") + (failures[0].text or "")) if failures else None
        outcomes[case.get("name", "")] = words
    assert set(outcomes) == set(MARKED_OUTCOMES), done.stdout
    for name, words in MARKED_OUTCOMES.items():
        if words is None:
            assert outcomes[name] is None, f"{name}: {outcomes[name]}"
        else:
            assert isinstance(outcomes[name], str) and words in outcomes[name], f"{name}: {outcomes[name]}"
    assert "missing.eds" in str(outcomes["test_missing_sheet"])


@pytest.mark.parametrize(
    "arguments, words",
    [
        (["--velk-simulator", "/nonexistent/velkbridge"], "'/nonexistent/velkbridge' is no program: give"),
        ([], "velkbridge is not on PATH: give the simulator with --velk-simulator PATH (or VELK_SIMULATOR)"),
    ],
    ids=["missing", "not-on-path"],
)
def test_a_simulator_that_cannot_be_found_fails_the_test_in_words(tmp_path, arguments, words):
    (tmp_path / "test_one.py").write_text("def test_one(bridge):\n    pass\n")
    done = _pytest([str(tmp_path / "test_one.py"), *arguments], tmp_path, PATH=str(tmp_path))
    assert done.returncode == 1, done.stdout + done.stderr
    assert words in done.stdout


def test_the_docs_show_the_example_as_it_is():
    from test_docs import python_blocks

    shown = [b.code for b in python_blocks((REPO / "docs" / "python.md").read_text()) if "pytestmark" in b.code]
    assert len(shown) == 1 and shown[0] in EXAMPLE.read_text()
