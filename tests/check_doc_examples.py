# SPDX-License-Identifier: MIT
"""Runs the velkcan examples of the docs pages against the built velkcan.

An example is a line "$ velkcan --sim ..." in a code block, followed by the
line it prints. That line must come out as it stands, or, where the page
cuts it short with "…", begin as it does.
"""
import pathlib
import shlex
import subprocess
import sys

# A page with more examples than this is no page a person reads.
MOST_EXAMPLES = 200


def examples(page):
    lines = page.read_text(encoding="utf-8").splitlines()
    inside = False
    for number, line in enumerate(lines):
        if line.startswith("```"):
            inside = not inside
            continue
        if inside and line.startswith("$ velkcan --sim ") and number + 1 < len(lines):
            yield number + 1, line[2:], lines[number + 1]


def main():
    velkcan, source = sys.argv[1], pathlib.Path(sys.argv[2])
    failures, ran = [], 0
    for page in sorted((source / "docs").glob("*.md")):
        for number, command, shown in examples(page):
            ran += 1
            if ran > MOST_EXAMPLES:
                sys.exit(f"more than {MOST_EXAMPLES} examples: is a page generated?")
            words = shlex.split(command)
            run = subprocess.run([velkcan] + words[1:], cwd=source, capture_output=True, text=True, timeout=120)
            printed = run.stdout.rstrip("\n")
            where = f"{page.relative_to(source)}:{number}: {command}"
            if run.returncode != 0:
                failures.append(f"{where}\n  ended with {run.returncode}: {run.stderr.strip()}")
            elif "…" in shown:
                head = shown.split("…")[0].rstrip(", ")
                if not printed.startswith(head):
                    failures.append(f"{where}\n  the page: {shown}\n  velkcan:  {printed}")
            elif printed != shown:
                failures.append(f"{where}\n  the page: {shown}\n  velkcan:  {printed}")
    if ran == 0:
        sys.exit("no velkcan example found in docs/")
    for failure in failures:
        print(failure)
    print(f"{ran - len(failures)} of {ran} examples print what their page says")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
