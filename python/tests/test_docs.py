# SPDX-License-Identifier: MIT
"""Every ```python block of docs/python.md and docs/can-interface.md runs as
written against velkbridge.

Each block runs alone, in a fresh interpreter from the top of the project,
against a simulator of its own: nodes 1, 2, 3 (velk_io.eds, built in) and 5
(velk_sensor.eds), a producer of 0x181 sending every 100 ms and one of 0x182
sending on request. The block finds the bridge's address in VELK_BRIDGE and
the example data sheets in VELK_EDS_DIR. A block opened with ```python no-run
is shown, not run (it needs hardware, say)."""

from __future__ import annotations

import re
from typing import List, NamedTuple

import pytest

from conftest import EDS_DIR, REPO, run_example

DOCS = [REPO / "docs" / "python.md", REPO / "docs" / "can-interface.md"]

SIMULATOR_ARGUMENTS = [
    "--nodes",
    "1,2,3,5",
    "--eds",
    f"5:{EDS_DIR / 'velk_sensor.eds'}",
    "--pdo",
    "0x181:8:100",
    "--pdo",
    "0x182:2:0:AABB",
]


class Block(NamedTuple):
    line: int  # of the opening fence, counted from 1
    options: List[str]
    code: str


def python_blocks(text: str) -> List[Block]:
    """The ```python blocks of a Markdown text, with the words after `python`."""
    blocks: List[Block] = []
    fence = re.compile(r"^```python(?:[ \t]+(?P<options>[^\n`]*))?\n(?P<code>.*?)^```[ \t]*$", re.S | re.M)
    for match in fence.finditer(text):
        line = text.count("\n", 0, match.start()) + 1
        blocks.append(Block(line, (match.group("options") or "").split(), match.group("code")))
    return blocks


def test_blocks_are_found_with_their_options():
    text = "intro\n```python\nprint(1)\n```\n\n```sh\nls\n```\n```python no-run\nx = 1\n```\n```pythonic\n```\n"
    assert python_blocks(text) == [Block(2, [], "print(1)\n"), Block(9, ["no-run"], "x = 1\n")]


def _cases() -> List[object]:
    cases: List[object] = []
    for page in DOCS:
        for block in python_blocks(page.read_text()):
            marks = [pytest.mark.skip(reason="marked no-run")] if "no-run" in block.options else []
            cases.append(pytest.param(page.name, block, id=f"{page.name}:{block.line}", marks=marks))
    return cases


@pytest.mark.parametrize("page, block", _cases())
def test_the_docs_python_example_runs_against_the_simulator(page: str, block: Block):
    unknown = [option for option in block.options if option != "no-run"]
    assert not unknown, f"docs/{page}:{block.line}: unknown block options {unknown}"
    done = run_example(block.code, SIMULATOR_ARGUMENTS)
    assert done.returncode == 0, f"docs/{page}:{block.line} failed:\n{done.stdout}\n{done.stderr}"
