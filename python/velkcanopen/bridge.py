# SPDX-License-Identifier: MIT
"""One bridge and the CANopen network behind it: the link, its callbacks
and the dispatcher thread that hands on what arrives. Nodes, SDO, NMT, PDOs,
events and discovery have modules of their own; their names are importable
from here too."""

from __future__ import annotations

import atexit
import collections
import ctypes
import logging
import threading
import time
from pathlib import Path
from typing import Any, Callable, Dict, FrozenSet, List, Optional, Set, Tuple, Union

from . import _checks, _library
from ._address import address_integer as address_integer, address_text as address_text
from ._library import EventRecord, PdoRecord
from ._library import SdoResult as SdoResult
from ._stream import T as T, _Stream
from .datatypes import DataType as DataType
from .datatypes import data_type_by_short_name as data_type_by_short_name, decode as decode, encode as encode
from .discovery import FoundBridge as FoundBridge, discover as discover, set_ip_address as set_ip_address
from .eds import DataSheet, read_data_sheet
from .errors import BufferTooSmallError as BufferTooSmallError, SdoAbortedError as SdoAbortedError
from .errors import ClosedError, FailedError, NotConnectedError, VelkCANopenError, check
from .events import BridgeEvent as BridgeEvent, Emergency as Emergency, Event as Event
from .events import EventStream as EventStream, LinkEvent as LinkEvent, NodeEvent as NodeEvent, Silence as Silence
from .meanings import emergency_meaning
from .nmt import NetworkNmt, Nmt as Nmt
from .node import _PRESENCE, Node as Node, Presence as Presence
from .pdo import Pdo as Pdo, Subscription as Subscription
from .sdo import Sdo as Sdo, SdoObject as SdoObject, TypeName as TypeName, Variable as Variable
from .sync import SyncProducer

log = logging.getLogger("velkcanopen")

_OK = 1
_NO_PDO = -6
_BRIDGE_EVENT, _EMERGENCY_EVENT, _NODE_EVENT, _LINK_LOST_EVENT = 1, 2, 3, 4
_SILENCE_CODE = 3

# The package's own ring: larger than the library's 1000 so that a burst
# taken while Python is busy elsewhere is not overwritten.
DEFAULT_PDO_BUFFER = 65536
# Records of a few dozen bytes each: past this the ring would hold more than
# a host can spare, and no reader falls that far behind.
MAX_PDO_BUFFER = 1 << 24
# The library waits at least a second; a day is past any answer.
_MIN_TIMEOUT, _MAX_TIMEOUT = 1.0, 86400.0

_LINK_STATES = {0: "closed", 1: "open", 2: "silent", 3: "lost"}
_LINK_LOST = 3
# What a command on a lost link ends with: the library fails it at once, with
# the result of the step it had come to.
_LINK_FAILURES = frozenset({-3, -4})

Handler = Callable[[Any], object]


# ---- The library's callbacks ---------------------------------------------------
#
# The library calls these on its receive thread. They only ring the open
# bridge's doorbell: the package's dispatcher thread then fetches what came,
# so that nothing of the host's runs on the receive thread (where a command
# would wait for an answer that cannot arrive). Made once and never freed:
# the library keeps them across reconnects.

_current: Optional["Bridge"] = None
_current_lock = threading.Lock()


def _ring(count: int, overflow: int) -> None:
    bridge = _current
    if bridge is not None:
        if overflow:
            bridge._overflowed = True
        bridge._doorbell.set()


def _ring_event(kind: int, code: int, emergency: object, node: int) -> None:
    bridge = _current
    if bridge is not None:
        bridge._doorbell.set()


_PDO_CALLBACK = _library.PdoCallback(_ring)
_EVENT_CALLBACK = _library.EventCallback(_ring_event)


def _close_at_exit() -> None:
    bridge = _current
    if bridge is not None:
        bridge.close()


atexit.register(_close_at_exit)


# ---- The bridge -----------------------------------------------------------------


