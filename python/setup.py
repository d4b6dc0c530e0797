# SPDX-License-Identifier: MIT
"""The package's version comes from the project's VERSION file, one folder up,
which every other artefact of the project takes its version from too."""

from pathlib import Path

from setuptools import setup

setup(version=(Path(__file__).resolve().parent.parent / "VERSION").read_text().strip())
