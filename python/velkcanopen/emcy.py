# SPDX-License-Identifier: MIT
"""Each node's emergencies: those still active, a bounded log of all, a wait
for the next and callbacks, fed from the bridge's emergency events."""

from __future__ import annotations

import collections
import logging
import math
import threading
import time
import weakref
from typing import TYPE_CHECKING, Callable, Deque, Dict, List, Optional, Tuple

from .events import Emergency

if TYPE_CHECKING:
    from .bridge import Bridge
    from .node import Node

log = logging.getLogger("velkcanopen")

DEFAULT_LOG_LENGTH = 1000

# How long a wait goes without looking whether its bridge closed.
_STEP = 0.1

EmcyCallback = Callable[[Emergency], object]


def is_error_reset(code: int) -> bool:
    """Whether an emergency code says the node's errors are gone: 0000h "no
    error" and the rest of 00xxh, "error reset"."""
    return code & 0xFF00 == 0


class EmcyLog:
    """One node's emergencies, by python-canopen's names: `active`, `log`,
    `reset()`, `wait()` and `add_callback()`."""

    def __init__(self, bridge: Bridge, node_id: int, maxlen: int = DEFAULT_LOG_LENGTH) -> None:
        self.node_id = node_id
        self._bridge = weakref.ref(bridge)
        self._log: Deque[Emergency] = collections.deque(maxlen=maxlen)
        self._active: Dict[int, Emergency] = {}
        self._maxlen = maxlen
        self._callbacks: List[EmcyCallback] = []
        self._changed = threading.Condition()
        # Each waiting call's wanted code and where its emergency goes.
        self._waiters: List[Tuple[Optional[int], List[Emergency]]] = []

    @property
    def active(self) -> List[Emergency]:
        """The emergencies since the node last said "error reset" (a code of
        00xxh), the newest of each code, oldest first."""
        with self._changed:
            return list(self._active.values())

    @property
    def log(self) -> List[Emergency]:
        """Every emergency received, resets too, oldest first; the last
        `maxlen` (1000) at most."""
        with self._changed:
            return list(self._log)

    def reset(self) -> None:
        """Forgets the log and the active emergencies; the node is not told."""
        with self._changed:
            self._log.clear()
            self._active.clear()

    def add_callback(self, callback: EmcyCallback) -> EmcyCallback:
        """Calls `callback(emergency)` for each of the node's emergencies,
        resets too, on the package's dispatcher thread. Usable as a
        decorator."""
        if not callable(callback):
            raise TypeError(f"an emergency callback must be callable, not {type(callback).__name__}")
        with self._changed:
            self._callbacks.append(callback)
        return callback

    def wait(self, code: Optional[int] = None, timeout: Optional[float] = 10.0) -> Optional[Emergency]:
        """The node's next emergency (of error code `code`, if given) to
        arrive from now; None once `timeout` seconds passed without one
        (None waits for ever) or when the bridge is closed."""
        if code is not None:
            if isinstance(code, bool) or not isinstance(code, int):
                raise TypeError(f"emergency code {code!r} ({type(code).__name__}): give a number 0..0xFFFF")
            if not 0 <= code <= 0xFFFF:
                raise ValueError(f"emergency code {code}: 0..0xFFFF")
        if timeout is not None:
            if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
                raise TypeError(f"time-out {timeout!r} ({type(timeout).__name__}): give seconds, or None")
            if not 0 <= timeout < math.inf:  # NaN fails this too
                raise ValueError(f"time-out {timeout!r}: 0 seconds or more, finite (None waits for ever)")
        until = None if timeout is None else time.monotonic() + timeout
        found: List[Emergency] = []
        waiter = (code, found)
        with self._changed:
            self._waiters.append(waiter)
            try:
                while not found:
                    bridge = self._bridge()
                    if bridge is None or not bridge.is_open:
                        return None
                    step = _STEP if until is None else min(_STEP, until - time.monotonic())
                    if step <= 0:
                        return None
                    self._changed.wait(step)
                return found[0]
            finally:
                self._waiters.remove(waiter)

    def _add(self, emergency: Emergency) -> None:
        with self._changed:
            self._log.append(emergency)
            if is_error_reset(emergency.code):
                self._active.clear()
            else:
                self._active.pop(emergency.code, None)
                if len(self._active) >= self._maxlen:
                    del self._active[next(iter(self._active))]
                self._active[emergency.code] = emergency
            for wanted, found in self._waiters:
                if not found and (wanted is None or wanted == emergency.code):
                    found.append(emergency)
            self._changed.notify_all()
            callbacks = list(self._callbacks)
        for callback in callbacks:
            try:
                callback(emergency)
            except Exception:  # one callback must not keep the others from theirs
                log.exception("velkcanopen: an emergency callback of node %d raised", self.node_id)


class _BridgeLogs:
    """The logs of one bridge's nodes. Holds no reference to the bridge, so
    that the bridge (which holds this through its handler) can go."""

    def __init__(self) -> None:
        self._logs: Dict[int, EmcyLog] = {}

    def log_of(self, bridge: Bridge, node_id: int) -> EmcyLog:
        found = self._logs.get(node_id)
        if found is None:
            found = self._logs[node_id] = EmcyLog(bridge, node_id)
        return found

    def hand_on(self, emergency: Emergency) -> None:
        found = self._logs.get(emergency.node)
        if found is not None:
            found._add(emergency)


_registry: "weakref.WeakKeyDictionary[Bridge, _BridgeLogs]" = weakref.WeakKeyDictionary()
_registry_lock = threading.Lock()


def emergency_log(node: Node) -> EmcyLog:
    """The emergency log of `node`'s id on its bridge: one for each, shared
    by every Node object of that id, fed from the first one's making on."""
    bridge = node.bridge
    with _registry_lock:
        logs = _registry.get(bridge)
        if logs is None:
            logs = _registry[bridge] = _BridgeLogs()
            bridge.on_emergency(logs.hand_on)
        return logs.log_of(bridge, node.id)
