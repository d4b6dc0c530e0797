# SPDX-License-Identifier: MIT
"""The package installs with pip from the source tree without internet."""

import os
import shutil
import subprocess
import sys
import venv

from conftest import LIBRARY, REPO


def _pip_install(env_dir, source):
    # The system's setuptools and wheel build it (Debian: python3-setuptools,
    # python3-wheel).
    venv.EnvBuilder(with_pip=True, system_site_packages=True).create(env_dir)
    python = env_dir / "bin" / "python"
    # No index and no build isolation: pip uses the environment's own
    # setuptools and asks no server for anything.
    subprocess.run(
        [str(python), "-m", "pip", "install", "--quiet", "--no-index", "--no-build-isolation", str(source)],
        check=True,
        timeout=300,
    )
    return python


def test_pip_installs_the_package_offline_into_a_fresh_environment(tmp_path):
    python = _pip_install(tmp_path / "env", REPO / "python")
    # The import itself costs none of what only some uses need: the version
    # from the distribution's metadata, the system's library search.
    check = (
        "import sys, velkcanopen, pathlib; "
        "dear = sorted({'ctypes.util', 'importlib.metadata'} & set(sys.modules)); "
        "print(velkcanopen.__version__, velkcanopen.library_version(), "
        "(pathlib.Path(velkcanopen.__file__).parent / 'py.typed').exists(), dear)"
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
    assert done.stdout.split() == [version, f"({major},", f"{minor},", f"{patch})", "True", "[]"]
    # python-can (the system's) finds the interface the installed package declares.
    found = subprocess.run(
        [str(python), "-c", "from can.interfaces import BACKENDS; print(BACKENDS.get('velk'))"],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        env={**os.environ, "PYTHONPATH": ""},
        timeout=60,
    )
    if "No module named 'can'" not in found.stderr:
        assert found.returncode == 0, found.stderr
        assert found.stdout.strip() == "('velkcanopen.pycan', 'VelkBus')"
    # pytest finds the plugin the installed package declares.
    plugins = subprocess.run(
        [
            str(python),
            "-c",
            "from importlib.metadata import entry_points; "
            "print([e.value for e in entry_points(group='pytest11') if e.name == 'velkcanopen'])",
        ],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        env={**os.environ, "PYTHONPATH": ""},
        timeout=60,
    )
    assert plugins.stdout.strip() == "['velkcanopen.pytest_plugin']", plugins.stderr


def test_installed_from_the_tree_with_the_library_built_it_finds_the_library(tmp_path):
    # A project tree of its own, as the README has it: the library built by
    # the release preset, then `pip install ./python`.
    tree = tmp_path / "tree"
    shutil.copytree(
        REPO / "python", tree / "python", ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__", "tests")
    )
    shutil.copy(REPO / "VERSION", tree / "VERSION")
    (tree / "build" / "release" / "src").mkdir(parents=True)
    shutil.copy(LIBRARY, tree / "build" / "release" / "src" / "libvelkcanopen.so.0")
    environment = {k: v for k, v in os.environ.items() if k != "VELKCANOPEN_LIBRARY"}

    def found(python, pythonpath):
        done = subprocess.run(
            [str(python), "-c", "from velkcanopen import _library; print(_library.library().path)"],
            capture_output=True,
            text=True,
            cwd=tmp_path,
            env={**environment, "PYTHONPATH": pythonpath},
            timeout=60,
        )
        assert done.returncode == 0, done.stderr
        return done.stdout.strip()

    # Run from the tree, without installing.
    assert found(sys.executable, str(tree / "python")) == str(tree / "build" / "release" / "src" / "libvelkcanopen.so.0")
    python = _pip_install(tmp_path / "env", tree / "python")
    shutil.rmtree(tree)  # what was installed must not need the tree
    library = found(python, "")
    assert library == str(next((tmp_path / "env").glob("lib/python3*/site-packages/velkcanopen/libvelkcanopen.so.0")))

