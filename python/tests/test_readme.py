# SPDX-License-Identifier: MIT
"""The README's Python example runs as written against velkbridge."""

import os
import re
import subprocess
import sys

from conftest import BUILD, REPO, run_example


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


def test_the_tests_take_the_build_folder_relative_as_the_docs_write_it(tmp_path):
    # From another folder, with the build named from the top of the project
    # (through a link of the test's own, so that it is not build/dev): the
    # example's interpreter and velkcan run from other folders still find it.
    link = tmp_path / "build"
    link.symlink_to(BUILD, target_is_directory=True)
    done = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-k", "readme_example or objects.eds",
         str(REPO / "python" / "tests" / "test_readme.py"), str(REPO / "python" / "tests" / "test_eds.py")],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        env={
            **{k: v for k, v in os.environ.items() if k not in ("VELKCANOPEN_LIBRARY", "VELKCAN")},
            "VELK_BUILD_DIR": os.path.relpath(link, REPO),
        },
        timeout=300,
    )
    assert done.returncode == 0, done.stdout + done.stderr
    assert " passed" in done.stdout and "skipped" not in done.stdout, done.stdout

