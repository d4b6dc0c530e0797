# SPDX-License-Identifier: MIT
"""What the dispatcher hands one reader, in order and bounded."""

from __future__ import annotations

import collections
import threading
from typing import TYPE_CHECKING, Callable, Deque, Iterator, Optional, Sequence, TypeVar

if TYPE_CHECKING:
    from .bridge import Bridge

T = TypeVar("T")

# Far beyond what a reader can mean to fall behind by, and short of what
# would take the machine's memory: a PDO held costs about 200 bytes.
MAX_ITEMS = 10_000_000
# A day: a longer wait is a mistake, not a plan (None waits for ever).
MAX_TIMEOUT = 86_400.0


def check_stream_limits(timeout: Optional[float], maxlen: int) -> None:
    """Raises, in words, for a `timeout` or `maxlen` a stream cannot have."""
    if isinstance(maxlen, bool) or not isinstance(maxlen, int):
        raise TypeError(f"maxlen {maxlen!r}: a whole number of items, 1..{MAX_ITEMS:,}")
    if not 1 <= maxlen <= MAX_ITEMS:
        raise ValueError(f"maxlen {maxlen}: a stream holds 1..{MAX_ITEMS:,} items")
    if timeout is None:
        return
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
        raise TypeError(f"timeout {timeout!r}: seconds as a number, or None to wait for ever")
    if not 0 <= timeout <= MAX_TIMEOUT:
        raise ValueError(f"timeout {timeout}: 0..{MAX_TIMEOUT:.0f} seconds, or None to wait for ever")


class _Stream(Iterator[T]):
    """What the dispatcher hands one reader: kept in order, `maxlen` at most
    (the oldest go first, counted in `lost`). A stream the program no longer
    holds is released as if closed."""

    def __init__(self, bridge: "Bridge", timeout: Optional[float], maxlen: int) -> None:
        check_stream_limits(timeout, maxlen)
        self._bridge = bridge
        self._timeout = timeout
        self._items: Deque[T] = collections.deque(maxlen=maxlen)
        self._maxlen = maxlen
        self._ready = threading.Condition()
        self._closed = False
        self.lost = 0
        # The bridge's name for it while it is attached.
        self._token = -1
        # Where items go instead of the stream's own queue (the asyncio face
        # sends them to its event loop); called with None at the end.
        self.forward: Optional[Callable[[Optional[T]], None]] = None

    def _put(self, item: T) -> None:
        self._put_many((item,))

    def _put_many(self, items: Sequence[T]) -> None:
        with self._ready:
            if self._closed:
                return
            if self.forward is not None:
                for item in items:
                    self.forward(item)
                return
            if len(items) > self._maxlen:
                self.lost += len(items) - self._maxlen
                items = items[-self._maxlen :]
            # Made room for one by one: a reader takes items without the
            # lock, and each taken here is one lost.
            for _ in range(len(self._items) + len(items) - self._maxlen):
                try:
                    self._items.popleft()
                except IndexError:
                    break
                self.lost += 1
            self._items.extend(items)
            self._ready.notify()

    def get(self, timeout: Optional[float] = None) -> Optional[T]:
        """The next item, or None once `timeout` seconds passed without one
        (None waits for ever) or the stream was closed."""
        # A deque's popleft is atomic: while items wait, no lock is taken.
        try:
            return self._items.popleft()
        except IndexError:
            pass
        with self._ready:
            if not self._items and not self._ready.wait_for(lambda: self._items or self._closed, timeout):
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
        """Ends the stream and releases what it holds (a subscription's
        COB-IDs are no longer forwarded). Safe to call again."""
        self._end()
        self._bridge._detach(self)

    def _end(self) -> None:
        with self._ready:
            if self._closed:
                return
            self._closed = True
            self._ready.notify_all()
            forward = self.forward
        if forward is not None:
            forward(None)

    def __enter__(self) -> "_Stream[T]":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()
