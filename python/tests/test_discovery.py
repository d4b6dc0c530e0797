# SPDX-License-Identifier: MIT
"""Discovery and address assignment, which broadcast: only inside network
namespaces of the test's own (as root; skipped otherwise)."""

import os
import shutil
import subprocess
import sys

import pytest

from conftest import LIBRARY, REPO, VELKBRIDGE

MAC = "02:56:4B:00:00:42"


def _run(*command):
    subprocess.run(command, check=True, capture_output=True, timeout=30)


@pytest.fixture
def namespaces():
    if os.geteuid() != 0:
        pytest.skip("needs root to create network namespaces (CI runs it as root)")
    if shutil.which("ip") is None:
        pytest.skip("needs the ip command (iproute2)")
    tag = f"{os.getpid() % 100000}p"
    host, bridges = f"velkh{tag}", f"velkb{tag}"
    steps = [
        f"ip netns add {host}",
        f"ip netns add {bridges}",
        f"ip link add vh{tag} type veth peer name vb{tag}",
        f"ip link set vh{tag} netns {host}",
        f"ip link set vb{tag} netns {bridges}",
        f"ip -n {host} addr add 10.78.0.1/24 dev vh{tag}",
        f"ip -n {bridges} addr add 10.78.0.2/24 dev vb{tag}",
        f"ip -n {host} link set lo up",
        f"ip -n {bridges} link set lo up",
        f"ip -n {host} link set vh{tag} up",
        f"ip -n {bridges} link set vb{tag} up",
        # 255.255.255.255 leaves by the default route: the veth, nothing else.
        f"ip -n {host} route add default dev vh{tag}",
        f"ip -n {bridges} route add default dev vb{tag}",
    ]
    try:
        for step in steps:
            _run(*step.split())
        yield host, bridges
    finally:
        subprocess.run(["ip", "netns", "del", host], capture_output=True)
        subprocess.run(["ip", "netns", "del", bridges], capture_output=True)


def test_discover_finds_the_bridge_and_only_its_mac_answers_an_assignment(namespaces):
    host, bridges = namespaces
    bridge = subprocess.Popen(
        ["ip", "netns", "exec", bridges, str(VELKBRIDGE), "--address", "10.78.0.2", "--discovery", "--mac", MAC],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        assert "listening" in bridge.stdout.readline()
        script = (
            "import velkcanopen as v\n"
            "print(v.discover(0.5))\n"
            f"v.set_ip_address({MAC!r}, '10.78.0.9')\n"
            "try:\n"
            "    v.set_ip_address('02:56:4B:00:00:77', '10.78.0.10')\n"
            "except v.NoResponseError as error:\n"
            "    print(error.code)\n"
        )
        done = subprocess.run(
            ["ip", "netns", "exec", host, sys.executable, "-c", script],
            capture_output=True,
            text=True,
            timeout=60,
            env={**os.environ, "VELKCANOPEN_LIBRARY": str(LIBRARY), "PYTHONPATH": str(REPO / "python")},
        )
    finally:
        bridge.terminate()
        bridge.wait(10)
    assert done.returncode == 0, done.stderr
    # The simulator answers the assignment; a MAC nobody has gets no answer.
    assert done.stdout.splitlines() == [f"[FoundBridge(address='10.78.0.2', mac='{MAC}')]", "-3"]
