# SPDX-License-Identifier: MIT
"""A node's object dictionary by SDO: entries by name or number, typed.

With a data sheet the dictionary is a mapping, as python-canopen's is:
`0x1018 in sdo`, `len(sdo)`, `for index in sdo`, `sdo.items()`, and the
same over an object's sub-indices. Without one only what needs no listing
works (`sdo[0x2000][1]`, `sdo.entry(...)`); the rest raises
NoDataSheetError."""

from __future__ import annotations

import ctypes
import io
from collections.abc import Iterator, Mapping
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Tuple, Union, overload

from . import _checks, _text
from ._library import SdoResult
from .datatypes import DataType, DataTypeInfo, TypeKind, data_type_by_short_name, data_type_info, decode, encode
from .eds import AmbiguousNameError, DataSheet, Entry, Object, UnknownNameError
from .errors import BufferTooSmallError, NoDataSheetError, SdoAbortedError

if TYPE_CHECKING:
    from .node import Node

_SDO_SUCCESS, _SDO_BRIDGE_FAILURE, _SDO_ABORTED = 1, 3, 4

# The library counts bytes in 32 bits.
MAX_SDO_BYTES = 0x7FFFFFFF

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


def _where(index: int, subindex: int) -> str:
    return f"0x{index:04X}:{subindex}"


def _no_sheet(node: Node, what: str) -> NoDataSheetError:
    return NoDataSheetError(
        f"{what}: node {node.id} has no data sheet to list or name its entries; give one with "
        f"bridge.node({node.id}, eds=...)"
    )


