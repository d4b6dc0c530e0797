# SPDX-License-Identifier: MIT
"""A node's object dictionary by SDO: entries by name or number, typed."""

from __future__ import annotations

import ctypes
from typing import TYPE_CHECKING, Any, Optional, Union

from ._library import SdoResult
from .datatypes import DataType, data_type_by_short_name, decode, encode
from .errors import BufferTooSmallError, SdoAbortedError

if TYPE_CHECKING:
    from .node import Node

_SDO_SUCCESS, _SDO_BRIDGE_FAILURE, _SDO_ABORTED = 1, 3, 4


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
            # One copy in C: slicing the array first builds a list of every byte.
            return ctypes.string_at(buffer, result.size)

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
