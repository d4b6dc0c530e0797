"""One bridge and the CANopen network behind it."""

from __future__ import annotations

import atexit
import collections
import ctypes
import enum
import logging
import socket
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable, Deque, Dict, FrozenSet, Iterator, List, Optional, Set, Tuple, TypeVar, Union

from . import _library
from ._library import EventRecord, PdoRecord, SdoResult
from .datatypes import DataType, data_type_by_short_name, decode, encode
from .eds import DataSheet, read_data_sheet
from .errors import (
    BufferTooSmallError,
    FailedError,
    NotConnectedError,
    SdoAbortedError,
    VelkCANopenError,
    check,
)
from .meanings import emergency_meaning

log = logging.getLogger("velkcanopen")

_OK = 1
_NO_PDO = -6
_SDO_SUCCESS, _SDO_BRIDGE_FAILURE, _SDO_ABORTED = 1, 3, 4
_BRIDGE_EVENT, _EMERGENCY_EVENT, _NODE_EVENT, _LINK_LOST_EVENT = 1, 2, 3, 4
_SILENCE_CODE = 3

# The package's own ring: larger than the library's 1000 so that a burst
# taken while Python is busy elsewhere is not overwritten.
DEFAULT_PDO_BUFFER = 65536


class Presence(str, enum.Enum):
    ABSENT = "absent"
    PRESENT = "present"
    SILENT = "silent"


_PRESENCE = {0: Presence.ABSENT, 1: Presence.PRESENT, 2: Presence.SILENT}

# NMT states by the names python-canopen uses.
_STATES = {0: "UNKNOWN", 1: "STOPPED", 2: "OPERATIONAL", 3: "PRE-OPERATIONAL", 4: "BOOT-UP"}
_COMMANDS = {"OPERATIONAL": 1, "STOPPED": 2, "PRE-OPERATIONAL": 3, "RESET": 4, "RESET COMMUNICATION": 5}

_LINK_STATES = {0: "closed", 1: "open", 2: "silent", 3: "lost"}


# ---- What arrives ------------------------------------------------------------


@dataclass(frozen=True)
class Pdo:
    """A received PDO; `timestamp` (time.time()) is when the package took it
    from the library, which it does as soon as the library has stored it."""

    cob_id: int
    data: bytes
    remote: bool
    timestamp: float


@dataclass(frozen=True)
class Event:
    """Base of what `Bridge.events()` yields. `dropped`: events the library's
    full queue dropped just before this one."""

    timestamp: float
    dropped: int = field(default=0, kw_only=True)


@dataclass(frozen=True)
class Emergency(Event):
    node: int
    code: int
    register: int
    data: bytes
    meaning: str


@dataclass(frozen=True)
class NodeEvent(Event):
    node: int


@dataclass(frozen=True)
class BridgeEvent(Event):
    code: int


@dataclass(frozen=True)
class Silence(Event):
    """Nothing came from the bridge for longer than the TCP time-out."""


@dataclass(frozen=True)
class LinkEvent(Event):
    """The link was "lost", or "restored" by a reconnect."""

    state: str


# ---- Addresses ------------------------------------------------------------------


def address_integer(address: Union[str, int]) -> int:
    """The library's form of an IPv4 address: the first octet lowest."""
    if isinstance(address, int):
        if not 0 <= address <= 0xFFFFFFFF:
            raise ValueError(f"{address} is no IPv4 address in the library's integer form")
        return address
    try:
        dotted = socket.gethostbyname(address)
    except OSError as error:
        raise ValueError(f"{address!r} is no IPv4 address nor a host name that resolves: {error}") from None
    octets = [int(part) for part in dotted.split(".")]
    return octets[0] | octets[1] << 8 | octets[2] << 16 | octets[3] << 24


def address_text(address: int) -> str:
    return ".".join(str(address >> shift & 0xFF) for shift in (0, 8, 16, 24))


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

# ---- Streams ----------------------------------------------------------------------

T = TypeVar("T")
Handler = Callable[[Any], object]


