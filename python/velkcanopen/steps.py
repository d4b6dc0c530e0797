# SPDX-License-Identifier: MIT
"""Test steps for rigs: waits for what a test expects of the network (a
state, a heartbeat, a PDO value, an emergency) within a time-out, each
ending in a StepTimeoutError that says what came instead.

Each step listens from the moment it is called: what arrived before does
not count. Where the step is to see the answer to an action, the action
goes in `trigger`, which the step runs once it listens."""

from __future__ import annotations

import collections
import contextlib
import threading
import time
from typing import TYPE_CHECKING, Any, Callable, Deque, Generator, Iterable, List, Optional, Tuple, Union

from . import _checks
from ._stream import MAX_TIMEOUT, _Stream
from .errors import ClosedError, EmergencyTimeoutError, HeartbeatTimeoutError, PdoTimeoutError
from .errors import StateTimeoutError, UnexpectedEmergencyError, VelkCANopenError
from .emcy import is_error_reset
from .events import Emergency, NodeEvent
from .nmt import _STATES
from .pdo import Pdo
from .pdo_map import PdoVariable

if TYPE_CHECKING:
    from .bridge import Bridge
    from .node import Node

NodeLike = Union["Node", int]
Trigger = Optional[Callable[[], object]]

# How often the bridge is asked for a node's state while a wait goes on; a
# node event or a heartbeat asks at once.
_POLL = 0.25
# What one wait keeps of what arrives before it looks: a step reads as
# fast as the dispatcher hands on, so only a stalled one loses any.
_HELD = 100_000
# How many runs of what came instead a time-out's message names.
_SHOWN = 8

# A heartbeat's state byte (bit 7 is node guarding's toggle).
_HEARTBEAT_STATES = {0x00: "BOOT-UP", 0x04: "STOPPED", 0x05: "OPERATIONAL", 0x7F: "PRE-OPERATIONAL"}
_WAITABLE = ("OPERATIONAL", "PRE-OPERATIONAL", "STOPPED", "BOOT-UP")
_HEARTBEAT_BASE = 0x700


def _timeout(value: object) -> float:
    return _checks.seconds(value, "timeout", 0.0, MAX_TIMEOUT)


def _trigger(trigger: Trigger) -> None:
    if trigger is not None and not callable(trigger):
        raise TypeError(f"trigger {trigger!r}: a function to call once the step listens, or None")


def _node_id(node: object) -> int:
    """The id of a Node (or of a node id)."""
    found = getattr(node, "id", node)
    return _checks.node_id(found)


def heartbeat_state(data: bytes) -> str:
    """The state a heartbeat (or node guarding answer) names."""
    value = data[0] & 0x7F
    return _HEARTBEAT_STATES.get(value, f"0x{value:02X}")


class _Runs:
    """What came, as runs of equal words, the last few kept: "PRE-OPERATIONAL
    ×3, STOPPED"."""

    def __init__(self) -> None:
        self._runs: Deque[List[Any]] = collections.deque(maxlen=_SHOWN)
        self.count = 0
        self.items: Deque[Any] = collections.deque(maxlen=_SHOWN)

    def add(self, words: str, item: Any = None) -> None:
        self.count += 1
        self.items.append(words if item is None else item)
        if self._runs and self._runs[-1][0] == words:
            self._runs[-1][1] += 1
        else:
            self._runs.append([words, 1])

    def __str__(self) -> str:
        shown = ", ".join(w if n == 1 else f"{w} ×{n}" for w, n in self._runs)
        earlier = self.count - sum(n for _, n in self._runs)
        return f"... {shown}" if earlier else shown


class _Listener:
    """What the bridge hands on from the moment it is made (the PDOs of
    `cob_ids` and, with `events`, its events) in one queue, in order."""

    def __init__(self, bridge: "Bridge", cob_ids: Iterable[int] = (), events: bool = False) -> None:
        self._items: Deque[Any] = collections.deque(maxlen=_HELD)
        self._ready = threading.Condition()
        self.ended = False
        self._streams: List[_Stream[Any]] = []
        cob_ids = tuple(cob_ids)
        try:
            if events:
                self._take_from(bridge.events(maxlen=_HELD))
            if cob_ids:
                self._take_from(bridge.subscribe(*cob_ids, maxlen=_HELD))
        except BaseException:
            self.close()
            raise

    def _take_from(self, stream: _Stream[Any]) -> None:
        self._streams.append(stream)
        # What came before the hand-over moves with it, in order.
        with stream._ready:
            stream.forward = self._put
            early = list(stream._items)
            stream._items.clear()
        for item in early:
            self._put(item)

    def _put(self, item: Any) -> None:
        with self._ready:
            if item is None:
                self.ended = True
            else:
                self._items.append(item)
            self._ready.notify()

    def get(self, until: float) -> Any:
        """The next item, or None at the monotonic time `until` or once the
        bridge closed."""
        with self._ready:
            while not self._items and not self.ended:
                left = until - time.monotonic()
                if left <= 0:
                    return None
                self._ready.wait(left)
            return self._items.popleft() if self._items else None

    def close(self) -> None:
        for stream in self._streams:
            try:
                stream.close()
            except VelkCANopenError:
                pass  # a bridge lost meanwhile has forgotten it anyway

    def __enter__(self) -> "_Listener":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def _closed(what: str) -> ClosedError:
    return ClosedError(f"{what}: the bridge was closed while the step waited", -2)


