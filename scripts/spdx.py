#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Every source file of the project names its licence in its first lines.

Without arguments, lists the committed source files that do not and exits 1
if there is one; with --add, writes the line into them."""
import pathlib
import subprocess
import sys

TAG = "SPDX-License-Identifier: MIT"
ROOT = pathlib.Path(__file__).resolve().parent.parent
# Inputs and outputs of the programs, not sources: the fuzz corpora and the
# data sheets and recordings the tests read.
SKIPPED = ("fuzz/corpus/", "data/", "tests/data/", "python/tests/data/")


def comment(path: str) -> str | None:
    name = path.rsplit("/", 1)[-1]
    if name == "CMakeLists.txt" or name.endswith((".cmake", ".py", ".sh")) or path == ".ci/run":
        return f"# {TAG}"
    if name.endswith((".c", ".h", ".cpp", ".cpp.in", ".js", ".mjs")):
        return f"// {TAG}"
    if name.endswith(".css"):
        return f"/* {TAG} */"
    if name.endswith(".html"):
        return f"<!-- {TAG} -->"
    return None


def sources() -> list[str]:
    listed = subprocess.run(["git", "ls-files"], cwd=ROOT, capture_output=True, text=True, check=True).stdout
    return [p for p in listed.splitlines() if not p.startswith(SKIPPED) and comment(p) is not None]


def main() -> int:
    add = sys.argv[1:] == ["--add"]
    missing = []
    for path in sources():
        file = ROOT / path
        lines = file.read_text(encoding="utf-8").split("\n")
        if any(TAG in line for line in lines[:3]):
            continue
        missing.append(path)
        if add:
            # After a shebang or a doctype, which must stay first.
            at = 1 if lines and (lines[0].startswith("#!") or lines[0].lower().startswith("<!doctype")) else 0
            lines.insert(at, comment(path) or "")
            file.write_text("\n".join(lines), encoding="utf-8")
    if missing and not add:
        print("without an SPDX licence line:", *missing, sep="\n  ")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
