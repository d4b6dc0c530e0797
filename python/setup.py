# SPDX-License-Identifier: MIT
"""The package's version comes from the project's VERSION file, one folder up,
which every other artefact of the project takes its version from too.

Built from the project's tree with the library built by the release preset
(build/release/src), the package takes a copy of that library with it, so
that `pip install ./python` gives a package that finds its library. A
library already put beside the package (as the release's wheel is made) is
the one that goes."""

from pathlib import Path

from setuptools import setup
from setuptools.command.build_py import build_py

HERE = Path(__file__).resolve().parent
LIBRARY_FILE = "libvelkcanopen.so.0"


class BuildWithTheLibrary(build_py):
    def run(self) -> None:
        super().run()
        built = HERE.parent / "build" / "release" / "src" / LIBRARY_FILE
        if built.is_file() and not (HERE / "velkcanopen" / LIBRARY_FILE).exists():
            # copy_file copies what a symbolic link points to.
            self.copy_file(str(built), str(Path(self.build_lib) / "velkcanopen" / LIBRARY_FILE))


setup(
    version=(HERE.parent / "VERSION").read_text().strip(),
    cmdclass={"build_py": BuildWithTheLibrary},
)
