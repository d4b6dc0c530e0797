# SPDX-License-Identifier: MIT
"""A node's PDO maps as python-canopen users know them: `node.tpdo[1]`,
`node.rpdo[1]`, read from the node or its data sheet, changed and saved
back, TPDOs decoded as they arrive and RPDOs sent from their variables."""

from __future__ import annotations

import logging
import math
import threading
import time
import weakref
from typing import TYPE_CHECKING, Callable, Dict, Iterator, List, Optional, Tuple, Union

from .datatypes import DataType, TypeKind, data_type_info, decode, encode
from .eds import Entry, entry_value
from .errors import SdoAbortedError, VelkCANopenError
from .sync import next_sync

if TYPE_CHECKING:
    from .node import Node
    from .pdo import Pdo, Subscription

log = logging.getLogger("velkcanopen")

MAX_PDO_NUMBER = 512
MAX_ENTRIES = 64
MAX_BITS = 64

_COB_ID_SUB, _TRANS_TYPE_SUB, _INHIBIT_TIME_SUB, _EVENT_TIMER_SUB = 1, 2, 3, 5
_INVALID = 1 << 31  # set: the PDO does not exist
_NO_RTR = 1 << 30  # set: remote requests are not answered
_EXTENDED = 1 << 29  # set: a 29-bit identifier, which the bridge does not carry

# The shortest and longest periods of sending that make sense from Python.
_MIN_PERIOD, _MAX_PERIOD = 0.001, 3600.0
# A long wait is cut into steps so that stop() and a closed bridge are seen soon.
_WAIT_STEP = 0.1


# Where a PDO's parameters are read from: the bytes of (index, sub-index),
# or None where the entry is not there.
_Reader = Callable[[int, int], Optional[bytes]]


def _number(what: str, value: object, low: int, high: int, shown: Callable[[int], str] = str) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{what} {value!r}: an int {shown(low)}..{shown(high)}")
    if not low <= value <= high:
        raise ValueError(f"{what} {shown(value)}: {shown(low)}..{shown(high)}")
    return value


def _hex(digits: int) -> Callable[[int], str]:
    return lambda v: f"{'-' if v < 0 else ''}0x{abs(v):0{digits}X}"


def _little(data: Optional[bytes]) -> Optional[int]:
    return None if data is None else int.from_bytes(data[:4], "little")


