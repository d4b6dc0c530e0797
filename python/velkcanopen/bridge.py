# SPDX-License-Identifier: MIT
"""One bridge and the CANopen network behind it: the link, its callbacks
and the dispatcher thread that hands on what arrives. Nodes, SDO, NMT, PDOs,
events and discovery have modules of their own; their names are importable
from here too."""

from __future__ import annotations

import atexit
import collections
import ctypes
import itertools
import logging
import struct
import threading
import time
import traceback
import weakref
from pathlib import Path
from typing import Any, Callable, Deque, Dict, FrozenSet, Iterable, List, Optional, Set, Tuple, Union, overload

from . import _checks, _library, steps
from ._address import address_integer as address_integer, address_text as address_text
from ._library import EventRecord, PdoRecord
from ._library import SdoResult as SdoResult
from ._stream import MAX_ITEMS as MAX_ITEMS, T as T, _Stream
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
from .pdo_map import PdoVariable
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


# ---- The open bridge -------------------------------------------------------------
#
# The library drives one link per process. Nothing of the package runs on
# its receive thread: the dispatcher thread waits in CAN_GetPDOs (ctypes
# lets go of the interpreter meanwhile) and takes the PDOs in batches.

_current: Optional["Bridge"] = None
_current_lock = threading.Lock()

# PDOs taken in one call; the records' layout as struct reads them.
_BATCH = 1024
_RECORD = struct.Struct("=iii8s")
# How long the dispatcher waits for a PDO before it looks for a lost link
# and released streams; an event ends the wait at once.
_WAIT_MS = 50
# After a short batch, how long more PDOs may gather before the next: one
# wake-up a few milliseconds rather than one a PDO.
_GATHER = 0.002


