# SPDX-License-Identifier: MIT
"""What the dispatcher hands one reader, in order and bounded."""

from __future__ import annotations

import collections
import threading
from typing import TYPE_CHECKING, Callable, Deque, Iterator, Optional, TypeVar

if TYPE_CHECKING:
    from .bridge import Bridge

T = TypeVar("T")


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