def _heard(
    bridge: "Bridge", cob_ids: Iterable[int], events: bool, seconds: float, trigger: Trigger, what: str
) -> Generator[Any, None, None]:
    """What comes, from before `trigger` runs until `seconds` after;
    ClosedError (for `what`) if the bridge closes meanwhile."""
    with _Listener(bridge, cob_ids, events) as heard:
        if trigger is not None:
            trigger()
        until = time.monotonic() + seconds
        item = heard.get(until)
        while item is not None:
            yield item
            item = heard.get(until)
        if heard.ended:
            raise _closed(what)


# ---- node.nmt.wait_for_state, node.wait_for_heartbeat ------------------------------


def wait_for_state(node: "Node", state: str, timeout: float, trigger: Trigger = None) -> str:
    if not isinstance(state, str):
        raise TypeError(f"NMT state {state!r} ({type(state).__name__}): one of {', '.join(_WAITABLE)}")
    wanted = state.strip().upper()
    if wanted not in _WAITABLE:
        raise ValueError(f"NMT state {state!r}: a node can be waited for in {', '.join(_WAITABLE)}")
    seconds = _timeout(timeout)
    _trigger(trigger)
    what = f"waiting for node {node.id} to be {wanted}"
    seen = _Runs()
    with _Listener(node.bridge, (_HEARTBEAT_BASE + node.id,), events=True) as heard:
        if trigger is not None:
            trigger()
        until = time.monotonic() + seconds
        while True:
            now = node.nmt.state
            seen.add(f"{now} (bridge)")
            if now == wanted:
                return wanted
            if time.monotonic() >= until:
                break
            poll = min(until, time.monotonic() + _POLL)
            while True:
                item = heard.get(poll)
                if item is None:
                    break
                if isinstance(item, Pdo) and item.data and not item.remote:
                    said = heartbeat_state(item.data)
                    seen.add(f"{said} (heartbeat)")
                    if said == wanted:
                        return wanted
                elif isinstance(item, NodeEvent) and item.node == node.id:
                    break  # something changed: the bridge is asked now
            if heard.ended:
                raise _closed(what)
    raise StateTimeoutError(f"node {node.id} was not {wanted} within {seconds:g} s; seen: {seen}", seen.items)


def wait_for_heartbeat(node: "Node", timeout: float, trigger: Trigger = None) -> str:
    seconds = _timeout(timeout)
    _trigger(trigger)
    cob_id = _HEARTBEAT_BASE + node.id
    seen = _Runs()
    what = f"waiting for a heartbeat of node {node.id}"
    with contextlib.closing(_heard(node.bridge, (cob_id,), True, seconds, trigger, what)) as heard:
        for item in heard:
            if isinstance(item, Pdo):
                if item.data and not item.remote:
                    return heartbeat_state(item.data)
                seen.add("an empty frame" if not item.remote else "a remote frame")
            elif isinstance(item, NodeEvent) and item.node == node.id:
                seen.add("a node event")
    try:
        held = f"the bridge holds it as {node.nmt.state}, {node.presence.value}"
    except VelkCANopenError as error:
        held = f"its state could not be asked for ({error})"
    instead = f"; came instead: {seen}" if seen.count else ""
    raise HeartbeatTimeoutError(
        f"no heartbeat of node {node.id} (0x{cob_id:03X}) within {seconds:g} s{instead}; {held} "
        f"(a producer heartbeat time 0x1017 of 0 sends none)",
        seen.items,
    )


# ---- bridge.expect_pdo -------------------------------------------------------------


def _mapped(bridge: "Bridge", name: str) -> PdoVariable:
    """The variable of the one TPDO read or saved so far that maps `name`."""
    found: List[PdoVariable] = []
    for node in sorted(list(bridge._nodes), key=lambda n: n.id):
        for pdo_map in node.tpdo.values():
            if not pdo_map._mapping_known:
                continue
            try:
                found.append(pdo_map[name])
            except KeyError:
                pass
    if not found:
        raise KeyError(
            f"no TPDO maps {name!r}: read the maps of the node that sends it first (node.tpdo.read()), "
            f"or give its COB-ID"
        )
    if len(found) > 1:
        where = ", ".join(f"{v.pdo_map.name} of node {v.pdo_map._maps._node.id}" for v in found)
        raise ValueError(f"{name!r} is mapped by {where}: give one, as node.tpdo[n][{name!r}]")
    return found[0]