class Sdo(Mapping[int, "SdoObject"]):
    """A node's object dictionary by SDO: `sdo["Device name"]`,
    `sdo["Identity object"]["Vendor-ID"]`, `sdo[0x1018][4]`, `sdo[0x1017]`
    for sub-index 0 of a VAR, or `sdo.entry(0x2000, 1, "u16")` to give the
    type where no data sheet does. As a mapping it holds the data sheet's
    objects by index."""

    def __init__(self, node: Node) -> None:
        self._node = node
        self._named_sheet: Optional[DataSheet] = None
        self._objects_by_name: Dict[str, List[Object]] = {}

    # A view of a node, not a value: compared and hashed as itself, not
    # as a mapping is (which would list both sides).
    __eq__ = object.__eq__
    __hash__ = object.__hash__

    def _sheet(self, what: str) -> DataSheet:
        sheet = self._node.data_sheet
        if sheet is None:
            raise _no_sheet(self._node, what)
        return sheet

    @overload
    def __getitem__(self, key: int) -> "SdoObject": ...

    @overload
    def __getitem__(self, key: str) -> Union["Variable", "SdoObject"]: ...

    def __getitem__(self, key: Union[str, int]) -> Union["Variable", "SdoObject"]:
        if isinstance(key, str):
            found = self._named(key)
            if isinstance(found, Object):
                return SdoObject(self._node, found.index)
            return self._variable(found)
        if isinstance(key, bool) or not isinstance(key, int):
            raise TypeError(f"sdo[{key!r}]: an index 0x0000..0xFFFF or a name, not {type(key).__name__}")
        return SdoObject(self._node, _checks.index(key))

    def __contains__(self, key: object) -> bool:
        sheet = self._sheet(f"{key!r} in sdo")
        if isinstance(key, str):
            try:
                self._named(key)
            except KeyError:
                return False
            return True
        return isinstance(key, int) and not isinstance(key, bool) and key in sheet.objects

    def __iter__(self) -> Iterator[int]:
        return iter(list(self._sheet("listing the dictionary").objects))

    def __len__(self) -> int:
        return len(self._sheet("counting the dictionary's objects").objects)

    def _named(self, name: str) -> Union[Entry, Object]:
        """The entry of `name` (as find_by_name knows it), or the ARRAY or
        RECORD object of that name."""
        sheet = self._sheet(f"sdo[{name!r}]")
        # The sheet remembers the entries it found by name; the ARRAY and
        # RECORD objects by name are indexed here, once per sheet.
        if sheet is not self._named_sheet:
            self._objects_by_name = {}
            for o in sheet.objects.values():
                if o.has_sub_indices:
                    self._objects_by_name.setdefault(_text.lower(o.name), []).append(o)
            self._named_sheet = sheet
        objects = self._objects_by_name.get(_text.lower(name), [])
        if len(objects) > 1:
            raise AmbiguousNameError(
                f"{sheet.file_name}: the name '{name}' is ambiguous: objects "
                f"{', '.join(f'0x{o.index:04X}' for o in objects)} have it; give the index"
            )
        if objects:
            return objects[0]
        return sheet.find_by_name(name)

    def _variable(self, entry: Entry) -> "Variable":
        sheet = self._node.data_sheet
        name = sheet.entry_name(entry) if sheet is not None else entry.name
        return Variable(self._node, entry.index, entry.sub_index, entry.basic_type, name, entry)

    def entry(self, index: int, subindex: int = 0, data_type: TypeName = None) -> "Variable":
        _checks.index(index)
        _checks.subindex(subindex)
        sheet = self._node.data_sheet
        sheet_entry = sheet.find(index, subindex) if sheet else None
        typed = _data_type(data_type)
        if typed is None and sheet_entry is not None:
            typed = sheet_entry.basic_type
        name = sheet.entry_name(sheet_entry) if sheet_entry and sheet else None
        return Variable(self._node, index, subindex, typed, name, sheet_entry)

    def _upload_buffer(self, index: int, subindex: int) -> Tuple["ctypes.Array[ctypes.c_uint8]", int]:
        """The entry in a buffer of the library's making, and its size."""
        bridge, node = self._node.bridge, self._node.id
        _checks.index(index)
        _checks.subindex(subindex)
        size = 256
        while True:
            buffer = (ctypes.c_uint8 * size)()
            result = SdoResult()
            try:
                bridge._call(
                    f"SDO read {_where(index, subindex)} of node {node}",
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
            return buffer, result.size

    def upload(self, index: int, subindex: int = 0) -> bytes:
        """The entry's bytes, of any size."""
        buffer, size = self._upload_buffer(index, subindex)
        # One copy in C: slicing the array first builds a list of every byte.
        return ctypes.string_at(buffer, size)

    def download(self, index: int, subindex: int, data: bytes) -> None:
        """Writes `data`, of any size, to the entry."""
        if len(data) > MAX_SDO_BYTES:
            raise ValueError(f"{len(data)} bytes for {_where(index, subindex)}: the library moves at most {MAX_SDO_BYTES}")
        raw = (ctypes.c_uint8 * max(1, len(data))).from_buffer_copy(bytes(data) or b"\0")
        self._download_buffer(index, subindex, raw, len(data))

    def _download_buffer(self, index: int, subindex: int, buffer: "ctypes.Array[ctypes.c_uint8]", length: int) -> None:
        bridge, node = self._node.bridge, self._node.id
        _checks.index(index)
        _checks.subindex(subindex)
        result = SdoResult()
        bridge._call(
            f"SDO write {_where(index, subindex)} of node {node}",
            bridge._lib.CAN_SDOWrite,
            node,
            index,
            subindex,
            buffer,
            length,
            ctypes.byref(result),
        )
        self._raise_for(result, index, subindex)

    def _raise_for(self, result: SdoResult, index: int, subindex: int) -> None:
        if result.status == _SDO_SUCCESS:
            return
        raise SdoAbortedError(self._node.id, index, subindex, result.abortCode, result.status == _SDO_BRIDGE_FAILURE)


def _of_sub_index_0(name: str) -> Any:
    """A property of an object that is that of its sub-index 0."""

    def get(self: "SdoObject") -> Any:
        return getattr(self[0], name)

    def set(self: "SdoObject", value: Any) -> None:
        setattr(self[0], name, value)

    return property(get, set, doc=f"`{name}` of sub-index 0, which a VAR object is")


class SdoObject(Mapping[int, "Variable"]):
    """An object of the dictionary: its sub-indices by number, or by name
    with a data sheet; as a mapping, the sub-indices the sheet lists. A VAR
    object is its own sub-index 0: `raw`, `data`, `bits`, ... act on it."""

    def __init__(self, node: Node, index: int) -> None:
        self._node, self.index = node, _checks.index(index)

    # The same object of the same node, not the same items (which would
    # mean listing both).
    def __eq__(self, other: object) -> bool:
        return isinstance(other, SdoObject) and other._node is self._node and other.index == self.index

    def __hash__(self) -> int:
        return hash((id(self._node), self.index))

    @property
    def od(self) -> Optional[Object]:
        """The object as the data sheet describes it; None without one."""
        sheet = self._node.data_sheet
        return None if sheet is None else sheet.find_object(self.index)

    @property
    def name(self) -> Optional[str]:
        o = self.od
        return None if o is None else o.name

    def _entries(self, what: str) -> Dict[int, Entry]:
        sheet = self._node.data_sheet
        if sheet is None:
            raise _no_sheet(self._node, what)
        o = sheet.find_object(self.index)
        return {} if o is None else o.entries

    def __getitem__(self, subindex: Union[int, str]) -> "Variable":
        if isinstance(subindex, str):
            return self._node.sdo._variable(self._named(subindex))
        if isinstance(subindex, bool) or not isinstance(subindex, int):
            raise TypeError(
                f"sdo[0x{self.index:04X}][{subindex!r}]: a sub-index 0..255 or a name, not {type(subindex).__name__}"
            )
        return self._node.sdo.entry(self.index, subindex)

    def _named(self, name: str) -> Entry:
        entries = self._entries(f"sdo[0x{self.index:04X}][{name!r}]")
        wanted = _text.lower(name)
        for e in entries.values():
            if _text.lower(e.name) == wanted:
                return e
        sheet = self._node.data_sheet
        assert sheet is not None
        if not entries:
            raise UnknownNameError(f"{sheet.file_name} has no object 0x{self.index:04X}")
        names = ", ".join(f"'{e.name}'" for e in list(entries.values())[:8])
        more = ", ..." if len(entries) > 8 else ""
        raise UnknownNameError(f"0x{self.index:04X} has no sub-index named '{name}'; it has {names}{more}")

    def __contains__(self, key: object) -> bool:
        entries = self._entries(f"{key!r} in sdo[0x{self.index:04X}]")
        if isinstance(key, str):
            return any(_text.lower(e.name) == _text.lower(key) for e in entries.values())
        return isinstance(key, int) and not isinstance(key, bool) and key in entries

    def __iter__(self) -> Iterator[int]:
        return iter(list(self._entries(f"listing 0x{self.index:04X}")))

    def __len__(self) -> int:
        return len(self._entries(f"counting the sub-indices of 0x{self.index:04X}"))

    # A VAR object is its own sub-index 0.
    raw = value = _of_sub_index_0("raw")
    data = _of_sub_index_0("data")
    phys = _of_sub_index_0("phys")
    desc = _of_sub_index_0("desc")
    bits = _of_sub_index_0("bits")

    def open(self, mode: str = "rb", size: Optional[int] = None) -> "io.RawIOBase":
        return self[0].open(mode, size)

    def __repr__(self) -> str:
        named = f" {self.name!r}" if self.name else ""
        return f"<SdoObject 0x{self.index:04X}{named} of node {self._node.id}>"


class Variable:
    """One entry: `raw` (or `value`) reads and writes it typed, `data` as
    bytes. Without a type, `raw` is the bytes. `od` is the data sheet's
    entry; `phys`, `desc` and `bits` read and write the value through its
    factor, its value descriptions and its bits; `open()` moves a large
    one in pieces."""

    def __init__(
        self,
        node: Node,
        index: int,
        subindex: int,
        data_type: Optional[DataType],
        name: Optional[str],
        od: Optional[Entry] = None,
    ) -> None:
        self._node = node
        self.index, self.subindex = _checks.index(index), _checks.subindex(subindex)
        self.data_type, self.name, self.od = data_type, name, od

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
                    f"{_where(self.index, self.subindex)} has no type (no data sheet names it): write bytes, "
                    f"or give a type with sdo.entry(index, sub, 'u16')"
                )
            self.data = bytes(value)
        else:
            self.data = encode(self.data_type, value)

    value = raw

    def _label(self) -> str:
        named = f" '{self.name}'" if self.name else ""
        return f"{_where(self.index, self.subindex)}{named}"

    # -- through the data sheet

    @property
    def factor(self) -> Optional[float]:
        """The data sheet's Factor for the entry; None where it gives none."""
        factor = getattr(self.od, "factor", None)
        return None if factor is None else float(factor)

    @property
    def unit(self) -> Optional[str]:
        unit = getattr(self.od, "unit", None)
        return None if unit is None else str(unit)

    @property
    def phys(self) -> Any:
        """The value times the data sheet's Factor; `raw` where it gives none."""
        raw = self.raw
        factor = self.factor
        if factor is None or isinstance(raw, (bool, str, bytes)):
            return raw
        return raw * factor

    @phys.setter
    def phys(self, value: Any) -> None:
        factor = self.factor
        if factor is None:
            self.raw = value
            return
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            raise TypeError(f"{self._label()}: phys takes a number, not {type(value).__name__}")
        raw = value / factor
        info = data_type_info(self.data_type) if self.data_type is not None else None
        self.raw = raw if info is not None and info.kind is TypeKind.REAL else round(raw)

    @property
    def value_descriptions(self) -> Dict[int, str]:
        """The data sheet's names of values; empty where it gives none."""
        found = getattr(self.od, "value_descriptions", None)
        return dict(found) if found else {}

    @property
    def desc(self) -> str:
        """The data sheet's description of the value the node holds."""
        descriptions = self._descriptions()
        raw = self.raw
        if raw not in descriptions:
            raise ValueError(f"{self._label()} holds {raw!r}, which the data sheet describes not")
        return descriptions[raw]

    @desc.setter
    def desc(self, text: str) -> None:
        descriptions = self._descriptions()
        for value, description in descriptions.items():
            if _text.lower(description) == _text.lower(text):
                self.raw = value
                return
        choices = ", ".join(f"'{d}'" for d in list(descriptions.values())[:8])
        raise ValueError(f"{self._label()}: {text!r} is no value the data sheet describes; it describes {choices}")

    def _descriptions(self) -> Dict[int, str]:
        descriptions = self.value_descriptions
        if not descriptions:
            raise ValueError(f"{self._label()}: the data sheet describes none of its values")
        return descriptions

    @property
    def bits(self) -> "Bits":
        """The value's bits: `bits[3]` is one, `bits[4:8]` four of them as
        a number (bit 4 lowest); setting them reads, changes and writes the
        value."""
        return Bits(self)

    # -- large values

    def open(self, mode: str = "rb", size: Optional[int] = None) -> "io.RawIOBase":
        """The entry as a binary file: "rb" reads it, "wb" writes it on
        close. The library moves a value whole, so a reader holds it once in
        a C buffer and hands it on in the pieces read() asks for; a writer
        gathers what write() gives in a C buffer (of `size` bytes at first,
        if given) and sends it when closed, or nothing when its `with`
        block raised."""
        if mode in ("r", "rb"):
            buffer, length = self._node.sdo._upload_buffer(self.index, self.subindex)
            return _SdoReader(buffer, length, self._label())
        if mode in ("w", "wb"):
            if size is not None:
                _checks.integer(size, "size", 0, MAX_SDO_BYTES)
            return _SdoWriter(self, size or 0)
        raise ValueError(f"open({mode!r}) of {self._label()}: the modes are 'rb' and 'wb'")

    def __repr__(self) -> str:
        named = f" {self.name!r}" if self.name else ""
        return f"<Variable {_where(self.index, self.subindex)}{named} of node {self._node.id}>"


