# SPDX-License-Identifier: MIT
"""The README's Python example runs as written against velkbridge."""

import re

from conftest import REPO, run_example


def test_the_readme_example_runs_against_the_simulator():
    readme = (REPO / "README.md").read_text()
    examples = re.findall(r"```python\n(.*?)```", readme, re.S)
    assert len(examples) == 1
    # As the README starts it, on an address of the test's own.
    done = run_example(examples[0], ["--pdo", "0x181:8:100"])
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[:5] == [
        "firmware (1, 0)",
        "nodes [1, 2, 3]",
        "VelkSim I/O OPERATIONAL",
        "0x2001 is 0xbeef",
        "refused: Attempt to write a read only object",
    ], done.stdout
    assert len(lines) == 8 and all(line.startswith("PDO 0x181 ") for line in lines[5:]), done.stdout