def _log_failure(what: str) -> None:
    """Logs the exception being handled as text: a record that kept the
    traceback would keep its frames, and the streams they name, alive."""
    log.error("velkcanopen: %s\n%s", what, traceback.format_exc().rstrip())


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
        # Streams by token, held weakly: one the program dropped is
        # released. What the dispatcher reads is rebuilt on each change.
        self._streams: Dict[int, "weakref.ReferenceType[_Stream[Any]]"] = {}
        self._tokens = itertools.count()
        self._streams_lock = threading.Lock()
        self._routes: Dict[int, List["weakref.ReferenceType[_Stream[Any]]"]] = {}
        self._event_streams: List["weakref.ReferenceType[_Stream[Any]]"] = []
        # Tokens of streams collected, for the dispatcher to release; a
        # finalizer only appends, as it may run on any thread at any moment.
        self._collected: Deque[int] = collections.deque()
        self._registrations_stale = False
        self._handlers: Dict[str, List[Tuple[Handler, Optional[FrozenSet[int]]]]] = collections.defaultdict(list)
        self._dispatcher: Optional[threading.Thread] = None
        self._overflowed: bool = False
        self._open = False
        self._restart_due = False
        self.nmt = NetworkNmt(self)
        self.sync = SyncProducer(self)
        # The nodes made through node(), for expect_pdo to find a mapped name in.
        self._nodes: "weakref.WeakSet[Node]" = weakref.WeakSet()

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
        # None of the host's functions on the receive thread.
        check(lib.CAN_RegisterEvents(_library.PdoCallback(), _library.EventCallback()), "clearing the callbacks")
        for cob_id in sorted(self._subscribed()):
            self._register(cob_id)

    def close(self) -> None:
        """Closes the link; the streams end. Safe to call again."""
        global _current
        if not self._open:
            return
        self._open = False
        # Stopped here, not left to see the link closed: a Bridge opened again
        # at once would otherwise carry the old run's SYNCs.
        self.sync.stop()
        self._stopping.set()
        self._doorbell.set()
        if self._dispatcher is not None and self._dispatcher is not threading.current_thread():
            self._dispatcher.join()
        with self._commands:
            self._lib.CAN_Disconnect()
        with self._streams_lock:
            streams = [ref() for ref in self._streams.values()]
            self._streams.clear()
            self._rebuild_routes()
        for stream in streams:
            if stream is not None:
                self._end_quietly(stream)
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
        made = Node(self, node_id, sheet)
        self._nodes.add(made)
        return made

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
        or call get(). At most `maxlen` wait (the oldest go first, counted in
        `lost`). Closing it, or dropping the last reference to it, stops the
        forwarding."""
        if not cob_ids:
            raise ValueError("subscribe to at least one COB-ID")
        for cob_id in cob_ids:
            self._record(cob_id, b"")
        subscription = Subscription(self, tuple(cob_ids), timeout, maxlen)
        with self._commands:
            self._attach(subscription)
            try:
                for cob_id in cob_ids:
                    self._register(cob_id)
            except BaseException:
                try:
                    subscription.close()
                except VelkCANopenError:
                    pass
                raise
        return subscription

    def _register(self, cob_id: int) -> None:
        self._call(f"registering PDO 0x{cob_id:X}", self._lib.CAN_RegisterPDO, self._record(cob_id, b""))

    def _attach(self, stream: _Stream[Any]) -> None:
        token = next(self._tokens)
        stream._token = token
        # Run when the stream is collected, on whatever thread that is.
        finalizer = weakref.finalize(stream, self._collected_stream, token)
        finalizer.atexit = False
        with self._streams_lock:
            self._streams[token] = weakref.ref(stream)
            self._rebuild_routes()

    def _collected_stream(self, token: int) -> None:
        self._collected.append(token)
        self._doorbell.set()

    def _rebuild_routes(self) -> None:
        """_streams_lock held: what the dispatcher reads, made anew."""
        routes: Dict[int, List["weakref.ReferenceType[_Stream[Any]]"]] = {}
        events: List["weakref.ReferenceType[_Stream[Any]]"] = []
        for ref in self._streams.values():
            stream = ref()
            if isinstance(stream, Subscription):
                for cob_id in stream.cob_ids:
                    routes.setdefault(cob_id, []).append(ref)
            elif stream is not None:
                events.append(ref)
        self._routes, self._event_streams = routes, events

    def _subscribed(self) -> Set[int]:
        return set(self._routes)

    def _detach(self, stream: _Stream[Any]) -> None:
        self._release([stream._token])

    def _release(self, tokens: Iterable[int], wait: bool = True) -> None:
        """Nothing more goes to the streams of `tokens`; the bridge stops
        forwarding what no other subscription wants, at once or, without
        `wait`, once no command is under way."""
        with self._streams_lock:
            before = set(self._routes)
            gone = [self._streams.pop(token, None) for token in tokens]
            if not any(ref is not None for ref in gone):
                return
            self._rebuild_routes()
            if set(self._routes) != before:
                self._registrations_stale = True
        self._register_again(wait)

    def _register_again(self, wait: bool) -> None:
        if not self._registrations_stale or not self._open or not self._commands.acquire(blocking=wait):
            return
        try:
            self._registrations_stale = False
            # The bridge forgets all or none: the others' are registered again.
            self._call("unregistering PDOs", self._lib.CAN_UnregisterPDOs)
            for cob_id in sorted(self._subscribed()):
                self._register(cob_id)
        except NotConnectedError:
            pass
        finally:
            self._commands.release()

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
        without one, if given) or call get(). At most `maxlen` wait; closing
        it, or dropping the last reference to it, ends it."""
        stream = EventStream(self, timeout, maxlen)
        self._attach(stream)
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

    # -- test steps (see steps.py)

    def expect_pdo(
        self,
        what: Union[int, str, PdoVariable],
        condition: object = None,
        timeout: float = 10.0,
        *,
        trigger: Optional[Callable[[], object]] = None,
    ) -> Any:
        """Waits for the next PDO of COB-ID `what` (or of the TPDO that maps
        `what`: a variable, or the name of one in a TPDO read or saved
        through a node of this bridge) for which `condition` holds: a
        function of its data (or of the variable's decoded value), a value
        to be equal to, or None for any. Returns the Pdo (or the value);
        raises PdoTimeoutError, naming what came instead, after `timeout`
        seconds."""
        return steps.expect_pdo(self, what, condition, timeout, trigger)

    def expect_emergency(
        self,
        node: Union[Node, int],
        code: Optional[int] = None,
        timeout: float = 10.0,
        *,
        trigger: Optional[Callable[[], object]] = None,
    ) -> Emergency:
        """Waits for the next emergency of `node` (of `code`); raises
        EmergencyTimeoutError, naming the others that came, after `timeout`
        seconds."""
        return steps.expect_emergency(self, node, code, timeout, trigger)

    @overload
    def no_emergency(self, during: None = None, node: Union[Node, int, None] = None) -> steps.NoEmergency: ...

    @overload
    def no_emergency(self, during: float, node: Union[Node, int, None] = None) -> None: ...

    def no_emergency(
        self, during: Optional[float] = None, node: Union[Node, int, None] = None
    ) -> Optional[steps.NoEmergency]:
        """Watches `during` seconds and raises UnexpectedEmergencyError at
        the first emergency (of `node`, if given); without `during`, a
        context manager that raises it when its block ends. Error resets
        (00xxh) do not count."""
        watch = steps.NoEmergency(self, node)
        if during is None:
            return watch
        watch.during(during)
        return None

    # -- the dispatcher thread

    def _dispatch(self) -> None:
        records = (PdoRecord * _BATCH)()
        view = memoryview(records).cast("B")
        count, overflow, event = ctypes.c_int32(), ctypes.c_int32(), EventRecord()
        fetch, next_event = self._lib.CAN_GetPDOs, self._lib.CAN_GetEvent
        while not self._stopping.is_set():
            try:
                # Waits without the interpreter until a PDO or an event comes.
                fetch(records, _BATCH, ctypes.byref(count), ctypes.byref(overflow), _WAIT_MS)
                n = count.value
                if n:
                    self._overflowed = self._overflowed or bool(overflow.value)
                    self._hand_on_pdos(_RECORD.iter_unpack(view[: n * _RECORD.size]), time.time())
                lost = False
                while next_event(ctypes.byref(event)) == _OK:
                    lost = self._hand_on_event(event) or lost
                if self._collected:
                    # A command of the program's may be under way: the bridge
                    # is told later rather than PDOs held up.
                    self._release([self._collected.popleft() for _ in range(len(self._collected))], wait=False)
                elif self._registrations_stale:
                    self._register_again(False)
                if self._doorbell.is_set():
                    self._doorbell.clear()
                    lost = self._restarted(lost)
                if lost and self.reconnect:
                    self._reconnect()
                if 0 < n < _BATCH:
                    self._stopping.wait(_GATHER)
                elif n == 0 and not self._lib_linked():
                    # No link to wait on: CAN_GetPDOs returns at once.
                    self._stopping.wait(_WAIT_MS / 1000)
            except Exception:  # nothing may end the dispatcher
                _log_failure("the dispatcher met an error and carries on")
                self._stopping.wait(_WAIT_MS / 1000)

    def _lib_linked(self) -> bool:
        state = ctypes.c_int32()
        return bool(self._lib.CAN_GetLinkState(ctypes.byref(state)) == _OK and state.value in (1, 2))

    def _restarted(self, lost: bool) -> bool:
        if not self._restart_due:
            return lost
        # The library may have seen the bridge go first and queued the loss
        # itself; one that comes later goes with the queue that connecting
        # empties.
        self._restart_due = False
        if not lost:
            self._publish(LinkEvent(time.time(), "lost"), "link")
        return True

    def _hand_on_pdos(self, records: Iterable[Tuple[Any, ...]], now: float) -> None:
        routes = self._routes
        handlers = self._handlers["pdo"]
        batches: Dict[int, Tuple["weakref.ReferenceType[_Stream[Any]]", List[Pdo]]] = {}
        handed: List[Pdo] = []
        for cob_id, remote, length, data in records:
            pdo = Pdo(cob_id, data[: max(0, min(length, 8))], bool(remote), now)
            for ref in routes.get(cob_id, ()):
                entry = batches.get(id(ref))
                if entry is None:
                    batches[id(ref)] = (ref, [pdo])
                else:
                    entry[1].append(pdo)
            if handlers:
                handed.append(pdo)
        for ref, pdos in batches.values():
            self._put(ref, pdos)
        for pdo in handed:
            for handler, only in list(handlers):
                if only is None or pdo.cob_id in only:
                    self._run(handler, pdo)

    def _put(self, ref: "weakref.ReferenceType[_Stream[Any]]", items: List[Any]) -> None:
        stream = ref()
        if stream is None:
            return
        try:
            stream._put_many(items)
        except Exception:
            # It would fail again with the next: it ends, and is released.
            _log_failure("a stream could not take what came and is closed")
            self._end_quietly(stream)
            self._collected.append(stream._token)

    @staticmethod
    def _end_quietly(stream: _Stream[Any]) -> None:
        try:
            stream._end()
        except Exception:
            _log_failure("ending a stream failed")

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
        for ref in self._event_streams:
            self._put(ref, [item])
        for handler, _ in list(self._handlers[handlers]):
            self._run(handler, item)

    def _run(self, handler: Handler, item: Any) -> None:
        try:
            handler(item)
        except Exception:  # a host's handler must not end the dispatcher
            _log_failure("a handler raised")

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
