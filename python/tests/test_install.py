# SPDX-License-Identifier: MIT
"""The package installs with pip from the source tree without internet."""

import os
import subprocess
import venv

from conftest import LIBRARY, REPO


def test_pip_installs_the_package_offline_into_a_fresh_environment(tmp_path):
    env_dir = tmp_path / "env"
    # The system's setuptools and wheel build it (Debian: python3-setuptools,
    # python3-wheel).
    venv.EnvBuilder(with_pip=True, system_site_packages=True).create(env_dir)
    python = env_dir / "bin" / "python"
    # No index and no build isolation: pip uses the environment's own
    # setuptools and asks no server for anything.
    subprocess.run(
        [str(python), "-m", "pip", "install", "--quiet", "--no-index", "--no-build-isolation", str(REPO / "python")],
        check=True,
        timeout=300,
    )
    check = (
        "import velkcanopen, pathlib; "
        "print(velkcanopen.__version__, velkcanopen.library_version(), "
        "(pathlib.Path(velkcanopen.__file__).parent / 'py.typed').exists())"
    )
    done = subprocess.run(
        [str(python), "-c", check],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        env={**os.environ, "VELKCANOPEN_LIBRARY": str(LIBRARY), "PYTHONPATH": ""},
        timeout=60,
    )
    assert done.returncode == 0, done.stderr
    version = (REPO / "VERSION").read_text().strip()
    major, minor, patch = version.split(".")
    assert done.stdout.split() == [version, f"({major},", f"{minor},", f"{patch})", "True"]