def _target(bridge: "Bridge", what: object) -> Tuple[int, Optional[PdoVariable], str]:
    """The COB-ID to listen to, the variable to decode, and their words."""
    if isinstance(what, str):
        what = _mapped(bridge, what)
    if isinstance(what, PdoVariable):
        pdo_map = what.pdo_map
        node = pdo_map._maps._node
        if pdo_map._maps._kind != "TPDO":
            raise ValueError(f"{what._label()} is mapped by {pdo_map.name} of node {node.id}: a node receives it")
        if pdo_map.cob_id is None or not pdo_map.enabled:
            state = "not read" if pdo_map.cob_id is None else "disabled"
            raise ValueError(f"{pdo_map.name} of node {node.id} is {state}: read it (node.tpdo.read()) or enable it")
        return pdo_map.cob_id, what, f"{what._label()} of {pdo_map.name} of node {node.id}"
    cob_id = _checks.integer(what, "COB-ID", 0, 0x7FF, 3)
    return cob_id, None, "its data"


def _matcher(condition: object) -> Tuple[Callable[[Any], bool], str]:
    if condition is None:
        return (lambda value: True), "any"
    if callable(condition):
        test = condition
        name = getattr(condition, "__name__", "")
        words = f"for which {name}() held" if name and name != "<lambda>" else "for which the condition held"
        return (lambda value: bool(test(value))), words
    return (lambda value: bool(value == condition)), f"equal to {condition!r}"


def expect_pdo(bridge: "Bridge", what: object, condition: object, timeout: float, trigger: Trigger = None) -> Any:
    cob_id, variable, label = _target(bridge, what)
    test, wanted = _matcher(condition)
    seconds = _timeout(timeout)
    _trigger(trigger)
    seen = _Runs()
    what = f"waiting for PDO 0x{cob_id:03X}"
    with contextlib.closing(_heard(bridge, (cob_id,), False, seconds, trigger, what)) as heard:
        for pdo in heard:
            if pdo.remote:
                continue  # a request for it, not it
            if variable is None:
                value: Any = pdo.data
            elif len(pdo.data) * 8 < variable.pdo_map.length:
                seen.add(f"a frame of {len(pdo.data)} bytes, short of the mapping")
                continue
            else:
                value = variable._value_in(pdo.data)
            if test(value):
                return pdo if variable is None else value
            seen.add(pdo.data.hex(" ").upper() if variable is None else repr(value), value)
    instead = f"{seen.count} came that did not match, the last: {seen}" if seen.count else "none came at all"
    which = "" if wanted == "any" else f" with {label} {wanted}"
    raise PdoTimeoutError(f"no PDO 0x{cob_id:03X}{which} within {seconds:g} s: {instead}", seen.items)


# ---- bridge.expect_emergency, bridge.no_emergency ----------------------------------


def _words(emergency: Emergency) -> str:
    return f"node {emergency.node}: 0x{emergency.code:04X} ({emergency.meaning})"


def _code(code: object) -> Optional[int]:
    return None if code is None else _checks.integer(code, "emergency code", 0, 0xFFFF, 4)


def expect_emergency(
    bridge: "Bridge", node: NodeLike, code: object, timeout: float, trigger: Trigger = None
) -> Emergency:
    node_id = _node_id(node)
    wanted = _code(code)
    seconds = _timeout(timeout)
    _trigger(trigger)
    seen = _Runs()
    what = f"waiting for an emergency of node {node_id}"
    with contextlib.closing(_heard(bridge, (), True, seconds, trigger, what)) as heard:
        for item in heard:
            if not isinstance(item, Emergency):
                continue
            if item.node == node_id and wanted in (None, item.code):
                return item
            seen.add(_words(item), item)
    which = "" if wanted is None else f" 0x{wanted:04X}"
    instead = f"came instead: {seen}" if seen.count else "none came at all"
    raise EmergencyTimeoutError(f"no emergency{which} of node {node_id} within {seconds:g} s; {instead}", seen.items)


class NoEmergency:
    """Raises UnexpectedEmergencyError, when its block ends, for an
    emergency (of `node`, if given) that came while it ran."""

    def __init__(self, bridge: "Bridge", node: Optional[NodeLike]) -> None:
        self._bridge = bridge
        self._node = None if node is None else _node_id(node)
        self._heard: Optional[_Listener] = None

    def _counts(self, item: object) -> bool:
        # An error reset says errors are gone: no error came.
        return (
            isinstance(item, Emergency)
            and not is_error_reset(item.code)
            and self._node in (None, item.node)
        )

    def _raise(self, emergency: Emergency, within: str) -> None:
        raise UnexpectedEmergencyError(f"an emergency came {within}: {_words(emergency)}", emergency)

    def __enter__(self) -> "NoEmergency":
        self._heard = _Listener(self._bridge, events=True)
        return self

    def __exit__(self, kind: object, error: object, trace: object) -> None:
        heard, self._heard = self._heard, None
        if heard is None:
            return
        with heard:
            if kind is not None:
                return  # the block's own error says more
            item = heard.get(0.0)
            while item is not None:
                if self._counts(item):
                    self._raise(item, "in the block")
                item = heard.get(0.0)

    def during(self, seconds: float) -> None:
        seconds = _checks.seconds(seconds, "during", 0.0, MAX_TIMEOUT)
        with contextlib.closing(_heard(self._bridge, (), True, seconds, None, "watching for emergencies")) as heard:
            for item in heard:
                if self._counts(item):
                    self._raise(item, f"within {seconds:g} s")