class PdoVariable:
    """One entry a PDO carries: `raw` (or `value`) is its value in the last
    received TPDO, or what the next RPDO sends; `data` its bytes."""

    def __init__(
        self,
        pdo_map: PdoMap,
        index: int,
        subindex: int,
        length: int,
        data_type: Optional[DataType],
        name: str,
    ) -> None:
        self.pdo_map = pdo_map
        self.index, self.subindex, self.length = index, subindex, length
        self.data_type, self.name = data_type, name
        self.offset = 0  # bits before it in the frame

    @property
    def is_dummy(self) -> bool:
        """A gap: the data type objects 0x0001..0x001F stand for bits a
        receiver skips."""
        return 0x0001 <= self.index <= 0x001F

    @property
    def od(self) -> Optional[Entry]:
        """The data sheet's entry, where the node has one."""
        sheet = self.pdo_map._maps._node.data_sheet
        return None if sheet is None else sheet.find(self.index, self.subindex)

    def _bits(self, frame: Optional[bytes] = None) -> int:
        if frame is None:
            frame = self.pdo_map._frame
        return (int.from_bytes(frame, "little") >> self.offset) & ((1 << self.length) - 1)

    def _data_in(self, frame: Optional[bytes] = None) -> bytes:
        return self._bits(frame).to_bytes((self.length + 7) // 8, "little")

    @property
    def data(self) -> bytes:
        """Its bits in (length + 7) // 8 bytes, as the frame carries them."""
        return self._data_in()

    @property
    def raw(self) -> object:
        """Typed by the data sheet; without a type, the bytes. A signed
        value mapped with fewer bits than its type has keeps its sign."""
        return self._value_in()

    @raw.setter
    def raw(self, value: object) -> None:
        self.pdo_map._set_bits(self, self._encoded(value))

    value = raw

    def _value_in(self, frame: Optional[bytes] = None) -> object:
        """The value in `frame`, by default the last one received."""
        info = None if self.data_type is None else data_type_info(self.data_type)
        if info is None or self.data_type is None:
            return self._data_in(frame)
        bits = self._bits(frame)
        if info.size == 0:
            return decode(self.data_type, self._data_in(frame))
        if info.kind is TypeKind.SIGNED_INTEGER and bits >> (self.length - 1) & 1:
            bits -= 1 << self.length
        return decode(self.data_type, (bits & ((1 << info.size * 8) - 1)).to_bytes(info.size, "little"))

    def _encoded(self, value: object) -> int:
        """The bits of `value`, checked against its type and its length."""
        if self.data_type is None:
            if not isinstance(value, (bytes, bytearray)):
                raise TypeError(f"{self._label()} has no type (no data sheet names it): give bytes")
            data = bytes(value)
            if len(data) != (self.length + 7) // 8:
                raise ValueError(f"{self._label()} takes {(self.length + 7) // 8} bytes, not {len(data)}")
        else:
            data = encode(self.data_type, value)  # type: ignore[arg-type]  # encode says in words what it refuses
        info = data_type_info(self.data_type) if self.data_type is not None else None
        if info is not None and info.size == 0 and len(data) * 8 > self.length:
            raise ValueError(f"{self._label()} carries {self.length // 8} bytes, not {len(data)}")
        signed = info is not None and info.kind is TypeKind.SIGNED_INTEGER
        number = int.from_bytes(data, "little", signed=signed)
        low, high = (-(1 << (self.length - 1)), (1 << (self.length - 1)) - 1) if signed else (0, (1 << self.length) - 1)
        if not low <= number <= high:
            raise ValueError(
                f"{number} does not fit the {self.length} bits {self._label()} is mapped with ({low}..{high})"
            )
        return number & ((1 << self.length) - 1)

    def _label(self) -> str:
        return f"{self.name!r}" if self.name else f"0x{self.index:04X}:{self.subindex}"

    def __repr__(self) -> str:
        where = f"0x{self.index:04X}:{self.subindex}, {self.length} bits"
        return f"<PdoVariable {self._label()} {where}, of {self.pdo_map.name}>"


class PdoMap:
    """One PDO: its communication parameters, the variables it maps, and
    its last frame. Changes stay here until save()."""

    def __init__(self, maps: PdoMaps, number: int) -> None:
        self._maps = maps
        self.number = number
        self.com_index = maps._com_base + number - 1
        self.map_index = maps._map_base + number - 1
        self.name: str = f"{maps._kind} {number}"
        # None: not known (neither read nor set).
        self._cob_id: Optional[int] = None
        self._enabled = False
        self._rtr_allowed: Optional[bool] = None  # None: as the node has it
        # The COB-ID entry as the node held it when last read or saved.
        self._node_entry: Optional[int] = None
        self._trans_type: Optional[int] = None
        self._inhibit_time: Optional[int] = None
        self._event_timer: Optional[int] = None
        self.map: List[PdoVariable] = []
        # Whether `map` is the node's mapping or the one to give it: a map
        # never read, cleared or added to leaves the node's as it is.
        self._mapping_known = False
        self._frame: bytes = b""
        self._lock = threading.Lock()
        self._received = threading.Condition(self._lock)
        self._receptions = 0
        self.timestamp: Optional[float] = None  # time.time() of the last reception
        self._callbacks: List[Callable[[PdoMap], object]] = []
        self._subscription: Optional[Subscription] = None
        self._release = weakref.finalize(self, lambda: None)
        self._subscribed_cob_id: Optional[int] = None
        self.period: Optional[float] = None
        self._sender: Optional[threading.Thread] = None
        self._stop_sending = threading.Event()

    # -- the communication parameters

    @property
    def cob_id(self) -> Optional[int]:
        """The CAN identifier, 0x001..0x7FF; None until read or set."""
        return self._cob_id

    @cob_id.setter
    def cob_id(self, value: int) -> None:
        self._cob_id = _number(f"{self.name}: COB-ID", value, 0x001, 0x7FF, _hex(3))

    @property
    def enabled(self) -> bool:
        """Whether the PDO exists (bit 31 of its COB-ID entry clear)."""
        return self._enabled

    @enabled.setter
    def enabled(self, value: bool) -> None:
        if not isinstance(value, bool):
            raise TypeError(f"{self.name}: enabled is True or False, not {value!r}")
        self._enabled = value

    @property
    def rtr_allowed(self) -> bool:
        """Whether the node answers a remote request for it (bit 30 clear)."""
        return self._rtr_allowed is not False

    @rtr_allowed.setter
    def rtr_allowed(self, value: bool) -> None:
        if not isinstance(value, bool):
            raise TypeError(f"{self.name}: rtr_allowed is True or False, not {value!r}")
        self._rtr_allowed = value

    @property
    def trans_type(self) -> Optional[int]:
        """0 synchronous after an event, 1..240 every n-th SYNC, 252 and 253
        on remote request, 254 and 255 event-driven."""
        return self._trans_type

    @trans_type.setter
    def trans_type(self, value: int) -> None:
        _number(f"{self.name}: transmission type", value, 0, 255)
        if 241 <= value <= 251:
            raise ValueError(f"{self.name}: transmission type {value} is reserved (241..251)")
        self._trans_type = value

    @property
    def inhibit_time(self) -> Optional[int]:
        """The least time between two of its frames, in 100 µs."""
        return self._inhibit_time

    @inhibit_time.setter
    def inhibit_time(self, value: int) -> None:
        self._inhibit_time = _number(f"{self.name}: inhibit time", value, 0, 0xFFFF)

    @property
    def event_timer(self) -> Optional[int]:
        """In ms; 0 is none."""
        return self._event_timer

    @event_timer.setter
    def event_timer(self, value: int) -> None:
        self._event_timer = _number(f"{self.name}: event timer", value, 0, 0xFFFF)

    # -- the mapping

    def __getitem__(self, key: Union[str, int, Tuple[int, int]]) -> PdoVariable:
        """By name ("Object.Sub", or a name the data sheet finds), by
        position (0..63), by index (0x0040 and up, its first sub-index
        mapped) or by (index, sub-index)."""
        variables = list(self.map)
        if isinstance(key, str):
            wanted = key.lower()
            found = [v for v in variables if v.name.lower() == wanted]
            sheet = self._maps._node.data_sheet
            if not found and sheet is not None:
                try:
                    entry = sheet.find_by_name(key)
                except KeyError:
                    entry = None
                if entry is not None:
                    found = [v for v in variables if (v.index, v.subindex) == (entry.index, entry.sub_index)]
            if found:
                return found[0]
            raise KeyError(f"{self.name} of node {self._maps._node.id} maps no entry named {key!r}")
        if isinstance(key, tuple) and len(key) == 2 and all(type(k) is int for k in key):
            found = [v for v in variables if (v.index, v.subindex) == key]
            where = f"entry 0x{key[0]:04X}:{key[1]}"
        elif isinstance(key, int) and not isinstance(key, bool):
            if 0 <= key < MAX_ENTRIES:
                found = variables[key : key + 1]
                where = f"variable at position {key}"
            else:
                found = [v for v in variables if v.index == key]
                where = f"entry of index 0x{key:04X}"
        else:
            raise TypeError(
                f"{self.name}: a variable is found by name, position, index or (index, sub-index), not {key!r}"
            )
        if found:
            return found[0]
        raise KeyError(f"{self.name} of node {self._maps._node.id} maps no {where}")

    def __iter__(self) -> Iterator[PdoVariable]:
        return iter(list(self.map))

    def __len__(self) -> int:
        return len(self.map)

    @property
    def length(self) -> int:
        """The bits the variables take."""
        return sum(v.length for v in self.map)

    def clear(self) -> None:
        """Maps nothing; save() gives the node the new mapping."""
        with self._lock:
            self.map = []
            self._frame = b""
            self._mapping_known = True

    def add_variable(self, index: Union[str, int], subindex: int = 0, length: Optional[int] = None) -> PdoVariable:
        """Maps one more entry, by name or by index and sub-index; its
        length in bits is its type's unless given (fewer bits for an
        integer: CiA 301 maps by bit length). A data type object
        0x0001..0x001F maps a gap."""
        variable = self._maps._variable(self, index, subindex, length)
        with self._lock:
            if len(self.map) >= MAX_ENTRIES:
                raise ValueError(f"{self.name} maps at most {MAX_ENTRIES} entries")
            bits = self.length + variable.length
            if bits > MAX_BITS:
                raise ValueError(
                    f"{self.name}: {variable._label()} would make {bits} bits; a PDO carries at most {MAX_BITS}"
                )
            variable.offset = self.length
            self.map.append(variable)
            self._mapping_known = True
            self._frame = self._frame.ljust((bits + 7) // 8, b"\0")
        return variable

    @property
    def data(self) -> bytes:
        """The last frame received, or what transmit() sends."""
        return self._frame

    def _set_bits(self, variable: PdoVariable, bits: int) -> None:
        with self._lock:
            if not any(v is variable for v in self.map):
                raise ValueError(f"{variable._label()} is no longer mapped by {self.name}")
            size = max((self.length + 7) // 8, len(self._frame))
            frame = int.from_bytes(self._frame, "little")
            mask = ((1 << variable.length) - 1) << variable.offset
            frame = (frame & ~mask) | (bits << variable.offset)
            self._frame = frame.to_bytes(size, "little")

    # -- reading and saving

    def read(self, from_od: bool = False) -> None:
        """The parameters as the node holds them, by SDO; with `from_od`,
        as its data sheet gives them (ParameterValue over DefaultValue,
        $NODEID resolved). KeyError when the node has no such PDO."""
        read = self._maps._reader(from_od)
        if not self._read_with(read):
            raise KeyError(
                f"node {self._maps._node.id} has no {self.name}: its COB-ID 0x{self.com_index:04X}:1 cannot be read"
            )

    def _read_with(self, read: _Reader) -> bool:
        cob_entry = _little(read(self.com_index, _COB_ID_SUB))
        if cob_entry is None:
            return False
        trans_type = _little(read(self.com_index, _TRANS_TYPE_SUB))
        inhibit = _little(read(self.com_index, _INHIBIT_TIME_SUB))
        timer = _little(read(self.com_index, _EVENT_TIMER_SUB))
        count = _little(read(self.map_index, 0))
        entries: List[int] = []
        if count is not None:
            if count > MAX_ENTRIES:
                raise ValueError(f"{self.name} of node {self._maps._node.id} maps {count} entries; at most 64 can be")
            for sub in range(1, count + 1):
                raw = _little(read(self.map_index, sub))
                if raw is None:
                    raise ValueError(
                        f"{self.name} of node {self._maps._node.id} maps {count} entries but "
                        f"0x{self.map_index:04X}:{sub} cannot be read"
                    )
                entries.append(raw)
        for sub, e in enumerate(entries, 1):
            if not e & 0xFF:
                raise ValueError(
                    f"{self.name} of node {self._maps._node.id}: 0x{self.map_index:04X}:{sub} maps "
                    f"0x{e >> 16:04X}:{(e >> 8) & 0xFF} with 0 bits"
                )
        variables = [self._maps._variable(self, e >> 16, (e >> 8) & 0xFF, e & 0xFF, from_node=True) for e in entries]
        if sum(v.length for v in variables) > MAX_BITS:
            raise ValueError(f"{self.name} of node {self._maps._node.id} maps more than {MAX_BITS} bits")
        with self._lock:
            self._take_entry(cob_entry)
            self._trans_type = None if trans_type is None else trans_type & 0xFF
            self._inhibit_time = None if inhibit is None else inhibit & 0xFFFF
            self._event_timer = None if timer is None else timer & 0xFFFF
            if count is not None:
                offset = 0
                for v in variables:
                    v.offset, offset = offset, offset + v.length
                self.map = variables
                self._frame = bytes((offset + 7) // 8)
                self._mapping_known = True
        self._follow(again=True)
        return True

    def _take_entry(self, entry: int) -> None:
        # A 29-bit identifier keeps its bits, so that save() does not cut it.
        self._cob_id = entry & (0x1FFFFFFF if entry & _EXTENDED else 0x7FF)
        self._enabled = not entry & _INVALID
        self._rtr_allowed = not entry & _NO_RTR
        self._node_entry = entry

    def _entry(self, now: int) -> int:
        """The COB-ID entry save() leaves, from the node's entry `now`."""
        cob_id = self._cob_id if self._cob_id is not None else now & (0x1FFFFFFF if now & _EXTENDED else 0x7FF)
        no_rtr = (now & _NO_RTR) if self._rtr_allowed is None else (0 if self._rtr_allowed else _NO_RTR)
        return cob_id | no_rtr | (_EXTENDED if cob_id > 0x7FF else 0) | (0 if self._enabled else _INVALID)

    def _writes(self, now: int) -> List[Tuple[int, int, bytes, str]]:
        """The SDO writes of save(), in CiA 301's order: the PDO disabled
        (as the node has it `now`), the mapping count 0, the entries, the
        count, the communication parameters, and the COB-ID as it is to be."""
        com, mapping = self.com_index, self.map_index
        writes = [(com, _COB_ID_SUB, (now | _INVALID).to_bytes(4, "little"), f"disable {self.name}")]
        if self._mapping_known:
            writes.append((mapping, 0, b"\0", "clear the mapping"))
            for sub, v in enumerate(self.map, 1):
                raw = v.index << 16 | v.subindex << 8 | v.length
                step = f"entry {sub}: 0x{v.index:04X}:{v.subindex}:{v.length}"
                writes.append((mapping, sub, raw.to_bytes(4, "little"), step))
            writes.append((mapping, 0, bytes([len(self.map)]), "count"))
        if self._trans_type is not None:
            writes.append((com, _TRANS_TYPE_SUB, bytes([self._trans_type]), "transmission type"))
        if self._inhibit_time is not None:
            writes.append((com, _INHIBIT_TIME_SUB, self._inhibit_time.to_bytes(2, "little"), "inhibit time"))
        if self._event_timer is not None:
            writes.append((com, _EVENT_TIMER_SUB, self._event_timer.to_bytes(2, "little"), "event timer"))
        entry = self._entry(now)
        if entry != now | _INVALID:
            step = f"enable {self.name}" if self._enabled else f"set the COB-ID of {self.name}"
            writes.append((com, _COB_ID_SUB, entry.to_bytes(4, "little"), step))
        return writes

    def save(self) -> None:
        """Gives the node these parameters by SDO. A map never read,
        cleared or added to leaves the node's mapping as it is. When the
        node refuses a step, what was written stays and the PDO stays
        disabled; the SdoAbortedError names the step."""
        if self.enabled and self._mapping_known and not self.map:
            raise ValueError(f"{self.name} maps nothing: add variables, or set enabled = False")
        node = self._maps._node
        now = self._node_entry
        if now is None:
            now = _little(node.sdo.upload(self.com_index, _COB_ID_SUB))
            assert now is not None
        for index, sub, value, step in self._writes(now):
            try:
                node.sdo.download(index, sub, value)
            except SdoAbortedError as error:
                error.args = (f"{self.name} of node {node.id}: {step}: {error}",)
                raise
        self._take_entry(self._entry(now))
        self._follow(again=True)

    # -- TPDOs received

    def subscribe(self) -> None:
        """Has the bridge forward this TPDO, to decode it as it comes; read()
        and save() do it for an enabled TPDO."""
        self._follow(again=True)

    def _follow(self, again: bool = False) -> None:
        """Subscribes to the COB-ID the map has now; `again` subscribes
        anew, for a bridge closed and opened since, which ended the last
        subscription."""
        # A data sheet's maps read without a link are followed once it is open.
        if self._maps._kind != "TPDO" or not self._maps._node.bridge.is_open:
            return
        wanted = self._cob_id if self.enabled and self._cob_id is not None and self._cob_id <= 0x7FF else None
        unchanged = wanted == self._subscribed_cob_id and (wanted is None or self._subscription is not None)
        if unchanged and not (again and wanted is not None):
            return
        if self._subscription is not None:
            self._release.detach()
            self._subscription.close()
            self._subscription = None
        self._subscribed_cob_id = None
        if wanted is not None:
            self._maps._listen(wanted)
            # The subscription only has the bridge forward it: the frames
            # come through on_pdo, so one queued is plenty.
            self._subscription = subscription = self._maps._node.bridge.subscribe(wanted, maxlen=1)
            self._subscribed_cob_id = wanted
            # A node dropped by its user stops the forwarding. Closing takes
            # the bridge's locks, which the thread the collector happens to
            # run on may hold: it is left to a thread of its own.
            self._release = weakref.finalize(self, _close_later, subscription)
            self._release.atexit = False

    def _on_frame(self, pdo: Pdo) -> None:
        with self._lock:
            if len(pdo.data) * 8 < self.length:
                return  # not the frame this mapping describes
            self._frame = bytes(pdo.data)
            self.timestamp = pdo.timestamp
            self._receptions += 1
            self._received.notify_all()
            callbacks = list(self._callbacks)
        for callback in callbacks:
            try:
                callback(self)
            except Exception:  # one callback must not keep the others from their frame
                log.exception("velkcanopen: a PDO map callback raised")

    def wait_for_reception(self, timeout: float = 10.0) -> Optional[float]:
        """Waits for the next frame of this TPDO; its timestamp, or None
        after `timeout` seconds without one."""
        if isinstance(timeout, bool) or not isinstance(timeout, (int, float)) or not 0 <= timeout <= 86400:
            raise ValueError(f"timeout {timeout!r}: 0..86400 seconds")
        self._follow()
        with self._lock:
            seen = self._receptions
            if not self._received.wait_for(lambda: self._receptions != seen, timeout):
                return None
            return self.timestamp

    def add_callback(self, callback: Callable[[PdoMap], object]) -> None:
        """Calls `callback(map)` on the package's dispatcher thread for each
        frame of this TPDO, once its variables hold it."""
        if not callable(callback):
            raise TypeError(f"{callback!r} is not callable")
        with self._lock:
            self._callbacks.append(callback)
        self._follow()

    def remote_request(self) -> None:
        """Asks the node to send this TPDO now."""
        if self._maps._kind != "TPDO":
            raise TypeError(f"{self.name} is sent by this side: transmit() it")
        self._maps._node.bridge.request_pdo(self._sendable_cob_id(), (self.length + 7) // 8)

    # -- RPDOs sent

    def _sendable_cob_id(self) -> int:
        if self._cob_id is None:
            raise ValueError(f"{self.name} has no COB-ID yet: read() it or set cob_id")
        if self._cob_id > 0x7FF:
            raise ValueError(f"{self.name} has a 29-bit COB-ID 0x{self._cob_id:X}, which the bridge does not carry")
        return self._cob_id

    def transmit(self) -> None:
        """Sends the RPDO once, from its variables."""
        if self._maps._kind != "RPDO":
            raise TypeError(f"{self.name} is sent by node {self._maps._node.id} itself: transmit RPDOs")
        cob_id = self._sendable_cob_id()
        with self._lock:
            frame = self._frame
        self._maps._node.bridge.transmit_pdo(cob_id, frame)

    def start(self, period: Optional[float] = None) -> None:
        """Sends the RPDO every `period` seconds from now, on a thread of its
        own, until stop() or until the bridge closes. Each send is due at
        start + n × period, so a late one does not push the rest back; one
        late by whole periods skips those it missed."""
        if self._maps._kind != "RPDO":
            raise TypeError(f"{self.name} is sent by node {self._maps._node.id} itself: start RPDOs")
        period = self.period if period is None else period
        if period is None:
            raise ValueError(f"{self.name}: give the period in seconds")
        if isinstance(period, bool) or not isinstance(period, (int, float)) or not math.isfinite(period):
            raise ValueError(f"{self.name}: period {period!r}: {_MIN_PERIOD}..{_MAX_PERIOD} seconds")
        if not _MIN_PERIOD <= period <= _MAX_PERIOD:
            raise ValueError(f"{self.name}: period {period!r}: {_MIN_PERIOD}..{_MAX_PERIOD} seconds")
        self._sendable_cob_id()
        self.stop()
        self.period = float(period)
        self._stop_sending = stop = threading.Event()
        bridge = self._maps._node.bridge

        def running() -> bool:
            return not stop.is_set() and bridge.is_open

        def send() -> None:
            try:
                self.transmit()
            except VelkCANopenError as error:
                # A lost link may come back; a closed bridge ends the thread.
                log.info("velkcanopen: sending %s: %s", self.name, error)
            except Exception:  # the schedule goes on; running() ends it
                if bridge.is_open:
                    log.exception("velkcanopen: sending %s", self.name)

        self._sender = threading.Thread(
            target=_run_schedule,
            args=(self.period, time.monotonic, stop.wait, send, running),
            name=f"velkcanopen {self.name} of node {self._maps._node.id}",
            daemon=True,
        )
        self._sender.start()

    def stop(self) -> None:
        """Ends periodic sending; safe to call again."""
        self._stop_sending.set()
        sender, self._sender = self._sender, None
        if sender is not None and sender is not threading.current_thread():
            sender.join()

    @property
    def is_sending(self) -> bool:
        """Whether start()'s thread still sends."""
        sender = self._sender
        return sender is not None and sender.is_alive()

    def __repr__(self) -> str:
        cob = "no COB-ID" if self._cob_id is None else f"COB-ID 0x{self._cob_id:X}"
        return f"<PdoMap {self.name} of node {self._maps._node.id}, {cob}, {len(self.map)} variables>"


def _run_schedule(
    period: float,
    clock: Callable[[], float],
    wait: Callable[[float], object],
    send: Callable[[], None],
    running: Callable[[], bool],
) -> None:
    """Calls `send` at start + n × period while `running()`, asked at least
    every 100 ms; `wait` sleeps (and may return early)."""
    start = clock()
    n = 0
    while True:
        deadline = start + n * period
        while True:
            now = clock()
            if now >= deadline or not running():
                break
            wait(min(deadline - now, _WAIT_STEP))
        if not running():
            return
        send()
        # Deadlines missed whole are skipped, as the SYNC producer skips
        # them: a late send goes once, and a burst of stale values is worth
        # less than the next one on time.
        n = next_sync(start, period, clock(), n)


class PdoMaps:
    """A node's TPDOs or RPDOs by number: `node.tpdo[1]`, or by its
    communication or mapping index (`node.tpdo[0x1A00]`). Holds those the
    data sheet describes (1..4 without one); any other number 1..512 is
    made when asked for."""

    def __init__(self, node: Node, kind: str) -> None:
        self._node = node
        self._kind = kind  # "TPDO" or "RPDO"
        transmit = kind == "TPDO"
        self._com_base = 0x1800 if transmit else 0x1400
        self._map_base = 0x1A00 if transmit else 0x1600
        self._maps: Dict[int, PdoMap] = {}
        self._listening: Dict[int, bool] = {}
        self._listen_lock = threading.Lock()
        sheet = node.data_sheet
        if sheet is None:
            numbers = list(range(1, 5))
        else:
            numbers = [n for n in range(1, MAX_PDO_NUMBER + 1) if sheet.find_object(self._com_base + n - 1)]
        for n in numbers:
            self._maps[n] = PdoMap(self, n)

    @property
    def map(self) -> Dict[int, PdoMap]:
        return dict(self._maps)

    def __getitem__(self, key: int) -> PdoMap:
        if isinstance(key, bool) or not isinstance(key, int):
            raise TypeError(f"{self._kind}s are found by number 1..512 or by index, not {key!r}")
        number = key
        for base in (self._com_base, self._map_base):
            if base <= key < base + MAX_PDO_NUMBER:
                number = key - base + 1
        if not 1 <= number <= MAX_PDO_NUMBER:
            raise KeyError(
                f"{self._kind} {key}: {self._kind}s are numbered 1..512, or found by "
                f"0x{self._com_base:04X}.. or 0x{self._map_base:04X}.."
            )
        found = self._maps.get(number)
        if found is None:
            found = self._maps[number] = PdoMap(self, number)
        return found

    def __iter__(self) -> Iterator[int]:
        return iter(sorted(self._maps))

    def __len__(self) -> int:
        return len(self._maps)

    def __contains__(self, key: object) -> bool:
        return key in self._maps

    def keys(self) -> List[int]:
        return sorted(self._maps)

    def values(self) -> List[PdoMap]:
        return [self._maps[n] for n in sorted(self._maps)]

    def items(self) -> List[Tuple[int, PdoMap]]:
        return [(n, self._maps[n]) for n in sorted(self._maps)]

    def read(self, from_od: bool = False) -> None:
        """Reads every map held (see PdoMap.read); those the node turns out
        not to have are dropped."""
        read = self._reader(from_od)
        for number in sorted(self._maps):
            if not self._maps[number]._read_with(read):
                del self._maps[number]

    def save(self) -> None:
        """Saves every map that was read or changed."""
        for pdo_map in self.values():
            if pdo_map._cob_id is not None or pdo_map._mapping_known:
                pdo_map.save()

    def stop(self) -> None:
        """Ends the periodic sending of every map."""
        for pdo_map in self.values():
            pdo_map.stop()

    # -- for the maps

    def _reader(self, from_od: bool) -> _Reader:
        node = self._node
        if from_od:
            if node.data_sheet is None:
                raise ValueError(f"node {node.id} has no data sheet to read its PDOs from: node(id, eds=...)")
            sheet = node.data_sheet

            def from_sheet(index: int, sub: int) -> Optional[bytes]:
                entry = sheet.find(index, sub)
                if entry is None:
                    return None
                try:
                    return entry_value(entry, node.id)
                except ValueError as error:
                    raise ValueError(f"{sheet.file_name}: 0x{index:04X}:{sub}: {error}") from None

            return from_sheet

        def by_sdo(index: int, sub: int) -> Optional[bytes]:
            try:
                return node.sdo.upload(index, sub)
            except SdoAbortedError as error:
                # An entry the node lacks; a bridge that gave up on the node is no answer.
                if error.by_bridge:
                    raise
                return None

        return by_sdo

    def _variable(
        self, pdo_map: PdoMap, key: Union[str, int], subindex: int, length: Optional[int], from_node: bool = False
    ) -> PdoVariable:
        """The variable add_variable() maps; one the node maps (`from_node`)
        is taken with the length it has."""
        sheet = self._node.data_sheet
        entry: Optional[Entry] = None
        if isinstance(key, str):
            if sheet is None:
                raise KeyError(f"{key!r}: entries are found by name only with a data sheet (node(id, eds=...))")
            entry = sheet.find_by_name(key)
            index, subindex = entry.index, entry.sub_index
        else:
            index = _number(f"{pdo_map.name}: index", key, 0, 0xFFFF, _hex(4))
            _number(f"{pdo_map.name}: sub-index of 0x{index:04X}", subindex, 0, 0xFF)
            entry = sheet.find(index, subindex) if sheet is not None else None
        if length is not None:
            _number(f"{pdo_map.name}: length of 0x{index:04X}:{subindex}", length, 1, MAX_BITS)
        data_type: Optional[DataType] = None
        name = ""
        if 0x0001 <= index <= 0x001F and subindex == 0:
            info = data_type_info(index)
            data_type = None if info is None else info.type
            name = f"Dummy {info.name}" if info is not None else f"Dummy 0x{index:04X}"
        elif entry is not None:
            data_type = entry.basic_type
            assert sheet is not None
            name = sheet.entry_name(entry)
        label = f"{name!r}" if name else f"0x{index:04X}:{subindex}"
        info = None if data_type is None else data_type_info(data_type)
        if from_node and length is not None:
            return PdoVariable(pdo_map, index, subindex, length, data_type, name)
        if info is None:
            if length is None:
                raise ValueError(
                    f"{pdo_map.name}: 0x{index:04X}:{subindex} has no type (no data sheet names it): "
                    f"give its length in bits"
                )
            return PdoVariable(pdo_map, index, subindex, length, None, name)
        if info.size == 0:
            if length is None or length % 8:
                raise ValueError(
                    f"{pdo_map.name}: {label} is a {info.name}: give its length in whole bytes (8, 16, ... bits)"
                )
        elif info.kind is TypeKind.REAL:
            if length not in (None, info.size * 8):
                raise ValueError(f"{pdo_map.name}: {label} is a {info.name}, mapped with {info.size * 8} bits only")
        elif info.kind is TypeKind.BOOLEAN:
            if length is not None and length > 8:
                raise ValueError(f"{pdo_map.name}: {label} is a BOOLEAN, mapped with 1..8 bits")
        elif length is not None and length > info.size * 8:
            raise ValueError(f"{pdo_map.name}: {label} is a {info.name}, mapped with 1..{info.size * 8} bits")
        if length is None:
            # CiA 301 maps a BOOLEAN as one bit.
            length = 1 if info.kind is TypeKind.BOOLEAN else info.size * 8
        return PdoVariable(pdo_map, index, subindex, length, data_type, name)

    def _listen(self, cob_id: int) -> None:
        # A handler is never taken back: one per COB-ID, handing each frame
        # to whichever map has that COB-ID now.
        with self._listen_lock:
            if self._listening.get(cob_id):
                return
            self._listening[cob_id] = True
        # The bridge holds the handler for good; it must not hold the node.
        maps = weakref.ref(self)

        def hand_on(pdo: Pdo) -> None:
            alive = maps()
            if alive is not None:
                alive._hand_on(pdo)

        self._node.bridge.on_pdo(hand_on, cob_id)

    def _hand_on(self, pdo: Pdo) -> None:
        for pdo_map in list(self._maps.values()):
            if pdo_map._subscribed_cob_id == pdo.cob_id:
                pdo_map._on_frame(pdo)


def _close_later(subscription: Subscription) -> None:
    threading.Thread(target=subscription.close, name="velkcanopen PDO map release", daemon=True).start()
