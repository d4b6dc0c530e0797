# SPDX-License-Identifier: MIT
"""python-can's interface "velk": the bridge's bus as a BusABC.

    import can

    with can.Bus(interface="velk", channel="192.168.1.20") as bus:
        bus.send(Message(arbitration_id=0x601, data=[0x40, 0x18, 0x10, 1, 0, 0, 0, 0], is_extended_id=False))
        print(bus.recv(1.0))

The bridge forwards the 11-bit COB-IDs it was told, and transmits what it
is given: the bus's filters become that list (all 2,048 ids without one).
Needs python-can; the rest of the package does not."""

from __future__ import annotations

import logging
import threading
from typing import Any, List, Optional, Sequence, Set, Tuple

try:
    from can.bus import BusABC, BusState
    from can.exceptions import CanInitializationError, CanInterfaceNotImplementedError, CanOperationError
    from can.message import Message
    from can.typechecking import AutoDetectedConfig, CanFilters
except ImportError as error:  # the package itself works without python-can
    raise ImportError(f"velkcanopen.pycan needs python-can (pip install python-can): {error}") from error

from ._address import address_integer, address_text
from ._library import LibraryNotFoundError
from . import bridge as _bridge_module
from .bridge import Bridge
from .errors import VelkCANopenError
from .pdo import Pdo, Subscription

log = logging.getLogger("velkcanopen.pycan")

STANDARD_IDS = 2048
# One filter per id is the most that can mean anything; a longer list is a
# mistake that would take seconds to expand.
MAX_FILTERS = STANDARD_IDS
# python-can's filters compare 32-bit values (socketcan's flags included).
_FILTER_BITS = 0xFFFFFFFF
# The longest a receive waits before it looks at the link again: a lost link
# without reconnecting, or a Bridge closed by its owner, ends a wait of any
# length within this.
_LOOK_AGAIN = 0.25
# Said by python-can's tools and configuration for every interface; nothing
# the bridge could do differently with them.
_IGNORED_OPTIONS = frozenset({"single_handle"})


def matching_ids(filters: Optional[CanFilters]) -> List[int]:
    """The 11-bit ids python-can's software filtering lets through for
    `filters`: all of them for None or none given, none for a filter with
    `extended: True`. Raises TypeError or ValueError in words."""
    if filters is None:
        return list(range(STANDARD_IDS))
    if isinstance(filters, (str, bytes, dict)) or not isinstance(filters, Sequence):
        raise TypeError(f"can_filters {filters!r}: a list of dicts with can_id and can_mask")
    if len(filters) > MAX_FILTERS:
        raise ValueError(f"can_filters: {len(filters):,} filters, more than the {MAX_FILTERS:,} ids they could name")
    if not filters:
        return list(range(STANDARD_IDS))
    ids: Set[int] = set()
    for number, entry in enumerate(filters):
        can_id, can_mask, extended = _filter_fields(entry, number)
        if extended or len(ids) == STANDARD_IDS:
            continue
        # python-can's own test: (can_id ^ id) & can_mask == 0.
        ids.update(n for n in range(STANDARD_IDS) if (can_id ^ n) & can_mask == 0)
    return sorted(ids)


def _filter_fields(entry: object, number: int) -> Tuple[int, int, bool]:
    where = f"can_filters[{number}]"
    if not isinstance(entry, dict):
        raise TypeError(f"{where} {entry!r}: a dict with can_id and can_mask")
    unknown = set(entry) - {"can_id", "can_mask", "extended"}
    if unknown:
        raise ValueError(f"{where}: unknown keys {sorted(map(str, unknown))}; a filter has can_id, can_mask, extended")
    fields = []
    for key in ("can_id", "can_mask"):
        if key not in entry:
            raise ValueError(f"{where} has no {key}")
        value = entry[key]
        if isinstance(value, bool) or not isinstance(value, int):
            raise TypeError(f"{where}[{key!r}] {value!r}: an int 0..0x{_FILTER_BITS:X}")
        if not 0 <= value <= _FILTER_BITS:
            raise ValueError(f"{where}[{key!r}] {value}: 0..0x{_FILTER_BITS:X}")
        fields.append(value)
    extended = entry.get("extended", False)
    if not isinstance(extended, bool):
        raise TypeError(f"{where}['extended'] {extended!r}: True or False")
    return fields[0], fields[1], extended