class Bridge:
    """The link to one bridge; the library drives one per process.

    `timeout` (seconds, at least 1) bounds connecting, waiting for another
    command and waiting for an answer. With `reconnect`, a lost link is
    made again with a back-off of up to `max_backoff` seconds, the
    subscribed COB-IDs registered again, and LinkEvent "lost" and
    "restored" reported.
    """

    _timeout: float

    def __init__(
        self,
        address: Union[str, int],
        timeout: float = 10.0,
        *,
        reconnect: bool = False,
        max_backoff: float = 2.0,
        pdo_buffer: int = DEFAULT_PDO_BUFFER,
    ) -> None:
        self.address = address_integer(address)
        self.timeout = timeout
        self.reconnect: bool = reconnect
        self.max_backoff = _checks.seconds(max_backoff, "max_backoff", 0.001, 3600.0)
        self._pdo_buffer = _checks.integer(pdo_buffer, "pdo_buffer", 1, MAX_PDO_BUFFER)
        self._closed = False
        self._lib: _library.Library = _library.library()
        self._commands = threading.RLock()
        self._doorbell: threading.Event = threading.Event()
        self._stopping = threading.Event()
        self._streams: List[_Stream[Any]] = []
        self._streams_lock = threading.Lock()
        self._handlers: Dict[str, List[Tuple[Handler, Optional[FrozenSet[int]]]]] = collections.defaultdict(list)
        self._dispatcher: Optional[threading.Thread] = None
        self._overflowed: bool = False
        self._open = False
        self._restart_due = False
        self.nmt = NetworkNmt(self)
        self.sync = SyncProducer(self)

    @property
    def timeout(self) -> float:
        return self._timeout

    @timeout.setter
    def timeout(self, seconds: float) -> None:
        self._timeout = _checks.seconds(seconds, "timeout", _MIN_TIMEOUT, _MAX_TIMEOUT)

    # -- opening and closing

    def open(self) -> "Bridge":
        global _current
        if self._open:
            return self
        with _current_lock:
            if _current is not None and _current is not self:
                raise FailedError(
                    f"a Bridge to {address_text(_current.address)} is open in this process; the library drives "
                    f"one bridge per process: close it first",
                    -1,
                )
            _current = self
        try:
            with self._commands:
                self._connect()
        except BaseException:
            with _current_lock:
                _current = None
            raise
        self._open = True
        self._stopping.clear()
        self._dispatcher = threading.Thread(target=self._dispatch, name="velkcanopen dispatcher", daemon=True)
        self._dispatcher.start()
        return self

    def _connect(self) -> None:
        lib = self._lib
        lib.CAN_SetTCPTimeout(max(1000, int(self.timeout * 1000)))
        check(lib.CAN_Connect(self.address), f"connecting to {address_text(self.address)}")
        check(lib.CAN_SetPDOBufferSize(self._pdo_buffer), "making the PDO buffer")
        check(lib.CAN_RegisterEvents(_PDO_CALLBACK, _EVENT_CALLBACK), "registering the callbacks")
        for cob_id in sorted(self._subscribed()):
            self._register(cob_id)

    def close(self) -> None:
        """Closes the link; the streams end. Safe to call again."""
        global _current
        if not self._open:
            return
        self._open = False
        self._stopping.set()
        self._doorbell.set()
        if self._dispatcher is not None and self._dispatcher is not threading.current_thread():
            self._dispatcher.join()
        with self._commands:
            self._lib.CAN_RegisterEvents(_library.PdoCallback(), _library.EventCallback())
            self._lib.CAN_Disconnect()
        with self._streams_lock:
            streams, self._streams = self._streams, []
        for stream in streams:
            stream._end()
        with _current_lock:
            if _current is self:
                _current = None
        self._closed = True

    def __enter__(self) -> "Bridge":
        return self.open()

    def __exit__(self, *exc: object) -> None:
        self.close()

    @property
    def is_open(self) -> bool:
        return self._open

    # -- the bridge itself

    def _call(self, what: str, function: Callable[..., int], *args: object) -> int:
        with self._commands:
            if _current is not self:
                self._refuse(what)
            result = function(*args)
            if result in _LINK_FAILURES and self._link_lost():
                raise NotConnectedError(
                    f"{what}: the link to {address_text(self.address)} was lost (the bridge closed it, or a receive "
                    f"failed){'; it is being made again' if self.reconnect else ''}",
                    -2,
                )
            return check(result, what)

    def _link_lost(self) -> bool:
        state = ctypes.c_int32()
        return bool(self._lib.CAN_GetLinkState(ctypes.byref(state)) == _OK and state.value == _LINK_LOST)

    def _refuse(self, what: str) -> None:
        # The library drives one link for the process: a command through a
        # Bridge that is not it would go to whichever bridge is open now.
        state = "closed" if self._closed else "not open"
        raise ClosedError(f"{what}: this Bridge to {address_text(self.address)} is {state}", -2)

    @property
    def firmware(self) -> Tuple[int, int]:
        b0, b1 = ctypes.c_uint8(), ctypes.c_uint8()
        self._call("firmware version", self._lib.CAN_GetFirmwareVersion, ctypes.byref(b0), ctypes.byref(b1))
        return b0.value, b1.value

    @property
    def configuration(self) -> Tuple[int, int]:
        """The CAN configuration: a byte and a 16-bit value. Setting it
        restarts the bridge, which closes the link; with `reconnect` it is
        made again."""
        byte, value = ctypes.c_uint8(), ctypes.c_int32()
        self._call("CAN configuration", self._lib.CAN_GetBridgeConfiguration, ctypes.byref(byte), ctypes.byref(value))
        return byte.value, value.value

    @configuration.setter
    def configuration(self, setting: Tuple[int, int]) -> None:
        byte, value = setting
        _checks.integer(byte, "configuration byte", 0, 0xFF)
        _checks.integer(value, "configuration value", 0, 0xFFFF)
        self._call("changing the CAN configuration", self._lib.CAN_SetBridgeConfiguration, byte, value)
        self._closed_by_restart()

    def reset(self) -> None:
        """Resets the bridge, which closes the link; with `reconnect` it is
        made again."""
        self._call("resetting the bridge", self._lib.CAN_ResetBridge)
        self._closed_by_restart()

    def _closed_by_restart(self) -> None:
        # The library closes the link itself here, and queues no loss.
        if self.reconnect:
            self._restart_due = True
            self._doorbell.set()

    @property
    def last_error(self) -> int:
        value = ctypes.c_int32()
        self._call("last bridge error", self._lib.CAN_GetLastBridgeError, ctypes.byref(value))
        return value.value

    @property
    def reset_code(self) -> int:
        value = ctypes.c_int32()
        self._call("bridge reset code", self._lib.CAN_GetBridgeResetCode, ctypes.byref(value))
        return value.value

    @property
    def link_state(self) -> str:
        """"closed", "open", "silent" or "lost"; never waits."""
        if _current is not self:
            return "closed"
        value = ctypes.c_int32()
        check(self._lib.CAN_GetLinkState(ctypes.byref(value)), "link state")
        return _LINK_STATES.get(value.value, str(value.value))

    # -- nodes

    def nodes(self) -> Dict[int, Presence]:
        """The presence of every node id 1..127."""
        table = (ctypes.c_uint8 * 128)()
        self._call("enumerating the nodes", self._lib.CAN_EnumerateNodes, table)
        return {n: _PRESENCE.get(table[n], Presence.ABSENT) for n in range(1, 128)}

    def node(self, node_id: int, eds: Union[str, Path, DataSheet, None] = None) -> "Node":
        """Node `node_id`, with the data sheet (EDS or DCF file) that names
        and types its entries."""
        _checks.node_id(node_id)
        sheet: Optional[DataSheet]
        if isinstance(eds, (str, Path)):
            sheet = read_data_sheet(str(eds))
        elif eds is None or isinstance(eds, DataSheet):
            sheet = eds
        else:
            raise TypeError(f"eds {eds!r}: the path of an EDS or DCF file, or a DataSheet, not {type(eds).__name__}")
        return Node(self, node_id, sheet)

    # -- PDOs

    def transmit_pdo(self, cob_id: int, data: bytes = b"") -> None:
        if len(data) > 8:
            raise ValueError(f"a PDO carries at most 8 bytes, not {len(data)}")
        record = self._record(cob_id, bytes(data))
        self._call(f"sending PDO 0x{cob_id:X}", self._lib.CAN_TransmitPDO, record)

    def request_pdo(self, cob_id: int, length: int) -> None:
        """Sends a remote request for `cob_id`, asking for `length` bytes."""
        _checks.integer(length, "PDO length", 0, 8)
        record = self._record(cob_id, b"", remote=True)
        record.length = length
        self._call(f"requesting PDO 0x{cob_id:X}", self._lib.CAN_RequestPDO, record)

    @staticmethod
    def _record(cob_id: int, data: bytes, remote: bool = False) -> PdoRecord:
        _checks.integer(cob_id, "COB-ID", 0, 0xFFFF, 3, ", the 16 bits the bridge sends")
        record = PdoRecord(cob_id, 1 if remote else 0, len(data))
        record.data[: len(data)] = list(data)
        return record

    def subscribe(self, *cob_ids: int, timeout: Optional[float] = None, maxlen: int = 1_000_000) -> Subscription:
        """Has the bridge forward `cob_ids` and returns their PDOs as they
        come: iterate (ending after `timeout` seconds without one, if given)
        or call get()."""
        if not cob_ids:
            raise ValueError("subscribe to at least one COB-ID")
        for cob_id in cob_ids:
            self._record(cob_id, b"")
        subscription = Subscription(self, tuple(cob_ids), timeout, maxlen)
        with self._commands:
            with self._streams_lock:
                self._streams.append(subscription)
            for cob_id in cob_ids:
                self._register(cob_id)
        return subscription

    def _register(self, cob_id: int) -> None:
        self._call(f"registering PDO 0x{cob_id:X}", self._lib.CAN_RegisterPDO, self._record(cob_id, b""))

    def _subscribed(self) -> Set[int]:
        with self._streams_lock:
            return {c for s in self._streams if isinstance(s, Subscription) for c in s.cob_ids}

    def _detach(self, stream: _Stream[Any]) -> None:
        with self._streams_lock:
            if stream not in self._streams:
                return
            self._streams.remove(stream)
        if isinstance(stream, Subscription) and self._open:
            # The bridge forgets all or none: the others' are registered again.
            with self._commands:
                try:
                    self._call("unregistering PDOs", self._lib.CAN_UnregisterPDOs)
                    for cob_id in sorted(self._subscribed()):
                        self._register(cob_id)
                except NotConnectedError:
                    pass

    @property
    def pdo_buffer_size(self) -> int:
        return self._pdo_buffer

    @pdo_buffer_size.setter
    def pdo_buffer_size(self, size: int) -> None:
        """Replaces the library's ring of received PDOs; unread ones go.
        Set on a Bridge that is not open, it serves when it opens."""
        _checks.integer(size, "pdo_buffer_size", 1, MAX_PDO_BUFFER)
        with self._commands:
            if _current is self:
                self._call("resizing the PDO buffer", self._lib.CAN_SetPDOBufferSize, size)
            self._pdo_buffer = size

    @property
    def pdo_overflowed(self) -> bool:
        """True once the library's ring overwrote a PDO before it was taken."""
        return self._overflowed

    # -- events

    def events(self, timeout: Optional[float] = None, maxlen: int = 100_000) -> EventStream:
        """Every event from now on: iterate (ending after `timeout` seconds
        without one, if given) or call get()."""
        stream = EventStream(self, timeout, maxlen)
        with self._streams_lock:
            self._streams.append(stream)
        return stream

    def on_emergency(self, handler: Callable[[Emergency], object]) -> Callable[[Emergency], object]:
        """Calls `handler` on the package's dispatcher thread for each
        emergency; it may run commands. Usable as a decorator."""
        return self._on("emergency", handler)

    def on_node_event(self, handler: Callable[[NodeEvent], object]) -> Callable[[NodeEvent], object]:
        return self._on("node", handler)

    def on_bridge_event(self, handler: Callable[[BridgeEvent], object]) -> Callable[[BridgeEvent], object]:
        return self._on("bridge", handler)

    def on_link(self, handler: Callable[[Event], object]) -> Callable[[Event], object]:
        """For Silence and LinkEvent ("lost", "restored")."""
        return self._on("link", handler)

    def on_pdo(self, handler: Callable[[Pdo], object], *cob_ids: int) -> Callable[[Pdo], object]:
        """For each received PDO, or those of `cob_ids`. Only PDOs that some
        subscription has the bridge forward arrive."""
        return self._on("pdo", handler, frozenset(cob_ids) or None)

    def _on(self, kind: str, handler: Handler, only: Optional[FrozenSet[int]] = None) -> Handler:
        self._handlers[kind].append((handler, only))
        return handler

    # -- the dispatcher thread

    def _dispatch(self) -> None:
        record, event = PdoRecord(), EventRecord()
        while not self._stopping.is_set():
            # Woken by the library's callbacks; the period finds a lost
            # link, which the library only queues.
            self._doorbell.wait(0.1)
            self._doorbell.clear()
            while self._lib.CAN_GetPDO(ctypes.byref(record)) == _OK:
                self._hand_on_pdo(record)
            lost = False
            while self._lib.CAN_GetEvent(ctypes.byref(event)) == _OK:
                lost = self._hand_on_event(event) or lost
            if self._restart_due:
                # The library may have seen the bridge go first and queued
                # the loss itself; one that comes later goes with the queue
                # that connecting empties.
                self._restart_due = False
                if not lost:
                    self._publish(LinkEvent(time.time(), "lost"), "link")
                lost = True
            if lost and self.reconnect:
                self._reconnect()

    def _hand_on_pdo(self, record: PdoRecord) -> None:
        pdo = Pdo(record.cobId, bytes(record.data[: max(0, min(record.length, 8))]), bool(record.remote), time.time())
        with self._streams_lock:
            streams = [s for s in self._streams if isinstance(s, Subscription) and pdo.cob_id in s.cob_ids]
        for stream in streams:
            stream._put(pdo)
        for handler, only in list(self._handlers["pdo"]):
            if only is None or pdo.cob_id in only:
                self._run(handler, pdo)

    def _hand_on_event(self, record: EventRecord) -> bool:
        now = time.time()
        kind, dropped = record.kind, record.dropped
        item: Event
        if kind == _EMERGENCY_EVENT:
            e = record.emergency
            item = Emergency(
                now,
                record.node,
                e.errorCode & 0xFFFF,
                e.errorRegister,
                bytes(e.manufacturerData),
                emergency_meaning(e.errorCode & 0xFFFF),
                dropped=dropped,
            )
            handlers = "emergency"
        elif kind == _NODE_EVENT:
            item, handlers = NodeEvent(now, record.node, dropped=dropped), "node"
        elif kind == _BRIDGE_EVENT and record.code == _SILENCE_CODE and self.link_state == "silent":
            item, handlers = Silence(now, dropped=dropped), "link"
        elif kind == _BRIDGE_EVENT:
            item, handlers = BridgeEvent(now, record.code, dropped=dropped), "bridge"
        elif kind == _LINK_LOST_EVENT:
            item, handlers = LinkEvent(now, "lost", dropped=dropped), "link"
        else:
            return False
        self._publish(item, handlers)
        return bool(kind == _LINK_LOST_EVENT)

    def _publish(self, item: Event, handlers: str) -> None:
        with self._streams_lock:
            streams = [s for s in self._streams if isinstance(s, EventStream)]
        for stream in streams:
            stream._put(item)
        for handler, _ in list(self._handlers[handlers]):
            self._run(handler, item)

    def _run(self, handler: Handler, item: Any) -> None:
        try:
            handler(item)
        except Exception:  # a host's handler must not end the dispatcher
            log.exception("velkcanopen: a handler raised")

    def _reconnect(self) -> None:
        backoff = 0.05
        while not self._stopping.is_set():
            try:
                with self._commands:
                    self._connect()
            except VelkCANopenError as error:
                log.info("velkcanopen: reconnecting to %s: %s", address_text(self.address), error)
                self._stopping.wait(backoff)
                backoff = min(backoff * 2, self.max_backoff)
                continue
            self._publish(LinkEvent(time.time(), "restored"), "link")
            return


def library_version() -> Tuple[int, int, int]:
    return _library.library().version()