class _Stream(Iterator[T]):
    """What the dispatcher hands one reader: kept in order, `maxlen` at most
    (the oldest go first, counted in `lost`)."""

    def __init__(self, bridge: "Bridge", timeout: Optional[float], maxlen: int) -> None:
        self._bridge = bridge
        self._timeout = timeout
        self._items: Deque[T] = collections.deque()
        self._maxlen = maxlen
        self._ready = threading.Condition()
        self._closed = False
        self.lost = 0
        # Where items go instead of the stream's own queue (the asyncio face
        # sends them to its event loop); called with None at the end.
        self.forward: Optional[Callable[[Optional[T]], None]] = None

    def _put(self, item: T) -> None:
        with self._ready:
            if self.forward is not None:
                self.forward(item)
                return
            if len(self._items) >= self._maxlen:
                self._items.popleft()
                self.lost += 1
            self._items.append(item)
            self._ready.notify()

    def get(self, timeout: Optional[float] = None) -> Optional[T]:
        """The next item, or None once `timeout` seconds passed without one
        (None waits for ever) or the stream was closed."""
        with self._ready:
            if not self._ready.wait_for(lambda: self._items or self._closed, timeout):
                return None
            return self._items.popleft() if self._items else None

    def __next__(self) -> T:
        item = self.get(self._timeout)
        if item is None:
            raise StopIteration
        return item

    def __iter__(self) -> "_Stream[T]":
        return self

    def close(self) -> None:
        self._end()
        self._bridge._detach(self)

    def _end(self) -> None:
        with self._ready:
            self._closed = True
            self._ready.notify_all()
        if self.forward is not None:
            self.forward(None)

    def __enter__(self) -> "_Stream[T]":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


class Subscription(_Stream[Pdo]):
    """PDOs of the COB-IDs it was made for, from the moment it was made;
    the bridge forwards them for as long as it is open."""

    def __init__(self, bridge: "Bridge", cob_ids: Tuple[int, ...], timeout: Optional[float], maxlen: int) -> None:
        super().__init__(bridge, timeout, maxlen)
        self.cob_ids = frozenset(cob_ids)


class EventStream(_Stream[Event]):
    """Every event from the moment it was made."""


# ---- The bridge -----------------------------------------------------------------


class Bridge:
    """The link to one bridge; the library drives one per process.

    `timeout` (seconds, at least 1) bounds connecting, waiting for another
    command and waiting for an answer. With `reconnect`, a lost link is
    made again with a back-off of up to `max_backoff` seconds, the
    subscribed COB-IDs registered again, and LinkEvent "lost" and
    "restored" reported.
    """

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
        self.reconnect = reconnect
        self.max_backoff = max_backoff
        self._pdo_buffer = pdo_buffer
        self._lib = _library.library()
        self._commands = threading.RLock()
        self._doorbell = threading.Event()
        self._stopping = threading.Event()
        self._streams: List[_Stream[Any]] = []
        self._streams_lock = threading.Lock()
        self._handlers: Dict[str, List[Tuple[Handler, Optional[FrozenSet[int]]]]] = collections.defaultdict(list)
        self._dispatcher: Optional[threading.Thread] = None
        self._overflowed = False
        self._open = False
        self._restart_due = False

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
            return check(function(*args), what)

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
        if not 0 <= byte <= 0xFF or not 0 <= value <= 0xFFFF:
            raise ValueError(f"configuration {setting!r}: a byte 0..255 and a value 0..65535")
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
        if not 1 <= node_id <= 127:
            raise ValueError(f"node id {node_id}: CANopen nodes are 1..127")
        sheet = read_data_sheet(str(eds)) if isinstance(eds, (str, Path)) else eds
        return Node(self, node_id, sheet)

    # -- PDOs

    def transmit_pdo(self, cob_id: int, data: bytes = b"") -> None:
        if len(data) > 8:
            raise ValueError(f"a PDO carries at most 8 bytes, not {len(data)}")
        record = self._record(cob_id, bytes(data))
        self._call(f"sending PDO 0x{cob_id:X}", self._lib.CAN_TransmitPDO, record)

    def request_pdo(self, cob_id: int, length: int) -> None:
        """Sends a remote request for `cob_id`, asking for `length` bytes."""
        if not 0 <= length <= 8:
            raise ValueError(f"a PDO carries 0..8 bytes, not {length}")
        record = self._record(cob_id, b"", remote=True)
        record.length = length
        self._call(f"requesting PDO 0x{cob_id:X}", self._lib.CAN_RequestPDO, record)

    @staticmethod
    def _record(cob_id: int, data: bytes, remote: bool = False) -> PdoRecord:
        if not 0 <= cob_id <= 0xFFFF:
            raise ValueError(f"COB-ID 0x{cob_id:X} does not fit the 16 bits the bridge sends")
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
        """Replaces the library's ring of received PDOs; unread ones go."""
        if size < 1:
            raise ValueError(f"a PDO buffer of {size} records")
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


