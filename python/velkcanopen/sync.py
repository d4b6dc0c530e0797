# SPDX-License-Identifier: MIT
"""The SYNC producer: SYNC (COB-ID 0x80) sent through the bridge at a fixed
period, on a thread of its own."""

from __future__ import annotations

import logging
import math
import threading
import time
from typing import TYPE_CHECKING, Callable, Optional

from .errors import VelkCANopenError

if TYPE_CHECKING:
    from .bridge import Bridge

log = logging.getLogger("velkcanopen")

SYNC_COB_ID = 0x80
MIN_PERIOD = 0.001
MAX_PERIOD = 60.0
# CiA 301's synchronous counter overflow value: 0 sends no counter byte,
# 2..240 a counter running 1..that value (1 is reserved).
MAX_COUNTER = 240

# How long a waiting producer goes without looking whether it was stopped
# or its bridge closed.
_STEP = 0.1


def next_sync(start: float, period: float, now: float, sent: int) -> int:
    """The number of the SYNC to send after SYNC `sent` went out at `now`,
    SYNC k being due at `start` + k × `period`: the next one, or, when the
    send was late, the first one due after `now`. So a late SYNC goes once
    and the ones after it keep their times: the schedule never drifts."""
    return max(sent + 1, math.floor((now - start) / period) + 1)


def run_schedule(
    start: float,
    period: float,
    first: int,
    send: Callable[[int], bool],
    clock: Callable[[], float],
    sleep: Callable[[float], bool],
) -> None:
    """Calls `send(k)` at each deadline `start` + k × `period` from SYNC
    `first` on, until `send` says False or `sleep(seconds)` (which waits
    at most that long) says True."""
    number = first
    while True:
        deadline = start + number * period
        remaining = deadline - clock()
        while remaining > 0:
            if sleep(remaining):
                return
            remaining = deadline - clock()
        if not send(number):
            return
        number = next_sync(start, period, clock(), number)


def _check_period(period: object) -> float:
    if isinstance(period, bool) or not isinstance(period, (int, float)):
        raise TypeError(f"SYNC period {period!r} ({type(period).__name__}): give seconds as a number")
    if not MIN_PERIOD <= period <= MAX_PERIOD:  # NaN fails this too
        raise ValueError(f"SYNC period {period!r} s: {MIN_PERIOD}..{MAX_PERIOD:g} seconds")
    return float(period)


def _whole(value: object, what: str) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{what} {value!r} ({type(value).__name__}): give a whole number")
    return value


class SyncProducer:
    """Sends SYNC through the bridge: once with `transmit()`, or every
    `period` seconds from `start(period)` until `stop()` or the bridge
    closes."""

    cob_id = SYNC_COB_ID

    def __init__(self, bridge: Bridge) -> None:
        self._bridge = bridge
        self._lock = threading.Lock()
        self._thread: Optional[threading.Thread] = None
        self._stop = threading.Event()
        self.period: Optional[float] = None
        self.sent = 0
        self.error: Optional[VelkCANopenError] = None

    def transmit(self, count: Optional[int] = None) -> None:
        """Sends one SYNC; with `count` (1..240) it carries that counter
        byte."""
        if count is None:
            self._bridge.transmit_pdo(self.cob_id)
            return
        if not 1 <= _whole(count, "SYNC counter") <= MAX_COUNTER:
            raise ValueError(f"SYNC counter {count}: 1..{MAX_COUNTER}")
        self._bridge.transmit_pdo(self.cob_id, bytes([count]))

    def start(self, period: Optional[float] = None, *, counter: int = 0) -> None:
        """Sends SYNC every `period` seconds (0.001..60; None: the last
        run's), the first now.
        Each is due at the start time + k × `period`: one sent late does not
        push the others back, and SYNCs whose time passed while one was late
        are not sent. With `counter` (2..240) each carries a counter byte
        running 1..`counter`. A producer already running is stopped first;
        an error of the first send is raised here, of a later one kept in
        `error` (with `reconnect` the producer goes on through a lost
        link)."""
        if period is None and self.period is None:
            raise ValueError("SYNC period: give it in seconds, 0.001..60 (no earlier run has one)")
        seconds = _check_period(self.period if period is None else period)
        overflow = _whole(counter, "SYNC counter overflow")
        if overflow != 0 and not 2 <= overflow <= MAX_COUNTER:
            raise ValueError(f"SYNC counter overflow {overflow}: 0 (no counter) or 2..{MAX_COUNTER}")
        self.stop()
        with self._lock:
            self._stop.clear()
            self.period, self.sent, self.error = seconds, 0, None
            start = time.monotonic()
            self._send(overflow)
            self._thread = threading.Thread(
                target=self._run, args=(start, seconds, overflow), name="velkcanopen SYNC", daemon=True
            )
            self._thread.start()

    def stop(self) -> None:
        """Stops sending; safe to call when not running."""
        with self._lock:
            thread, self._thread = self._thread, None
            self._stop.set()
        if thread is not None and thread is not threading.current_thread():
            thread.join()

    @property
    def is_running(self) -> bool:
        thread = self._thread
        return thread is not None and thread.is_alive()

    def _send(self, overflow: int) -> None:
        if overflow:
            self.transmit(self.sent % overflow + 1)
        else:
            self.transmit()
        self.sent += 1

    def _run(self, start: float, period: float, overflow: int) -> None:
        failing = False

        def send(number: int) -> bool:
            nonlocal failing
            try:
                self._send(overflow)
            except VelkCANopenError as error:
                if self._bridge.reconnect and self._bridge.is_open:
                    if not failing:
                        log.warning("velkcanopen: SYNC not sent, trying on: %s", error)
                    failing = True
                    return True
                self.error = error
                log.warning("velkcanopen: the SYNC producer stops: %s", error)
                return False
            if failing:
                log.info("velkcanopen: SYNC sent again")
            failing = False
            return True

        def sleep(seconds: float) -> bool:
            return self._stop.wait(min(seconds, _STEP)) or not self._bridge.is_open

        run_schedule(start, period, 1, send, time.monotonic, sleep)