_BIT_KINDS = (TypeKind.UNSIGNED_INTEGER, TypeKind.SIGNED_INTEGER, TypeKind.BOOLEAN)


class Bits:
    """A read-modify-write view of an integer entry's bits."""

    def __init__(self, variable: Variable) -> None:
        self._variable = variable
        info: Optional[DataTypeInfo] = None
        if variable.data_type is not None:
            info = data_type_info(variable.data_type)
        if info is None or info.kind not in _BIT_KINDS:
            what = "it has no type" if info is None else f"it is {info.name}"
            raise TypeError(f"{variable._label()} has no bits to address: {what}, no integer")
        self.width = info.size * 8

    def __len__(self) -> int:
        return self.width

    def _span(self, key: Union[int, slice]) -> Tuple[int, int]:
        """(lowest bit, how many) of `key`."""
        field = f"bit of {self._variable._label()}"
        if isinstance(key, slice):
            if key.step is not None:
                raise ValueError(f"bits[{key.start}:{key.stop}:{key.step}]: a range of bits has no step")
            low = 0 if key.start is None else _checks.integer(key.start, field, 0, self.width - 1)
            high = self.width if key.stop is None else _checks.integer(key.stop, field, 1, self.width)
            if high <= low:
                raise ValueError(f"bits[{low}:{high}] of {self._variable._label()}: the range holds no bit")
            return low, high - low
        return _checks.integer(key, field, 0, self.width - 1), 1

    def _word(self) -> Tuple[int, int]:
        data = self._variable.data
        return int.from_bytes(data, "little"), len(data)

    def __getitem__(self, key: Union[int, slice]) -> int:
        low, count = self._span(key)
        return (self._word()[0] >> low) & ((1 << count) - 1)

    def __setitem__(self, key: Union[int, slice], value: int) -> None:
        low, count = self._span(key)
        _checks.integer(value, f"bits[{key!r}] of {self._variable._label()}", 0, (1 << count) - 1)
        word, length = self._word()
        mask = ((1 << count) - 1) << low
        word = (word & ~mask) | (value << low)
        self._variable.data = word.to_bytes(max(length, self.width // 8), "little")


class _SdoReader(io.RawIOBase):
    """An uploaded value, held once in the library's buffer."""

    def __init__(self, buffer: "ctypes.Array[ctypes.c_uint8]", length: int, label: str) -> None:
        super().__init__()
        self._buffer: Optional["ctypes.Array[ctypes.c_uint8]"] = buffer
        self._view = memoryview(buffer).cast("B")[:length]
        self._position = 0
        self.name = label

    def readable(self) -> bool:
        return True

    def seekable(self) -> bool:
        return True

    def readinto(self, into: Any) -> int:
        if self.closed:
            raise ValueError("read from a closed SDO file")
        target = memoryview(into).cast("B")
        count = min(len(target), len(self._view) - self._position)
        target[:count] = self._view[self._position : self._position + count]
        self._position += count
        return count

    def seek(self, offset: int, whence: int = io.SEEK_SET) -> int:
        base = {io.SEEK_SET: 0, io.SEEK_CUR: self._position, io.SEEK_END: len(self._view)}[whence]
        self._position = _checks.integer(base + offset, "position", 0, MAX_SDO_BYTES)
        return self._position

    def tell(self) -> int:
        return self._position

    def close(self) -> None:
        if not self.closed:
            self._view.release()
            self._buffer = None
        super().close()


class _SdoWriter(io.RawIOBase):
    """A value gathered in a C buffer, downloaded whole when closed."""

    def __init__(self, variable: Variable, size: int) -> None:
        super().__init__()
        self._variable = variable
        self._buffer = (ctypes.c_uint8 * max(1, size))()
        self._length = 0
        self._failed = False
        self.name = variable._label()

    def writable(self) -> bool:
        return True

    def write(self, data: Any) -> int:
        if self.closed:
            raise ValueError("write to a closed SDO file")
        source = memoryview(data).cast("B")
        end = self._length + len(source)
        if end > MAX_SDO_BYTES:
            raise ValueError(f"{self.name}: more than the {MAX_SDO_BYTES} bytes the library moves")
        if end > len(self._buffer):
            # Doubling keeps the copies few; only the grown buffer stays.
            grown = (ctypes.c_uint8 * min(MAX_SDO_BYTES, max(end, 2 * len(self._buffer))))()
            ctypes.memmove(grown, self._buffer, self._length)
            self._buffer = grown
        memoryview(self._buffer).cast("B")[self._length : end] = source
        self._length = end
        return len(source)

    def __exit__(self, kind: object, *rest: object) -> None:
        # A block that raised wrote part of the value at most: none is sent.
        self._failed = kind is not None
        self.close()

    def close(self) -> None:
        if self.closed:
            return
        try:
            if not self._failed:
                v = self._variable
                v._node.sdo._download_buffer(v.index, v.subindex, self._buffer, self._length)
        finally:
            super().close()