def unsendable(msg: Message) -> Optional[str]:
    """Why the bridge cannot put `msg` on its bus as it is, or None."""
    if msg.is_error_frame:
        return "the bridge sends no error frames"
    if msg.is_fd:
        return "the bridge's bus is classic CAN: no FD frames"
    if msg.is_extended_id:
        return (
            f"the bridge sends 11-bit ids only, not the 29-bit 0x{msg.arbitration_id:08X} "
            f"(python-can's Message is 29-bit unless is_extended_id=False)"
        )
    if not 0 <= msg.arbitration_id < STANDARD_IDS:
        return f"arbitration_id 0x{msg.arbitration_id:X} is no 11-bit id (0..0x7FF)"
    if msg.is_remote_frame:
        if not 0 <= msg.dlc <= 8:
            return f"a remote frame asks for 0..8 bytes, not a dlc of {msg.dlc}"
        return None
    if len(msg.data) > 8:
        return f"a classic CAN frame carries at most 8 bytes, not {len(msg.data)}"
    if msg.dlc != len(msg.data):
        return f"dlc {msg.dlc} is not the {len(msg.data)} bytes of data"
    return None


class VelkBus(BusABC):
    """The bus behind a bridge, for python-can (interface "velk").

    `channel` is the bridge's address (IPv4 or host name); `timeout`
    (seconds) and `reconnect` are the Bridge's: a lost link is made again
    unless `reconnect=False`. Or `bridge=` an open Bridge of the process
    (the library drives one link per process), which shutdown() leaves
    open. At most `maxlen` received frames wait unread, the oldest giving
    way."""

    def __init__(
        self,
        channel: Optional[str] = None,
        can_filters: Optional[CanFilters] = None,
        *,
        bridge: Optional[Bridge] = None,
        timeout: float = 10.0,
        reconnect: bool = True,
        maxlen: int = 1_000_000,
        **options: Any,
    ) -> None:
        self._check_options(options)
        matching_ids(can_filters)  # refused before any link is made
        self._lock = threading.Lock()
        self._shut = False
        self._subscription: Optional[Subscription] = None
        self._stopped = threading.Event()
        self._maxlen = maxlen
        self._warned_lost = False
        self._bridge, self._owned = self._open(channel, bridge, timeout, reconnect)
        where = address_text(self._bridge.address)
        self.channel = channel if channel else where
        self.channel_info = f"velk bridge {where}" + ("" if self._owned else " (a Bridge of the program's)")
        try:
            super().__init__(self.channel, can_filters=can_filters)
        except BaseException:
            if self._owned:
                self._bridge.close()
            raise

    @staticmethod
    def _check_options(options: Any) -> None:
        if options.get("fd"):
            raise ValueError("fd: the bridge's bus is classic CAN")
        if options.get("receive_own_messages"):
            raise ValueError("receive_own_messages: the bridge does not hand back what it sent")
        for name in ("bitrate", "data_bitrate"):
            if options.get(name) is not None:
                log.warning("velk: %s ignored: the bridge runs at the rate of its CAN configuration", name)
        for name in sorted(set(options) - _IGNORED_OPTIONS - {"fd", "receive_own_messages", "bitrate", "data_bitrate"}):
            log.warning("velk: option %s=%r ignored: the interface has no such option", name, options[name])

    @staticmethod
    def _open(channel: Optional[str], bridge: Optional[Bridge], timeout: float, reconnect: bool) -> Tuple[Bridge, bool]:
        if channel is not None and not isinstance(channel, str):
            raise TypeError(f"channel {channel!r}: the bridge's address as text, e.g. '192.168.1.20'")
        if bridge is not None:
            if not isinstance(bridge, Bridge):
                raise TypeError(f"bridge {bridge!r}: a velkcanopen.Bridge, not {type(bridge).__name__}")
            if not bridge.is_open:
                raise CanInitializationError(
                    f"the Bridge to {address_text(bridge.address)} given is not open: open it first"
                )
            if channel and address_integer(channel) != bridge.address:
                raise ValueError(f"channel {channel!r} is not {address_text(bridge.address)}, the Bridge given")
            return bridge, False
        if not channel:
            raise ValueError("channel: the bridge's address (IPv4 or host name), or bridge= an open Bridge")
        try:
            made = Bridge(channel, timeout, reconnect=reconnect)
        except LibraryNotFoundError as error:
            raise CanInterfaceNotImplementedError(f"velk: {error}") from error
        try:
            return made.open(), True
        except VelkCANopenError as error:
            # The library drives one link per process: one already open is
            # the one to give.
            hint = "; give the open one as bridge=" if _bridge_module._current is not None else ""
            raise CanInitializationError(f"opening the bridge at {channel}: {error}{hint}", error.code) from error

    # -- filters: the bridge's list of forwarded COB-IDs

    def set_filters(self, filters: Optional[CanFilters] = None) -> None:
        """Has the bridge forward the 11-bit ids the filters let through
        (every id without a filter), in place of those before; frames of the
        old list not yet read are dropped. python-can filters again what
        arrives, so that a frame received on the way agrees too."""
        ids = matching_ids(filters)
        # A copy: python-can filters again with what it keeps, which must
        # stay what was registered.
        kept: Optional[CanFilters] = [entry.copy() for entry in filters] if filters else None
        with self._lock:
            if self._shut:
                raise CanOperationError("the bus is shut down")
            try:
                new = self._bridge.subscribe(*ids, maxlen=self._maxlen) if ids else None
            except VelkCANopenError as error:
                raise CanOperationError(f"registering the filters' ids: {error}", error.code) from error
            old, self._subscription = self._subscription, new
            self._filters = kept
        if old is not None:
            self._close_quietly(old)

    @staticmethod
    def _close_quietly(subscription: Subscription) -> None:
        try:
            subscription.close()
        except VelkCANopenError as error:
            log.warning("velk: the bridge was not told to stop forwarding: %s", error)

    # -- receiving

    def _recv_internal(self, timeout: Optional[float]) -> Tuple[Optional[Message], bool]:
        subscription = self._subscription
        if self._shut:
            raise CanOperationError("the bus is shut down")
        wait = _LOOK_AGAIN if timeout is None else max(0.0, min(timeout, _LOOK_AGAIN))
        pdo: Optional[Pdo] = None
        if subscription is not None:
            pdo = subscription.get(wait)
        else:
            self._stopped.wait(wait)
        if pdo is None:
            self._check_link(subscription)
            return None, False
        return self._message(pdo), False

    def _message(self, pdo: Pdo) -> Message:
        return Message(
            timestamp=pdo.timestamp,
            arbitration_id=pdo.cob_id,
            is_extended_id=False,
            is_remote_frame=pdo.remote,
            dlc=len(pdo.data),
            data=None if pdo.remote else pdo.data,
            is_rx=True,
            channel=self.channel,
        )

    def _check_link(self, subscription: Optional[Subscription]) -> None:
        """Raises when no frame can come any more; None returned meanwhile
        (a link being made again) keeps a Notifier or can.logger running."""
        if self._shut:
            raise CanOperationError("the bus is shut down")
        where = address_text(self._bridge.address)
        try:
            state = self._bridge.link_state
        except VelkCANopenError as error:
            raise CanOperationError(f"the link to {where}: {error}", error.code) from error
        if state == "closed":
            raise CanOperationError(f"the Bridge to {where} was closed: no frames come")
        if state == "lost" and not self._bridge.reconnect:
            raise CanOperationError(f"the link to {where} was lost and is not made again (reconnect is off)")
        if state == "lost" and not self._warned_lost:
            self._warned_lost = True
            log.warning("velk: the link to %s was lost; frames resume once it is made again", where)
        elif state != "lost":
            self._warned_lost = False
        if subscription is not None and subscription._closed and subscription is self._subscription:
            raise CanOperationError(f"the frames of {where} stopped coming: the stream ended")

    # -- sending

    def send(self, msg: Message, timeout: Optional[float] = None) -> None:
        """Puts a data frame or a remote frame on the bridge's bus, once the
        bridge acknowledged it (the Bridge's timeout bounds the wait;
        `timeout` is not used)."""
        if not isinstance(msg, Message):
            raise TypeError(f"send {msg!r}: a Message, not {type(msg).__name__}")
        if self._shut:
            raise CanOperationError("not sent: the bus is shut down")
        why = unsendable(msg)
        if why is not None:
            raise CanOperationError(f"not sent: {why}")
        try:
            if msg.is_remote_frame:
                self._bridge.request_pdo(msg.arbitration_id, msg.dlc)
            else:
                self._bridge.transmit_pdo(msg.arbitration_id, bytes(msg.data))
        except VelkCANopenError as error:
            raise CanOperationError(f"sending 0x{msg.arbitration_id:03X}: {error}", error.code) from error

    # -- the bus's state

    @property
    def state(self) -> BusState:
        """ACTIVE while the link is up; ERROR while it is lost, and once
        closed or shut down."""
        if self._shut:
            return BusState.ERROR
        return BusState.ACTIVE if self._bridge.link_state in ("open", "silent") else BusState.ERROR

    @state.setter
    def state(self, new_state: BusState) -> None:
        if not isinstance(new_state, BusState):
            raise TypeError(f"state {new_state!r}: a BusState")
        if new_state is not BusState.ACTIVE:
            raise CanOperationError(f"the bridge takes part in the bus actively only, it has no {new_state.name}")

    def shutdown(self) -> None:
        """Stops forwarding the bus's ids, and closes the Bridge it opened
        (not one it was given). Safe to call again."""
        with self._lock:
            if self._shut:
                return
            self._shut = True
            subscription, self._subscription = self._subscription, None
        self._stopped.set()
        super().shutdown()
        if subscription is not None:
            self._close_quietly(subscription)
        if self._owned:
            self._bridge.close()

    @staticmethod
    def _detect_available_configs() -> List[AutoDetectedConfig]:
        # Finding bridges broadcasts on every network of the machine:
        # can.detect_available_configs() asks every interface, and must not
        # do that. velkcanopen.discover() finds them when asked to.
        return []
