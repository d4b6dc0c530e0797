# SPDX-License-Identifier: MIT
"""The package's tables of results, abort codes and emergency classes are
written from the C and C++ tables by scripts/python_tables.py."""

import subprocess
import sys

import pytest

from conftest import REPO, python_tables

tables = python_tables()


def test_the_committed_module_is_what_the_sources_make():
    committed = (REPO / "python" / "velkcanopen" / "_tables.py").read_text(encoding="utf-8")
    assert tables.generate(REPO) == committed, "run: python3 scripts/python_tables.py"


def _copy_sources(tree, *sources):
    for source in sources:
        (tree / source).parent.mkdir(parents=True, exist_ok=True)
        (tree / source).write_bytes((REPO / source).read_bytes())


def test_the_check_mode_reports_a_stale_module_in_words(tmp_path):
    _copy_sources(tmp_path, tables.RESULT_SOURCE, tables.ABORT_SOURCE, tables.EMERGENCY_SOURCE)
    (tmp_path / tables.OUTPUT).parent.mkdir(parents=True)
    (tmp_path / tables.OUTPUT).write_text("stale\n")
    script = [sys.executable, str(REPO / "scripts" / "python_tables.py"), "--repo", str(tmp_path)]
    stale = subprocess.run([*script, "--check"], capture_output=True, text=True, timeout=60)
    assert stale.returncode == 1 and "out of date" in stale.stderr
    assert subprocess.run(script, timeout=60).returncode == 0
    assert subprocess.run([*script, "--check"], timeout=60).returncode == 0
    assert (tmp_path / tables.OUTPUT).read_text() == tables.generate(REPO)


def test_rows_continued_over_lines_and_escapes_are_read():
    header = (
        "#define VELK_RESULT_CODES(XX) \\\n"
        '    XX(VELK_OK, 1, "done") \\\n'
        "    XX(VELK_QUOTED, -7, \\\n"
        '       "\\"api_mutex\\" " "held") \\\n'
        '    XX(VELK_LAST, -100, "a back\\\\slash")\n'
        "enum { VELK_RESULT_CODES(ROW) };\n"
    )
    assert tables.read_results(header) == [
        ("VELK_OK", 1, "done"),
        ("VELK_QUOTED", -7, '"api_mutex" held'),
        ("VELK_LAST", -100, "a back\\slash"),
    ]
    emergencies = 'x emergencyClasses[] = {\n    {0x0000, 0xFFFF, "None"},  // first\n    {0x1000, 0xF000, "Generic"},\n};\n'
    assert tables.read_emergency_classes(emergencies) == [(0x0000, 0xFFFF, "None"), (0x1000, 0xF000, "Generic")]


def _aborts(*rows):
    return "#define VELK_SDO_ABORT_CODES(XX) \\\n" + " \\\n".join(rows) + "\n"


@pytest.mark.parametrize(
    "source, words",
    [
        ("#define OTHER(XX) \\\n", "no '#define VELK_SDO_ABORT_CODES(XX)'"),
        (_aborts('XX(a, 0x05030000, "A")', 'XX(b, 0xZZ, "B")'), "not of its form: 'XX(b, 0xZZ"),
        (_aborts('XX(a, 0x05030000, "A")', 'XX(b, 0x05040000, "B" LONGER)'), "not of its form"),
        (_aborts('XX(a, 0x123456789, "A")'), "not of its form"),
        (_aborts('XX(a, 0x05030000, "A\\x41")'), "the escape \\x is not one this reader knows"),
        ("#define VELK_SDO_ABORT_CODES(XX) \\\n\n", "has no rows"),
    ],
)
def test_a_row_the_reader_cannot_read_stops_it_rather_than_being_skipped(source, words):
    with pytest.raises(tables.TableError) as raised:
        tables.read_abort_codes(source, "abort_code.h")
    assert str(raised.value).startswith("abort_code.h: ") and words in str(raised.value)


def test_a_code_given_twice_or_a_huge_source_is_refused(tmp_path):
    _copy_sources(tmp_path, tables.RESULT_SOURCE, tables.EMERGENCY_SOURCE)
    aborts = tmp_path / tables.ABORT_SOURCE
    aborts.parent.mkdir(parents=True, exist_ok=True)
    aborts.write_text(_aborts('XX(a, 0x05030000, "A")', 'XX(b, 0x05030000, "B")'))
    with pytest.raises(tables.TableError, match="abort code 0x5030000 is given twice"):
        tables.generate(tmp_path)
    aborts.write_bytes(b"/" * (tables.MAX_SOURCE_BYTES + 1))
    with pytest.raises(tables.TableError, match="larger than 1048576 bytes"):
        tables.generate(tmp_path)
    aborts.write_bytes(b"\xff\xfe")
    with pytest.raises(tables.TableError, match="not UTF-8 at byte 0"):
        tables.generate(tmp_path)
