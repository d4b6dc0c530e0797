#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes python/velkcanopen/_tables.py from the C and C++ tables it mirrors:
the result codes of include/velkcanopen.h, the SDO abort codes of
canopen/include/canopen/abort_code.h and the emergency classes of
canopen/emergency_code.cpp.

    python3 scripts/python_tables.py          writes the module
    python3 scripts/python_tables.py --check  exits 1 when it is out of date

The module is committed so that the package imports from its source folder
and installs with pip from a copy of python/ alone; the package's tests run
the check.
"""

from __future__ import annotations

import argparse
import re
import sys
from pathlib import Path
from typing import List, Tuple

REPO = Path(__file__).resolve().parent.parent
OUTPUT = Path("python") / "velkcanopen" / "_tables.py"
RESULT_SOURCE = Path("include") / "velkcanopen.h"
ABORT_SOURCE = Path("canopen") / "include" / "canopen" / "abort_code.h"
EMERGENCY_SOURCE = Path("canopen") / "emergency_code.cpp"

# The sources are ours and small; a bound keeps a wrong path (a device, a
# huge file) from being read whole.
MAX_SOURCE_BYTES = 1 << 20

ResultRow = Tuple[str, int, str]
AbortRow = Tuple[str, int, str]
EmergencyRow = Tuple[int, int, str]


class TableError(ValueError):
    """A source table could not be read row by row."""


_STRING = r'"(?:[^"\\\n]|\\.)*"'
_STRINGS = rf"{_STRING}(?:\s*{_STRING})*"
_ESCAPES = {"\\": "\\", '"': '"', "'": "'", "n": "\n", "t": "\t"}


def _c_string(literals: str, where: str) -> str:
    """The text of adjacent C string literals; only the escapes the tables use."""
    text = []
    for literal in re.findall(_STRING, literals):
        body = literal[1:-1]
        i = 0
        while i < len(body):
            if body[i] == "\\":
                escaped = body[i + 1]
                if escaped not in _ESCAPES:
                    raise TableError(f"{where}: the escape \\{escaped} is not one this reader knows")
                text.append(_ESCAPES[escaped])
                i += 2
            else:
                text.append(body[i])
                i += 1
    return "".join(text)


def _read(path: Path) -> str:
    try:
        with path.open("rb") as source:
            data = source.read(MAX_SOURCE_BYTES + 1)
    except OSError as error:
        raise TableError(f"{path}: cannot be read: {error.strerror}") from None
    if len(data) > MAX_SOURCE_BYTES:
        raise TableError(f"{path}: larger than {MAX_SOURCE_BYTES} bytes, which no table source is")
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError as error:
        raise TableError(f"{path}: not UTF-8 at byte {error.start}") from None


def _macro_body(source: str, macro: str, where: str) -> str:
    """The body of `#define macro(XX)`, its continuation lines joined."""
    start = re.search(rf"^#define {macro}\(XX\)[ \t]*\\\n", source, re.M)
    if start is None:
        raise TableError(f"{where}: no '#define {macro}(XX)' continued on the next line")
    lines = []
    for line in source[start.end() :].split("\n"):
        continued = line.rstrip().endswith("\\")
        lines.append(line.rstrip().removesuffix("\\"))
        if not continued:
            break
    return "\n".join(lines)


def _rows(body: str, row: str, where: str, what: str) -> List[Tuple[str, ...]]:
    """Every match of `row` in `body`; anything else in it but blanks and
    commas is an error, so that a row the pattern misses is never skipped."""
    pattern = re.compile(row)
    rows: List[Tuple[str, ...]] = []
    position = 0
    for match in pattern.finditer(body):
        _expect_blank(body[position : match.start()], where, what)
        rows.append(match.groups())
        position = match.end()
    _expect_blank(body[position:], where, what)
    if not rows:
        raise TableError(f"{where}: {what} has no rows")
    return rows


def _expect_blank(between: str, where: str, what: str) -> None:
    rest = re.sub(r"//[^\n]*", "", between).strip().strip(",").strip()
    if rest:
        raise TableError(f"{where}: a row of {what} that is not of its form: {rest.splitlines()[0][:80]!r}")


def read_results(source: str, where: str = str(RESULT_SOURCE)) -> List[ResultRow]:
    body = _macro_body(source, "VELK_RESULT_CODES", where)
    rows = _rows(body, rf"XX\(\s*(\w+)\s*,\s*(-?\d+)\s*,\s*({_STRINGS})\s*\)", where, "VELK_RESULT_CODES")
    return [(name, int(value), _c_string(text, where)) for name, value, text in rows]


def read_abort_codes(source: str, where: str = str(ABORT_SOURCE)) -> List[AbortRow]:
    body = _macro_body(source, "VELK_SDO_ABORT_CODES", where)
    rows = _rows(body, rf"XX\(\s*(\w+)\s*,\s*(0x[0-9A-Fa-f]{{1,8}})\s*,\s*({_STRINGS})\s*\)", where, "VELK_SDO_ABORT_CODES")
    return [(name, int(code, 16), _c_string(text, where)) for name, code, text in rows]


def read_emergency_classes(source: str, where: str = str(EMERGENCY_SOURCE)) -> List[EmergencyRow]:
    table = re.search(r"\bemergencyClasses\[\]\s*=\s*\{(.*?)\n\};", source, re.S)
    if table is None:
        raise TableError(f"{where}: no 'emergencyClasses[] = {{ ... }};' table")
    hexadecimal = r"(0x[0-9A-Fa-f]{1,4})"
    rows = _rows(
        table.group(1), rf"\{{\s*{hexadecimal}\s*,\s*{hexadecimal}\s*,\s*({_STRINGS})\s*\}}", where, "emergencyClasses"
    )
    return [(int(code, 16), int(mask, 16), _c_string(text, where)) for code, mask, text in rows]


def _check_unique(keys: List[int], where: str, what: str) -> None:
    seen = set()
    for key in keys:
        if key in seen:
            raise TableError(f"{where}: {what} 0x{key:X} is given twice")
        seen.add(key)


def render(results: List[ResultRow], aborts: List[AbortRow], emergencies: List[EmergencyRow]) -> str:
    lines = [
        "# SPDX-License-Identifier: MIT",
        f'"""Written by scripts/python_tables.py from {RESULT_SOURCE},',
        f"{ABORT_SOURCE} and {EMERGENCY_SOURCE}:",
        'run it again after changing them, not this file."""',
        "",
        "from typing import Tuple",
        "",
        "# (name, value, meaning) of every result of the library.",
        "RESULT_CODES: Tuple[Tuple[str, int, str], ...] = (",
        *(f"    ({name!r}, {value}, {text!r})," for name, value, text in results),
        ")",
        "",
        "# (name, code, meaning) of every SDO abort code.",
        "ABORT_CODES: Tuple[Tuple[str, int, str], ...] = (",
        *(f"    ({name!r}, 0x{code:08X}, {text!r})," for name, code, text in aborts),
        ")",
        "",
        "# (code, mask, meaning) of the emergency classes, narrowest first.",
        "EMERGENCY_CLASSES: Tuple[Tuple[int, int, str], ...] = (",
        *(f"    (0x{code:04X}, 0x{mask:04X}, {text!r})," for code, mask, text in emergencies),
        ")",
        "",
    ]
    return "\n".join(lines)


def generate(repo: Path = REPO) -> str:
    """The text of the module, read from the sources under `repo`."""
    results = read_results(_read(repo / RESULT_SOURCE))
    aborts = read_abort_codes(_read(repo / ABORT_SOURCE))
    emergencies = read_emergency_classes(_read(repo / EMERGENCY_SOURCE))
    _check_unique([value for _, value, _ in results], str(RESULT_SOURCE), "the result")
    _check_unique([code for _, code, _ in aborts], str(ABORT_SOURCE), "the abort code")
    return render(results, aborts, emergencies)


def main(argv: List[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="exit 1 if the module is not what the sources make")
    parser.add_argument("--repo", type=Path, default=REPO, help="the source tree (default: this script's)")
    options = parser.parse_args(argv)
    try:
        text = generate(options.repo)
    except TableError as error:
        print(f"python_tables: {error}", file=sys.stderr)
        return 2
    output = options.repo / OUTPUT
    if options.check:
        current = output.read_text(encoding="utf-8") if output.is_file() else ""
        if current != text:
            print(f"python_tables: {output} is out of date: run scripts/python_tables.py", file=sys.stderr)
            return 1
        return 0
    output.write_text(text, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
