# SPDX-License-Identifier: MIT
"""velkcanopen: drive a CANopen network through an Ethernet-to-CAN bridge.

    import velkcanopen

    with velkcanopen.Bridge("192.168.1.20") as bridge:
        node = bridge.node(5, eds="drive.eds")
        node.nmt.state = "OPERATIONAL"
        print(node.sdo["Manufacturer device name"].raw)
"""

from ._library import LibraryNotFoundError
from .bridge import Bridge, library_version
from .discovery import FoundBridge, discover, set_ip_address
from .events import BridgeEvent, Emergency, Event, EventStream, LinkEvent, NodeEvent, Silence
from .emcy import EmcyLog
from .nmt import NetworkNmt, Nmt
from .node import Node, Presence
from .pdo import Pdo, Subscription
from .pdo_map import PdoMap, PdoMaps, PdoVariable
from .sdo import Sdo, SdoObject, Variable
from .sync import SyncProducer
from .datatypes import DataType
from .eds import DataSheet, read_data_sheet
from .errors import (
    BufferTooSmallError,
    ClosedError,
    ConnectTimeoutError,
    EmergencyTimeoutError,
    FailedError,
    HeartbeatTimeoutError,
    MutexTimeoutError,
    NoDataSheetError,
    NoPdoError,
    NoResponseError,
    NotADataSheetError,
    NotConnectedError,
    PdoTimeoutError,
    SdoAbortedError,
    SendFailedError,
    SocketLayerError,
    StateTimeoutError,
    StepTimeoutError,
    UnexpectedEmergencyError,
    VelkCANopenError,
)
from .steps import NoEmergency
from .meanings import abort_meaning, emergency_meaning

from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from .network_description import DescriptionError, NetworkDescription, NodeDescription, read_network_description
    from .network_master import BringUpError, BringUpReport, Network, NetworkEventStream, NodeReport, Refusal, Write
    from .supervision import NodeHealth, SupervisionEvent

# Declared for type checkers, not set: the first use finds it (__getattr__).
__version__: str

# The network master's names, loaded when first asked for: most programs
# never use it, and its modules would add a fifth to the package's import.
_LATER = {
    "DescriptionError": "network_description",
    "NetworkDescription": "network_description",
    "NodeDescription": "network_description",
    "read_network_description": "network_description",
    "BringUpError": "network_master",
    "BringUpReport": "network_master",
    "Network": "network_master",
    "NetworkEventStream": "network_master",
    "NodeReport": "network_master",
    "Refusal": "network_master",
    "Write": "network_master",
    "NodeHealth": "supervision",
    "SupervisionEvent": "supervision",
}


def _version() -> str:
    # The project's VERSION file while the package runs from its source tree;
    # installed, the version its distribution was built with (from that file).
    from pathlib import Path

    here = Path(__file__).resolve().parent
    if (here.parent / "pyproject.toml").is_file() and (here.parent.parent / "VERSION").is_file():
        return (here.parent.parent / "VERSION").read_text().strip()
    from importlib.metadata import PackageNotFoundError, version

    try:
        return version("velkcanopen")
    except PackageNotFoundError:
        return "unknown"


def __getattr__(name: str) -> Any:
    # __version__ is found when asked for: importlib.metadata would cost more
    # than the rest of the import.
    if name == "__version__":
        global __version__
        __version__ = _version()
        return __version__
    if name in _LATER:
        from importlib import import_module

        value = getattr(import_module(f".{_LATER[name]}", __name__), name)
        globals()[name] = value
        return value
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


__all__ = [
    "Bridge",
    "BridgeEvent",
    "BringUpError",
    "BringUpReport",
    "BufferTooSmallError",
    "ClosedError",
    "ConnectTimeoutError",
    "DataSheet",
    "DataType",
    "DescriptionError",
    "EmcyLog",
    "Emergency",
    "EmergencyTimeoutError",
    "Event",
    "EventStream",
    "FailedError",
    "FoundBridge",
    "HeartbeatTimeoutError",
    "LibraryNotFoundError",
    "LinkEvent",
    "MutexTimeoutError",
    "Network",
    "NetworkDescription",
    "NetworkEventStream",
    "NetworkNmt",
    "Nmt",
    "NoDataSheetError",
    "NoEmergency",
    "NoPdoError",
    "NoResponseError",
    "Node",
    "NodeDescription",
    "NodeEvent",
    "NodeHealth",
    "NodeReport",
    "NotADataSheetError",
    "NotConnectedError",
    "Pdo",
    "PdoMap",
    "PdoMaps",
    "PdoTimeoutError",
    "PdoVariable",
    "Presence",
    "Refusal",
    "Sdo",
    "SdoAbortedError",
    "SdoObject",
    "SendFailedError",
    "Silence",
    "SocketLayerError",
    "StateTimeoutError",
    "StepTimeoutError",
    "Subscription",
    "SupervisionEvent",
    "SyncProducer",
    "UnexpectedEmergencyError",
    "Variable",
    "VelkCANopenError",
    "Write",
    "abort_meaning",
    "discover",
    "emergency_meaning",
    "library_version",
    "read_data_sheet",
    "read_network_description",
    "set_ip_address",
]