# ---- Nodes --------------------------------------------------------------------


class Node:
    """A node of the network, with its data sheet if it was given one."""

    def __init__(self, bridge: Bridge, node_id: int, data_sheet: Optional[DataSheet]) -> None:
        self.bridge = bridge
        self.id = node_id
        self.data_sheet = data_sheet
        self.nmt = Nmt(self)
        self.sdo = Sdo(self)

    @property
    def presence(self) -> Presence:
        value = ctypes.c_uint8()
        self.bridge._call(f"finding node {self.id}", self.bridge._lib.CAN_FindNode, self.id, ctypes.byref(value))
        return _PRESENCE.get(value.value, Presence.ABSENT)


class Nmt:
    """A node's NMT state, by python-canopen's names."""

    def __init__(self, node: Node) -> None:
        self._node = node

    @property
    def state(self) -> str:
        """The last state the bridge holds for the node: "OPERATIONAL",
        "PRE-OPERATIONAL", "STOPPED", "BOOT-UP" or "UNKNOWN"."""
        value = ctypes.c_uint8()
        bridge = self._node.bridge
        bridge._call(f"state of node {self._node.id}", bridge._lib.CAN_GetNodeState, self._node.id, ctypes.byref(value))
        return _STATES.get(value.value, "UNKNOWN")

    @state.setter
    def state(self, name: str) -> None:
        command = _COMMANDS.get(name.upper())
        if command is None:
            raise ValueError(f"NMT state {name!r}: one of {', '.join(_COMMANDS)}")
        self._send(command)

    def _send(self, command: int) -> None:
        bridge = self._node.bridge
        bridge._call(f"NMT command {command} to node {self._node.id}", bridge._lib.CAN_SetNodeState, self._node.id, command)

    def start(self) -> None:
        self._send(1)

    def stop(self) -> None:
        self._send(2)

    def pre_operational(self) -> None:
        self._send(3)

    def reset(self) -> None:
        self._send(4)

    def reset_communication(self) -> None:
        self._send(5)


TypeName = Union[str, int, DataType, None]


def _data_type(name: TypeName) -> Optional[DataType]:
    if name is None or isinstance(name, DataType):
        return name
    if isinstance(name, int):
        return DataType(name)
    info = data_type_by_short_name(name)
    if info is None:
        raise ValueError(f"data type {name!r}: use a short name such as u8, i16, u32, f32, string or hex")
    return info.type


class Sdo:
    """A node's object dictionary by SDO: `sdo["Device name"]`,
    `sdo[0x1018][4]`, `sdo[0x1017]` for sub-index 0 of a VAR, or
    `sdo.entry(0x2000, 1, "u16")` to give the type where no data sheet does."""

    def __init__(self, node: Node) -> None:
        self._node = node

    def __getitem__(self, key: Union[str, int]) -> Union["Variable", "SdoObject"]:
        sheet = self._node.data_sheet
        if isinstance(key, str):
            if sheet is None:
                raise KeyError(f"{key!r}: entries are found by name only with a data sheet (node(id, eds=...))")
            entry = sheet.find_by_name(key)
            return Variable(self._node, entry.index, entry.sub_index, entry.basic_type, sheet.entry_name(entry))
        return SdoObject(self._node, key)

    def entry(self, index: int, subindex: int = 0, data_type: TypeName = None) -> "Variable":
        sheet_entry = self._node.data_sheet.find(index, subindex) if self._node.data_sheet else None
        typed = _data_type(data_type)
        if typed is None and sheet_entry is not None:
            typed = sheet_entry.basic_type
        name = self._node.data_sheet.entry_name(sheet_entry) if sheet_entry and self._node.data_sheet else None
        return Variable(self._node, index, subindex, typed, name)

    def upload(self, index: int, subindex: int = 0) -> bytes:
        """The entry's bytes, of any size."""
        bridge, node = self._node.bridge, self._node.id
        size = 256
        while True:
            buffer = (ctypes.c_uint8 * size)()
            result = SdoResult()
            try:
                bridge._call(
                    f"SDO read 0x{index:04X}:{subindex} of node {node}",
                    bridge._lib.CAN_SDORead,
                    node,
                    index,
                    subindex,
                    buffer,
                    size,
                    ctypes.byref(result),
                )
            except BufferTooSmallError:
                size = result.size
                continue
            self._raise_for(result, index, subindex)
            return bytes(buffer[: result.size])

    def download(self, index: int, subindex: int, data: bytes) -> None:
        """Writes `data`, of any size, to the entry."""
        bridge, node = self._node.bridge, self._node.id
        raw = (ctypes.c_uint8 * max(1, len(data))).from_buffer_copy(bytes(data) or b"\0")
        result = SdoResult()
        bridge._call(
            f"SDO write 0x{index:04X}:{subindex} of node {node}",
            bridge._lib.CAN_SDOWrite,
            node,
            index,
            subindex,
            raw,
            len(data),
            ctypes.byref(result),
        )
        self._raise_for(result, index, subindex)

    def _raise_for(self, result: SdoResult, index: int, subindex: int) -> None:
        if result.status == _SDO_SUCCESS:
            return
        raise SdoAbortedError(self._node.id, index, subindex, result.abortCode, result.status == _SDO_BRIDGE_FAILURE)


