# SPDX-License-Identifier: MIT
"""The package for asyncio: commands are awaited while they run on a worker
thread, off the event loop; PDOs and events are iterated with `async for`.

    async with velkcanopen.aio.Bridge("192.168.1.20") as bridge:
        print(await bridge.firmware())
        async with bridge.subscribe(0x181) as pdos:
            async for pdo in pdos:
                ...
"""

from __future__ import annotations

import asyncio
import functools
from pathlib import Path
from typing import Any, Callable, Dict, Generic, Optional, Tuple, TypeVar, Union

from . import bridge as sync
from ._stream import _Stream
from .eds import DataSheet

T = TypeVar("T")


class Stream(Generic[T]):
    """A subscription or an event stream of the event loop's own."""

    def __init__(self, stream: "_Stream[T]", timeout: Optional[float]) -> None:
        self._stream = stream
        self._timeout = timeout
        self._loop = asyncio.get_running_loop()
        self._queue: "asyncio.Queue[Optional[T]]" = asyncio.Queue()
        # What came before the stream was handed over goes first.
        with stream._ready:
            while stream._items:
                self._queue.put_nowait(stream._items.popleft())
            stream.forward = self._forward

    def _forward(self, item: Optional[T]) -> None:
        self._loop.call_soon_threadsafe(self._queue.put_nowait, item)

    def __aiter__(self) -> "Stream[T]":
        return self

    async def __anext__(self) -> T:
        try:
            item = await asyncio.wait_for(self._queue.get(), self._timeout)
        except asyncio.TimeoutError:
            raise StopAsyncIteration from None
        if item is None:
            raise StopAsyncIteration
        return item

    def close(self) -> None:
        self._stream.close()

    async def __aenter__(self) -> "Stream[T]":
        return self

    async def __aexit__(self, *exc: object) -> None:
        await asyncio.get_running_loop().run_in_executor(None, self._stream.close)


class Node:
    """A node whose entries are read and written with await."""

    def __init__(self, bridge: "Bridge", node: sync.Node) -> None:
        self._bridge, self.sync = bridge, node
        self.id = node.id

    async def read(self, key: Union[str, int], subindex: Optional[int] = None) -> Any:
        """The entry by name, or by index (and sub-index), typed as `raw` is."""
        return await self._bridge.run(lambda: self._variable(key, subindex).raw)

    async def write(self, key: Union[str, int], value: Any, subindex: Optional[int] = None) -> None:
        def write() -> None:
            self._variable(key, subindex).raw = value

        await self._bridge.run(write)

    def _variable(self, key: Union[str, int], subindex: Optional[int]) -> sync.Variable:
        if isinstance(key, str):
            variable = self.sync.sdo[key]
            if not isinstance(variable, sync.Variable):
                raise TypeError(
                    f"{key!r} is a record or an array of node {self.sync.id}: read or write one of its entries, "
                    f"by its name ('{key}.<entry>') or with the index and a sub-index"
                )
            return variable
        return self.sync.sdo.entry(key, subindex or 0)

    async def upload(self, index: int, subindex: int = 0) -> bytes:
        return await self._bridge.run(self.sync.sdo.upload, index, subindex)

    async def download(self, index: int, subindex: int, data: bytes) -> None:
        await self._bridge.run(self.sync.sdo.download, index, subindex, data)

    async def state(self) -> str:
        return await self._bridge.run(lambda: self.sync.nmt.state)

    async def set_state(self, state: str) -> None:
        def set_state() -> None:
            self.sync.nmt.state = state

        await self._bridge.run(set_state)


class Bridge:
    """velkcanopen.Bridge for asyncio; `sync` is the Bridge beneath."""

    def __init__(self, address: Union[str, int], timeout: float = 10.0, **options: Any) -> None:
        self.sync = sync.Bridge(address, timeout, **options)

    async def run(self, function: Callable[..., T], *args: Any) -> T:
        """Runs any blocking call of the package on a worker thread."""
        loop = asyncio.get_running_loop()
        return await loop.run_in_executor(None, functools.partial(function, *args))

    async def open(self) -> "Bridge":
        await self.run(self.sync.open)
        return self

    async def close(self) -> None:
        await self.run(self.sync.close)

    async def __aenter__(self) -> "Bridge":
        return await self.open()

    async def __aexit__(self, *exc: object) -> None:
        await self.close()

    async def firmware(self) -> Tuple[int, int]:
        return await self.run(lambda: self.sync.firmware)

    async def link_state(self) -> str:
        return await self.run(lambda: self.sync.link_state)

    async def nodes(self) -> Dict[int, sync.Presence]:
        return await self.run(self.sync.nodes)

    def node(self, node_id: int, eds: Union[str, Path, DataSheet, None] = None) -> Node:
        return Node(self, self.sync.node(node_id, eds))

    async def transmit_pdo(self, cob_id: int, data: bytes = b"") -> None:
        await self.run(self.sync.transmit_pdo, cob_id, data)

    async def request_pdo(self, cob_id: int, length: int) -> None:
        await self.run(self.sync.request_pdo, cob_id, length)

    def subscribe(self, *cob_ids: int, timeout: Optional[float] = None, maxlen: int = 1_000_000) -> "Stream[sync.Pdo]":
        """PDOs of `cob_ids`. Registering them with the bridge is a short
        command, run at once on this thread."""
        return Stream(self.sync.subscribe(*cob_ids, timeout=timeout, maxlen=maxlen), timeout)

    def events(self, timeout: Optional[float] = None, maxlen: int = 100_000) -> "Stream[sync.Event]":
        return Stream(self.sync.events(timeout=timeout, maxlen=maxlen), timeout)
