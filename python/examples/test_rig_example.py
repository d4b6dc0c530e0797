# SPDX-License-Identifier: MIT
"""A rig test as a user writes one with velkcanopen's pytest plugin. It runs
against the simulator velkbridge by default:

    pytest python/examples --velk-simulator build/dev/sim/velkbridge

and, unchanged, against the bridge on the rig (the test that raises an
emergency from the simulator's console is skipped there):

    pytest python/examples --velk-bridge 192.168.1.20
"""

from pathlib import Path

import pytest

# The node's data sheet, which names what its PDOs map.
EDS = Path(__file__).resolve().parents[2] / "data" / "eds" / "velk_io.eds"
NODE = 3

pytestmark = pytest.mark.velkbridge(nodes=[NODE])


@pytest.fixture
def io_node(bridge):
    node = bridge.node(NODE, eds=EDS)
    node.nmt.wait_for_state("OPERATIONAL", timeout=5, trigger=node.nmt.start)
    yield node
    node.nmt.pre_operational()


def test_the_started_node_sends_its_inputs_and_its_heartbeat(bridge, io_node):
    io_node.tpdo.read()
    ramp = bridge.expect_pdo("Read analogue input 16-bit.Ramp", lambda value: 0 <= value <= 1000, timeout=5)
    assert isinstance(ramp, int)
    assert io_node.wait_for_heartbeat(timeout=5) == "OPERATIONAL"


def test_an_emergency_on_the_bus_reaches_the_host(bridge, velkbridge, io_node):
    emergency = bridge.expect_emergency(
        io_node, 0x8130, timeout=5, trigger=lambda: velkbridge.command(f"emcy {NODE} 0x8130 0x11")
    )
    assert emergency.register == 0x11


def test_the_running_node_raises_no_emergency(bridge, io_node):
    bridge.no_emergency(during=1.0, node=io_node)