class SdoObject:
    """An object of the dictionary; its sub-indices by number."""

    def __init__(self, node: Node, index: int) -> None:
        self._node, self.index = node, index

    def __getitem__(self, subindex: int) -> "Variable":
        return self._node.sdo.entry(self.index, subindex)

    # A VAR object is its own sub-index 0.
    @property
    def raw(self) -> Any:
        return self[0].raw

    @raw.setter
    def raw(self, value: Any) -> None:
        self[0].raw = value

    value = raw

    @property
    def data(self) -> bytes:
        return self[0].data


class Variable:
    """One entry: `raw` (or `value`) reads and writes it typed, `data` as
    bytes. Without a type, `raw` is the bytes."""

    def __init__(self, node: Node, index: int, subindex: int, data_type: Optional[DataType], name: Optional[str]) -> None:
        self._node = node
        self.index, self.subindex, self.data_type, self.name = index, subindex, data_type, name

    @property
    def data(self) -> bytes:
        return self._node.sdo.upload(self.index, self.subindex)

    @data.setter
    def data(self, data: bytes) -> None:
        self._node.sdo.download(self.index, self.subindex, data)

    @property
    def raw(self) -> Any:
        data = self.data
        return data if self.data_type is None else decode(self.data_type, data)

    @raw.setter
    def raw(self, value: Any) -> None:
        if self.data_type is None:
            if not isinstance(value, (bytes, bytearray)):
                raise TypeError(
                    f"0x{self.index:04X}:{self.subindex} has no type (no data sheet names it): write bytes, "
                    f"or give a type with sdo.entry(index, sub, 'u16')"
                )
            self.data = bytes(value)
        else:
            self.data = encode(self.data_type, value)

    value = raw

    def __repr__(self) -> str:
        named = f" {self.name!r}" if self.name else ""
        return f"<Variable 0x{self.index:04X}:{self.subindex}{named} of node {self._node.id}>"


# ---- Without a link ------------------------------------------------------------------


@dataclass(frozen=True)
class FoundBridge:
    address: str
    mac: str


def discover(timeout: float = 0.2) -> List[FoundBridge]:
    """The bridges that answer a broadcast on the local networks. The
    library listens for 200 ms a pass; passes repeat until `timeout`."""
    lib = _library.library()
    found: List[FoundBridge] = []
    until = time.monotonic() + timeout
    while True:
        table = (_library.BridgeAddress * 64)()
        count = check(lib.CAN_EnumerateBridges(table, 64), "discovery")
        for record in table[:count]:
            entry = FoundBridge(
                ".".join(str(b) for b in record.ipAddress), ":".join(f"{b:02X}" for b in record.macAddress.bytes)
            )
            if entry not in found:
                found.append(entry)
        if time.monotonic() >= until:
            return found


def set_ip_address(mac: str, address: Union[str, int]) -> None:
    """Gives the bridge with `mac` ("02:56:4B:00:00:01") the IPv4 `address`."""
    parts = mac.replace("-", ":").split(":")
    try:
        octets = bytes(int(p, 16) for p in parts)
    except ValueError:
        octets = b""
    if len(parts) != 6 or len(octets) != 6:
        raise ValueError(f"MAC address {mac!r}: six hex bytes, as 02:56:4B:00:00:01")
    record = _library.MacAddress()
    record.bytes[:] = list(octets)
    check(_library.library().CAN_SetIPAddress(address_integer(address), record), f"giving {mac} an address")


def library_version() -> Tuple[int, int, int]:
    return _library.library().version()
