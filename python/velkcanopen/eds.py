# SPDX-License-Identifier: MIT
"""Electronic data sheets (EDS) and device configuration files (DCF).

The reader is tolerant, and reads a file as the C++ library does, with the
same warnings: what it cannot understand becomes a warning and is left
out; the rest serves. It reads:

- a UTF-8 byte-order mark; CRLF, LF or CR line ends; white space around
  names and values; ';' comment lines;
- section and key names in any case (kept as written);
- C suffixes on integers (0x10UL, 5LL);
- $NODEID in values and limits, added to numbers: "$NODEID+0x180";
- TIME_OF_DAY and TIME_DIFFERENCE values as one number or as days and
  milliseconds ("365 43200000"); a DOMAIN's "0" as no bytes;
- CompactSubObj on a PDO mapping record, as some DCFs write it;
- a comment after a value. In a number, anything from a ';' on is a
  comment. In text (names, string values, [FileInfo] and [DeviceInfo]
  entries) a ';' is kept unless white space stands before it: "a;b" is
  the value a;b, "a ; note" is the value a.

A key or section given twice keeps its first appearance, with a warning.
"""

from __future__ import annotations

import dataclasses
import enum
import os
import re
from collections.abc import Iterator, Mapping
from dataclasses import dataclass, field
from typing import Union

from . import _text
from .datatypes import (
    DataType,
    TypeKind,
    data_type_info,
    encode_text,
    format_value,
    is_number_type,
    number_of,
)
from .errors import NotADataSheetError

__all__ = [
    "AccessType",
    "AmbiguousNameError",
    "DataSheet",
    "Entry",
    "KeyValues",
    "Limit",
    "Object",
    "ObjectCode",
    "SheetWarning",
    "UnknownNameError",
    "data_sheet_value",
    "entry_high_limit",
    "entry_limit_value",
    "entry_low_limit",
    "entry_value",
    "parse_data_sheet",
    "read_data_sheet",
    "resolve_node_id",
]


class ObjectCode(enum.IntEnum):
    NULL = 0
    DOMAIN = 2
    DEFTYPE = 5
    DEFSTRUCT = 6
    VAR = 7
    ARRAY = 8
    RECORD = 9


class AccessType(enum.Enum):
    RO = "ro"
    WO = "wo"
    RW = "rw"
    RWR = "rwr"
    RWW = "rww"
    CONST = "const"

    @property
    def readable(self) -> bool:
        return self is not AccessType.WO

    @property
    def writable(self) -> bool:
        return self in (AccessType.WO, AccessType.RW, AccessType.RWR, AccessType.RWW)


@dataclass(frozen=True)
class SheetWarning:
    """`text` carries the file name and line ("dev.eds:42: [2001] ..."),
    `line` the line alone (0 where the warning is about the whole file)."""

    line: int
    text: str

    def __str__(self) -> str:
        return self.text


class KeyValues(Mapping[str, str]):
    """Keys as the file writes them, found in any case."""

    def __init__(self) -> None:
        self._items: dict[str, tuple[str, str]] = {}

    def _add_new(self, key: str, value: str) -> None:
        self._items.setdefault(_text.lower(key), (key, value))

    def __getitem__(self, key: str) -> str:
        return self._items[_text.lower(key)][1]

    def __contains__(self, key: object) -> bool:
        return isinstance(key, str) and _text.lower(key) in self._items

    def __iter__(self) -> Iterator[str]:
        return (name for name, _ in self._items.values())

    def __len__(self) -> int:
        return len(self._items)

    def __repr__(self) -> str:
        return f"KeyValues({dict(self.items())!r})"


@dataclass
class Entry:
    """One value of the dictionary: a VAR object, or one sub-index of an
    ARRAY, RECORD or DEFSTRUCT."""

    index: int = 0
    sub_index: int = 0
    name: str = ""
    object_type: ObjectCode = ObjectCode.VAR
    data_type: int = 0  # as written
    # How values are read: data_type itself for a basic type; for 0x20 and
    # up the basic type the file's DEFTYPE object of that number names,
    # else DOMAIN.
    basic_type: DataType = DataType.DOMAIN
    access: AccessType = AccessType.RO
    default_value: str = ""  # as written, without its comment; may be empty
    parameter_value: str | None = None
    low_limit: str | None = None
    high_limit: str | None = None
    pdo_mapping: bool = False
    obj_flags: int = 0
    # What some data sheets add for showing the value: a physical value is
    # the raw one times `factor`, in `unit` (None where not given).
    factor: float | None = None
    unit: str | None = None
    line: int = 0  # of its section


@dataclass
class Object:
    index: int = 0
    name: str = ""
    object_type: ObjectCode = ObjectCode.VAR
    sub_number: int = 0  # as written; 0 when absent
    compact_sub_obj: int = 0  # 0 when the sub-indices have sections
    obj_flags: int = 0
    # In sub-index order. A VAR, DOMAIN or DEFTYPE object is its own entry
    # at sub-index 0.
    entries: dict[int, Entry] = field(default_factory=dict)
    line: int = 0

    @property
    def has_sub_indices(self) -> bool:
        return self.object_type in _OF_SUB_INDICES


_OF_SUB_INDICES = (ObjectCode.ARRAY, ObjectCode.RECORD, ObjectCode.DEFSTRUCT)


class _NameError(KeyError):
    # KeyError's own str() is the repr of its argument, quotes and all.
    def __str__(self) -> str:
        return str(self.args[0])


class UnknownNameError(_NameError):
    """No entry has the name looked up."""


class AmbiguousNameError(_NameError):
    """More than one entry has the name looked up."""


@dataclass
class DataSheet:
    file_name: str = ""
    file_info: KeyValues = field(default_factory=KeyValues)
    device_info: KeyValues = field(default_factory=KeyValues)
    device_commissioning: KeyValues = field(default_factory=KeyValues)  # [DeviceComissioning] of a DCF
    dummy_usage: set[int] = field(default_factory=set)  # the Dummy000X types the device can map
    mandatory_objects: list[int] = field(default_factory=list)
    optional_objects: list[int] = field(default_factory=list)
    manufacturer_objects: list[int] = field(default_factory=list)
    objects: dict[int, Object] = field(default_factory=dict)  # in index order
    warnings: list[SheetWarning] = field(default_factory=list)

    @property
    def is_dcf(self) -> bool:
        """True for a configuration of one node: the file has a
        [DeviceComissioning] section or a ParameterValue."""
        return bool(self.device_commissioning) or any(e.parameter_value is not None for e in self)

    @property
    def dcf_node_id(self) -> int | None:
        """The node [DeviceComissioning] NodeID configures, 1..127; None
        when the file gives none that reads."""
        if "NodeID" not in self.device_commissioning:
            return None
        node = _read_unsigned(self.device_commissioning["NodeID"], 127)
        return node if node else None

    def __iter__(self) -> Iterator[Entry]:
        """Every entry, in index and sub-index order."""
        for o in self.objects.values():
            yield from o.entries.values()

    def find_object(self, index: int) -> Object | None:
        return self.objects.get(index)

    def find(self, index: int, sub_index: int = 0) -> Entry | None:
        o = self.objects.get(index)
        return None if o is None else o.entries.get(sub_index)

    def entry_name(self, entry: Entry) -> str:
        """The name find_by_name knows the entry by first: "Object.Sub" for a
        sub-index, the object's name for a VAR, DOMAIN or DEFTYPE."""
        o = self.objects.get(entry.index)
        if o is None or not o.has_sub_indices:
            return entry.name
        return f"{o.name}.{entry.name}"

    def find_by_name(self, name: str) -> Entry:
        """As python-canopen names things, in any case: a VAR object's name,
        or "Object name.Sub name" for a sub-index; a sub-index's own name
        also finds it where no other entry of the file has that name.

        UnknownNameError when no entry has the name, AmbiguousNameError when
        more than one has it; both are KeyErrors."""
        # Names found before, kept beside the fields (never compared): a
        # program reads the same few again and again. One still in its place
        # is the answer; the sheet is searched only for a new name.
        found_before: dict[str, Entry] = self.__dict__.setdefault("_found_by_name", {})
        entry = found_before.get(name)
        held = self.objects.get(entry.index) if entry is not None else None
        if entry is not None and held is not None and held.entries.get(entry.sub_index) is entry:
            return entry
        found_before[name] = entry = self._search_by_name(name)
        return entry

    def _search_by_name(self, name: str) -> Entry:
        wanted = _text.lower(name)
        # Whole names first, so "Object.Sub" is never lost to a sub-index
        # that happens to be called the same.
        whole: list[Entry] = []
        bare: list[Entry] = []
        for o in self.objects.values():
            for e in o.entries.values():
                if not o.has_sub_indices:
                    if _text.lower(o.name) == wanted:
                        whole.append(e)
                    continue
                if _text.lower(f"{o.name}.{e.name}") == wanted:
                    whole.append(e)
                if _text.lower(e.name) == wanted:
                    bare.append(e)
        found = whole or bare
        if len(found) > 1:
            raise AmbiguousNameError(
                f"{self.file_name}: the name '{name}' is ambiguous: {len(found)} entries have it; name it as Object.Sub"
            )
        if found:
            return found[0]
        raise UnknownNameError(self._no_entry_named(name))

    def _no_entry_named(self, name: str) -> str:
        # An ARRAY's or RECORD's own name is no entry, but the user meant
        # one of its sub-indices.
        wanted = _text.lower(name)
        for o in self.objects.values():
            if o.object_type in (ObjectCode.ARRAY, ObjectCode.RECORD) and o.entries and _text.lower(o.name) == wanted:
                first = next(iter(o.entries.values()))
                return (
                    f"{self.file_name} names an object of sub-indices '{name}': "
                    f"name one as Object.Sub, e.g. '{self.entry_name(first)}'"
                )
        return f"{self.file_name} has no entry named '{name}'"


# --- values -----------------------------------------------------------------


class Limit(enum.Enum):
    LOW = "LowLimit"
    HIGH = "HighLimit"


def _shown(text: str) -> str:
    # Warnings quote what the file says; a line of binary garbage need not
    # be quoted whole. The cut is at 60 bytes of UTF-8, moved back to fall
    # between characters, as the C++ reader cuts, so that both say the same.
    most = 60
    try:
        raw = text.encode("utf-8", "surrogateescape")
    except UnicodeEncodeError:
        raw = text.encode("utf-8", "surrogatepass")
    end = min(len(raw), most)
    if end < len(raw):
        while end > 0 and raw[end] & 0xC0 == 0x80:
            end -= 1
    cut = raw[:end].decode("utf-8", "surrogateescape")
    quoted = "".join("?" if c < " " else c for c in cut)
    return f"'{quoted}{'...' if len(raw) > most else ''}'"


def _hex4(value: int) -> str:
    return f"{value & 0xFFFF:04X}"


def _number_text(value: str) -> str:
    # A number ends at the first ';': no number holds one.
    return _text.trim(value.split(";", 1)[0])


def _text_text(value: str) -> str:
    for i, c in enumerate(value):
        if c == ";" and (i == 0 or value[i - 1] in " \t"):
            return _text.trim(value[:i])
    return value


def _without_suffix(text: str) -> str:
    # "0x10UL" and "5LL" as C headers write them; U and L are no hex
    # digits, so nothing of a number is lost.
    end = len(text)
    while end > 1 and text[end - 1] in "uUlL":
        end -= 1
    return text[:end]


def _read_unsigned(value: str, maximum: int) -> int | None:
    return _text.parse_number(_without_suffix(_number_text(value)), maximum)


def resolve_node_id(text: str, node_id: int) -> str:
    """"$NODEID+0x180" with `node_id` put in, summed, as a decimal number;
    text without $NODEID comes back as it is. ValueError for a sum of
    anything but numbers and $NODEID."""
    if "$nodeid" not in _text.lower(text):
        return text
    total = 0
    for term in text.split("+"):
        term = _text.trim(term)
        if _text.lower(term) == "$nodeid":
            value: int | None = node_id
        else:
            value = _text.parse_number(_without_suffix(term), _text.MAX_U64)
        if value is None:
            raise ValueError(f"{_shown(text)} is not a sum of numbers and $NODEID")
        total += value
        if total > _text.MAX_U64:
            raise ValueError(f"{_shown(text)} is too large a number")
    return str(total)


_MS_PER_DAY = 86_400_000


def _days_and_milliseconds(text: str) -> str | None:
    """"365 43200000": days and milliseconds, as data sheets write the TIME
    types, to the one 48-bit number encode_text reads (days above the 32
    bits of milliseconds); None for anything else."""
    space = next((i for i, c in enumerate(text) if c in " \t"), -1)
    if space < 0:
        return None
    days = _text.parse_number(_text.trim(text[:space]), _text.MAX_U64)
    ms = _text.parse_number(_text.trim(text[space:]), _text.MAX_U64)
    if days is None or ms is None:
        return None
    if days > 0xFFFF or ms >= _MS_PER_DAY:
        raise ValueError(f"{_shown(text)} is not days 0..65535 and milliseconds 0..86399999")
    return str(days << 32 | ms)


def data_sheet_value(type: int, text: str, node_id: int) -> bytes:
    """The bytes of a value written in a data sheet for `type`: $NODEID
    resolved and C suffixes dropped, then encode_text. Empty text is the
    type's zero (no bytes for strings and DOMAIN), and so is a DOMAIN's
    "0". TIME_OF_DAY and TIME_DIFFERENCE take days and milliseconds
    ("365 43200000") too. ValueError in words."""
    # Tools write "0" for a DOMAIN with no value.
    if type == DataType.DOMAIN and _text.trim(text) == "0":
        return b""
    if not is_number_type(type):
        return encode_text(type, text)
    text = _text.trim(text)
    if not text:
        return encode_text(type, "0")
    if _kind(type) is TypeKind.TIME:
        number = _days_and_milliseconds(text)
        if number is not None:
            return encode_text(type, number)
    resolved = resolve_node_id(text, node_id)
    if _kind(type) is TypeKind.REAL:
        return encode_text(type, resolved)
    # The sign stays: _without_suffix only drops letters at the end.
    return encode_text(type, _without_suffix(resolved))


def _kind(type: int) -> TypeKind:
    info = data_type_info(type)
    assert info is not None
    return info.kind


def entry_value(entry: Entry, node_id: int) -> bytes:
    """The entry's value on node `node_id`: its ParameterValue, else its
    DefaultValue. ValueError when it does not read as the entry's type."""
    text = entry.parameter_value if entry.parameter_value is not None else entry.default_value
    return data_sheet_value(entry.basic_type, text, node_id)


def entry_limit_value(entry: Entry, limit: Limit, node_id: int) -> bytes | None:
    """The entry's LowLimit or HighLimit as a node holds the value ($NODEID
    resolved); None when it has none or the limit does not read."""
    text = entry.low_limit if limit is Limit.LOW else entry.high_limit
    if text is None:
        return None
    try:
        return data_sheet_value(entry.basic_type, text, node_id)
    except ValueError:
        return None


def _limit_number(entry: Entry, limit: Limit, node_id: int) -> int | float | None:
    raw = entry_limit_value(entry, limit, node_id)
    return None if raw is None else number_of(entry.basic_type, raw)


def entry_low_limit(entry: Entry, node_id: int) -> int | float | None:
    """The LowLimit as a number; None when the entry has none, or the type
    is no number, or the limit does not read."""
    return _limit_number(entry, Limit.LOW, node_id)


def entry_high_limit(entry: Entry, node_id: int) -> int | float | None:
    return _limit_number(entry, Limit.HIGH, node_id)


# --- the reader ---------------------------------------------------------------


@dataclass
class _Key:
    name: str
    value: str  # trimmed, comment and all
    line: int


@dataclass
class _Section:
    name: str  # as written
    line: int
    keys: list[_Key] = field(default_factory=list)  # first of each name only
    by_name: dict[str, _Key] = field(default_factory=dict)

    def find(self, key: str) -> _Key | None:
        return self.by_name.get(_text.lower(key))


class _Aux(enum.Enum):
    """How the sections that belong to an object are named."""

    SUB = "sub"  # [1018sub2]
    NAME = "Name"  # [1003Name], of a compact ARRAY
    VALUE = "Value"
    DENOTATION = "Denotation"


_ENTRY_KEYS = frozenset(
    _text.lower(k)
    for k in (
        "ParameterName",
        "ObjectType",
        "DataType",
        "AccessType",
        "DefaultValue",
        "ParameterValue",
        "LowLimit",
        "HighLimit",
        "PDOMapping",
        "ObjFlags",
        "SubNumber",
        "CompactSubObj",
        "Denotation",
        "UploadFile",
        "DownloadFile",
        "Factor",
        "Unit",
    )
)


def _is_pdo_mapping_index(index: int) -> bool:
    # RPDO and TPDO mapping records: sub-indices 1..N alike, so some DCFs
    # give them with CompactSubObj as if they were ARRAYs.
    return 0x1600 <= index <= 0x17FF or 0x1A00 <= index <= 0x1BFF
_OBJECT_CODES = frozenset(int(c) for c in ObjectCode)
_LINE_END = re.compile(r"\r\n|\r|\n")


def _is_text_type(type: DataType) -> bool:
    return _kind(type) in (TypeKind.VISIBLE_STRING, TypeKind.UNICODE_STRING)


def _aux_section(name: str) -> tuple[int, _Aux, int] | None:
    """"1018sub2" -> (0x1018, SUB, 2), "1003Name" -> (0x1003, NAME, 0), ..."""
    if len(name) < 5 or not _text.is_hex_text(name[:4]):
        return None
    index = int(name[:4], 16)
    rest = name[4:]
    if 3 < len(rest) <= 5 and _text.lower(rest[:3]) == "sub" and _text.is_hex_text(rest[3:]):
        return index, _Aux.SUB, int(rest[3:], 16)
    for aux in (_Aux.NAME, _Aux.VALUE, _Aux.DENOTATION):
        if _text.equals_ignoring_case(rest, aux.value):
            return index, aux, 0
    return None


@dataclass(frozen=True)
class _TypeChoice:
    type: DataType
    undefined: bool = False  # a type number the file does not define, read as DOMAIN


class _LeftOut(Exception):
    """The entry being read is left out; the warning has been given."""


class _Reader:
    def __init__(self, file_name: str) -> None:
        self.sheet = DataSheet(file_name=file_name)
        self.sections: list[_Section] = []
        self.by_name: dict[str, _Section] = {}
        self.aux_by_object: dict[tuple[int, _Aux], dict[int, _Section]] = {}
        self.check_node_id = 1
        self.objects: dict[int, Object] = {}

    def read(self, text: str) -> DataSheet:
        self._lex(text)
        self._group_aux_sections()
        self._read_info()
        for s in self.sections:
            self._read_object_section(s)
        self._check_lists()
        if not self.objects:
            self._warn(0, "no object could be read; the data sheet describes no objects")
        self.sheet.objects = dict(sorted(self.objects.items()))
        return self.sheet

    def _warn(self, line: int, text: str) -> None:
        self.sheet.warnings.append(SheetWarning(line, f"{self.sheet.file_name}:{line}: {text}"))

    def _section(self, name: str) -> _Section | None:
        return self.by_name.get(_text.lower(name))

    # --- lines to sections and keys

    def _lex(self, text: str) -> None:
        if text.startswith("\ufeff"):
            text = text[1:]
        skipping = False  # inside a section left out
        for number, whole in enumerate(_LINE_END.split(text), start=1):
            line = _text.trim(whole)
            if not line or line[0] in ";#":
                continue
            if line[0] == "[":
                skipping = not self._open_section(line, number)
                continue
            if skipping:
                continue
            equals = line.find("=")
            if equals < 0:
                self._warn(number, f"{_shown(line)} is neither [section] nor key=value; it is left out")
                continue
            if not self.sections:
                self._warn(number, f"{_shown(line)} stands before any [section]; it is left out")
                continue
            key = _text.trim(line[:equals])
            current = self.sections[-1]
            first = current.find(key)
            if not key:
                self._warn(number, f"[{current.name}] {_shown(line)} has no key; it is left out")
            elif first is not None:
                self._warn(
                    number, f"[{current.name}] {key} appears again (first at line {first.line}); the first serves"
                )
            else:
                k = _Key(key, _text.trim(line[equals + 1 :]), number)
                current.keys.append(k)
                current.by_name[_text.lower(key)] = k

    def _open_section(self, line: str, number: int) -> bool:
        """False when the keys that follow are to be left out."""
        close = line.find("]")
        if close < 0:
            self._warn(number, f"{_shown(line)} has no closing ']'; the section is left out")
            return False
        rest = _text.trim(line[close + 1 :])
        if rest and rest[0] != ";":
            self._warn(number, f"{_shown(rest)} after the section name is ignored")
        name = _text.trim(line[1:close])
        if not name:
            self._warn(number, "a section without a name is left out")
            return False
        first = self._section(name)
        if first is not None:
            self._warn(number, f"[{name}] appears again (first at line {first.line}); the first serves")
            return False
        s = _Section(name, number)
        self.by_name[_text.lower(name)] = s
        self.sections.append(s)
        return True

    def _group_aux_sections(self) -> None:
        for s in self.sections:
            aux = _aux_section(s.name)
            if aux is None:
                continue
            index, kind, sub = aux
            group = self.aux_by_object.setdefault((index, kind), {})
            if sub in group:
                self._warn(s.line, f"[{s.name}] is the same sub-index as [{group[sub].name}]; the first serves")
            else:
                group[sub] = s

    def _sub_sections(self, index: int, kind: _Aux) -> dict[int, _Section]:
        """The object's sections of `kind`, in sub-index order."""
        return dict(sorted(self.aux_by_object.get((index, kind), {}).items()))

    def _aux_of(self, index: int, kind: _Aux) -> _Section | None:
        return next(iter(self._sub_sections(index, kind).values()), None)

    # --- what is not an object

    def _read_key_values(self, name: str, out: KeyValues) -> None:
        s = self._section(name)
        if s is not None:
            for k in s.keys:
                out._add_new(k.name, _text_text(k.value))

    def _read_info(self) -> None:
        sheet = self.sheet
        self._read_key_values("FileInfo", sheet.file_info)
        self._read_key_values("DeviceInfo", sheet.device_info)
        # The common spelling of the section has one m; some tools write two.
        self._read_key_values("DeviceComissioning", sheet.device_commissioning)
        self._read_key_values("DeviceCommissioning", sheet.device_commissioning)
        if "NodeID" in sheet.device_commissioning:
            text = sheet.device_commissioning["NodeID"]
            node = _read_unsigned(text, 127)
            if node:
                self.check_node_id = node
            else:
                self._warn(0, f"[DeviceComissioning] NodeID {_shown(text)} is not 1..127")
        dummies = self._section("DummyUsage")
        for k in dummies.keys if dummies else ():
            type = k.name[5:] if len(k.name) > 5 else k.name
            used = _read_unsigned(k.value, 1)
            if (
                len(k.name) != 9
                or not _text.equals_ignoring_case(k.name[:5], "Dummy")
                or not _text.is_hex_text(type)
                or used is None
            ):
                self._warn(k.line, f"[DummyUsage] {_shown(k.name + '=' + k.value)} is not Dummy000X=0 or 1; it is left out")
                continue
            if used:
                sheet.dummy_usage.add(int(type, 16))
        self._read_list("MandatoryObjects", sheet.mandatory_objects)
        self._read_list("OptionalObjects", sheet.optional_objects)
        self._read_list("ManufacturerObjects", sheet.manufacturer_objects)

    def _read_list(self, name: str, out: list[int]) -> None:
        s = self._section(name)
        if s is None:
            return
        label = f"[{name}] "
        # "1" and "0x01" are one number: the first of them serves.
        by_number: dict[int, tuple[int, int]] = {}
        supported = s.find("SupportedObjects")
        count = None if supported is None else _read_unsigned(supported.value, 0xFFFF)
        if supported is not None and count is None:
            self._warn(supported.line, f"{label}SupportedObjects {_shown(supported.value)} is not a number")
        for k in s.keys:
            if _text.equals_ignoring_case(k.name, "SupportedObjects"):
                continue
            number = _text.parse_number(k.name, 0xFFFF)
            index = _read_unsigned(k.value, 0xFFFF)
            if number is None or index is None:
                self._warn(k.line, f"{label}{_shown(k.name + '=' + k.value)} is not N=index; it is left out")
                continue
            if number in by_number:
                first = by_number[number][1]
                self._warn(
                    k.line, f"{label}{_shown(k.name)} is number {number} again (first at line {first}); the first serves"
                )
                continue
            by_number[number] = (index, k.line)
        out.extend(index for _, (index, _line) in sorted(by_number.items()))
        if count is not None and supported is not None and count != len(out):
            self._warn(supported.line, f"{label}SupportedObjects={count} but {len(out)} objects are listed")

    def _check_lists(self) -> None:
        sheet = self.sheet
        for name, listed in (
            ("MandatoryObjects", sheet.mandatory_objects),
            ("OptionalObjects", sheet.optional_objects),
            ("ManufacturerObjects", sheet.manufacturer_objects),
        ):
            for index in listed:
                if self._section(_hex4(index)) is None:
                    line = self._section(name).line  # type: ignore[union-attr]
                    self._warn(line, f"[{name}] lists 0x{_hex4(index)}, which has no section")

    # --- objects and entries

    def _read_object_section(self, s: _Section) -> None:
        name = s.name
        if len(name) == 4 and _text.is_hex_text(name):
            self._read_object(s, int(name, 16))
            return
        aux = _aux_section(name)
        if aux is not None:
            if self._section(_hex4(aux[0])) is None:
                self._warn(s.line, f"[{name}] has no object section [{_hex4(aux[0])}]; it is left out")
            return  # read with its object
        if len(name) >= 4 and _text.is_hex_text(name[:4]):
            self._warn(s.line, f"[{name}] is not a section name this reader knows; it is left out")

    def _optional_unsigned(self, s: _Section, key: str, maximum: int, words: str) -> tuple[_Key | None, int | None]:
        """The key, and its number where it reads; a warning where not."""
        k = s.find(key)
        if k is None:
            return None, None
        number = _read_unsigned(k.value, maximum)
        if number is None:
            self._warn(k.line, f"[{s.name}] {key} {_shown(k.value)} is {words}; it is ignored")
        return k, number

    def _warn_unknown_keys(self, s: _Section) -> None:
        for k in s.keys:
            if _text.lower(k.name) not in _ENTRY_KEYS:
                self._warn(k.line, f"[{s.name}] key {_shown(k.name)} is unknown; it is ignored")

    def _object_code(self, s: _Section, what: str) -> ObjectCode | None:
        k = s.find("ObjectType")
        if k is None:
            return ObjectCode.VAR
        code = _read_unsigned(k.value, 0xFF)
        if code is None or code not in _OBJECT_CODES:
            self._warn(k.line, f"[{s.name}] ObjectType {_shown(k.value)} is not 0, 2, 5, 6, 7, 8 or 9; the {what} is left out")
            return None
        return ObjectCode(code)

    def _read_object(self, s: _Section, index: int) -> None:
        label = f"[{s.name}] "
        self._warn_unknown_keys(s)
        code = self._object_code(s, "object")
        if code is None:
            return
        o = Object(index=index, object_type=code, line=s.line)
        name = s.find("ParameterName")
        if name is None:
            self._warn(s.line, f"{label}has no ParameterName; the object is left out")
            return
        o.name = _text_text(name.value)
        _, flags = self._optional_unsigned(s, "ObjFlags", 0xFFFFFFFF, "not a number")
        o.obj_flags = flags or 0
        subs = self._sub_sections(index, _Aux.SUB)
        if code in (ObjectCode.DOMAIN, ObjectCode.DEFTYPE, ObjectCode.VAR):
            if subs:
                first = next(iter(subs.values()))
                self._warn(first.line, f"{label}is no ARRAY or RECORD; its sub-index sections are left out")
            e = self._entry_or_none(s, index, 0, code)
            if e is None:
                return
            o.entries[0] = e
        elif code in _OF_SUB_INDICES and not self._read_subs(s, o, subs):
            return
        self.objects.setdefault(index, o)

    def _read_subs(self, s: _Section, o: Object, subs: dict[int, _Section]) -> bool:
        label = f"[{s.name}] "
        sub_number, number = self._optional_unsigned(s, "SubNumber", 0xFF, "not 0..255")
        o.sub_number = number or 0
        compact, number = self._optional_unsigned(s, "CompactSubObj", 0xFE, "not 0..254")
        if compact is not None and number is not None:
            if o.object_type is not ObjectCode.ARRAY and number != 0 and not _is_pdo_mapping_index(o.index):
                self._warn(compact.line, f"{label}CompactSubObj is for an ARRAY or a PDO mapping record; it is ignored")
            else:
                o.compact_sub_obj = number
        if o.compact_sub_obj:
            if subs:
                first = next(iter(subs.values()))
                self._warn(first.line, f"{label}has CompactSubObj; its sub-index sections are left out")
            return self._read_compact(s, o)
        for kind in (_Aux.NAME, _Aux.VALUE):
            aux = self._aux_of(o.index, kind)
            if aux is not None:
                self._warn(aux.line, f"[{aux.name}] serves only an ARRAY with CompactSubObj; it is left out")
        for sub, section in subs.items():
            self._warn_unknown_keys(section)
            code = self._object_code(section, "entry")
            if code is None:
                continue
            e = self._entry_or_none(section, o.index, sub, code)
            if e is not None:
                o.entries[sub] = e
        if sub_number is not None and o.sub_number != len(subs):
            self._warn(
                sub_number.line,
                f"{label}SubNumber={o.sub_number} but the file has {len(subs)} sub-index sections",
            )
        return True

    def _read_compact(self, s: _Section, o: Object) -> bool:
        """Sub-indices 1..N alike, from the object's own keys; [xxxxName]
        and [xxxxValue] may name and set some of them."""
        pattern = self._entry_or_none(s, o.index, 1, ObjectCode.VAR)
        if pattern is None:
            return False
        o.entries[0] = Entry(
            index=o.index,
            name="Number of entries",
            data_type=int(DataType.UNSIGNED8),
            basic_type=DataType.UNSIGNED8,
            access=AccessType.RO,
            default_value=str(o.compact_sub_obj),
            line=s.line,
        )
        for sub in range(1, o.compact_sub_obj + 1):
            o.entries[sub] = dataclasses.replace(pattern, sub_index=sub, name=f"{o.name}{sub}")
        choice = _TypeChoice(pattern.basic_type)
        for kind in (_Aux.NAME, _Aux.VALUE):
            aux = self._aux_of(o.index, kind)
            if aux is not None:
                self._read_compact_aux(aux, kind, o, choice)
        if o.object_type is ObjectCode.RECORD:
            self._count_mapped(o)
        return True

    def _count_mapped(self, o: Object) -> None:
        """A compact mapping record's sub-index 0 is the number of objects
        mapped, which may be changed: the values from sub-index 1 up to the
        first that is 0 (or missing)."""
        count = o.entries[0]
        count.name = "Number of mapped objects"
        count.access = AccessType.RW
        mapped = 0
        while (e := o.entries.get(mapped + 1)) is not None:
            try:
                value = number_of(e.basic_type, entry_value(e, self.check_node_id))
            except ValueError:
                break
            if not value:
                break
            mapped += 1
        count.default_value = str(mapped)

    def _read_compact_aux(self, aux: _Section, kind: _Aux, o: Object, choice: _TypeChoice) -> None:
        label = f"[{aux.name}] "
        entries, number = self._optional_unsigned(aux, "NrOfEntries", 0xFF, "not 0..255")
        # A count that does not read is still checked, as 0.
        given = number or 0
        read = 0
        for k in aux.keys:
            if k is entries:
                continue
            sub = _text.parse_number(k.name, 0xFF)
            if not sub or sub > o.compact_sub_obj:
                self._warn(k.line, f"{label}{_shown(k.name)} is not a sub-index 1..{o.compact_sub_obj}; it is left out")
                continue
            read += 1
            e = o.entries.get(sub)
            if e is None:
                # Its value was given twice ("1" and "01") and the first did
                # not read: the entry is already left out.
                continue
            if kind is _Aux.NAME:
                e.name = _text_text(k.value)
                continue
            value = _text_text(k.value) if _is_text_type(e.basic_type) else _number_text(k.value)
            if self._check_value(e, choice, "value", value, f"{label}sub-index {sub} ", k.line):
                e.default_value = value
            else:
                del o.entries[sub]
        if entries is not None and given != read:
            self._warn(entries.line, f"{label}NrOfEntries={given} but {read} entries are given")

    def _type_of(self, number: int, label: str, line: int) -> _TypeChoice:
        """The basic type values of `number` are read as."""
        info = data_type_info(number)
        if info is not None:
            return _TypeChoice(info.type)
        definition = self._section(_hex4(number))
        if definition is not None:
            type = definition.find("ObjectType")
            value = definition.find("DefaultValue")
            code = None if type is None else _read_unsigned(type.value, 0xFF)
            if code == ObjectCode.DEFSTRUCT:
                return _TypeChoice(DataType.DOMAIN)
            if code == ObjectCode.DEFTYPE and value is not None:
                basic = _read_unsigned(value.value, 0xFFFF)
                basic_info = None if basic is None else data_type_info(basic)
                if basic_info is not None:
                    return _TypeChoice(basic_info.type)
        # 0x20 and up are structures and the types of profiles and makers,
        # whose bytes are the device's business.
        if number >= 0x20:
            return _TypeChoice(DataType.DOMAIN, undefined=True)
        self._warn(line, f"{label}DataType 0x{_hex4(number)} is no data type; the entry is left out")
        raise _LeftOut

    def _check_value(self, e: Entry, choice: _TypeChoice, key: str, value: str, label: str, line: int) -> bool:
        try:
            data_sheet_value(e.basic_type, value, self.check_node_id)
            return True
        except ValueError as error:
            why = f"{label}{key} {error}"
        if choice.undefined:
            why += f" (DataType 0x{_hex4(e.data_type)} is not defined in the file, so it reads as DOMAIN)"
        self._warn(line, f"{why}; the entry is left out")
        return False

    def _entry_or_none(self, s: _Section, index: int, sub: int, code: ObjectCode) -> Entry | None:
        try:
            return self._read_entry(s, index, sub, code)
        except _LeftOut:
            return None

    def _read_entry(self, s: _Section, index: int, sub: int, code: ObjectCode) -> Entry:
        """The entry a VAR section or a sub-index section describes;
        _LeftOut (with a warning) when it does not read."""
        label = f"[{s.name}] "

        def left_out(k: _Key | None, why: str) -> _LeftOut:
            self._warn(s.line if k is None else k.line, f"{label}{why}; the entry is left out")
            return _LeftOut()

        e = Entry(index=index, sub_index=sub, object_type=code, line=s.line)
        name = s.find("ParameterName")
        if name is None:
            raise left_out(None, "has no ParameterName")
        e.name = _text_text(name.value)

        type = s.find("DataType")
        if type is None and code is not ObjectCode.DOMAIN:
            raise left_out(None, "has no DataType")
        number = int(DataType.DOMAIN) if type is None else _read_unsigned(type.value, 0xFFFF)
        if number is None:
            raise left_out(type, f"DataType {_shown(type.value)} is not a number")  # type: ignore[union-attr]
        e.data_type = number
        choice = self._type_of(number, label, s.line if type is None else type.line)
        e.basic_type = choice.type

        access = s.find("AccessType")
        if access is None:
            raise left_out(None, "has no AccessType")
        try:
            e.access = AccessType(_text.lower(_number_text(access.value)))
        except ValueError:
            raise left_out(access, f"AccessType {_shown(access.value)} is not ro, wo, rw, rwr, rww or const") from None

        def value(k: _Key) -> str:
            return _text_text(k.value) if _is_text_type(e.basic_type) else _number_text(k.value)

        default = s.find("DefaultValue")
        if default is not None:
            e.default_value = value(default)
            if not self._check_value(e, choice, "DefaultValue", e.default_value, label, default.line):
                raise _LeftOut
        parameter = s.find("ParameterValue")
        if parameter is not None:
            e.parameter_value = value(parameter)
            if not self._check_value(e, choice, "ParameterValue", e.parameter_value, label, parameter.line):
                raise _LeftOut
        for limit in (Limit.LOW, Limit.HIGH):
            k = s.find(limit.value)
            if k is None:
                continue
            if not is_number_type(e.basic_type):
                self._warn(k.line, f"{label}{limit.value} is ignored: {e.basic_type.name} is no number")
                continue
            if not self._check_value(e, choice, limit.value, value(k), label, k.line):
                raise _LeftOut
            if limit is Limit.LOW:
                e.low_limit = value(k)
            else:
                e.high_limit = value(k)
        mapping = s.find("PDOMapping")
        if mapping is not None:
            flag = _read_unsigned(mapping.value, 1)
            if flag is None:
                raise left_out(mapping, f"PDOMapping {_shown(mapping.value)} is not 0 or 1")
            e.pdo_mapping = flag != 0
        flags = s.find("ObjFlags")
        if flags is not None:
            number = _read_unsigned(flags.value, 0xFFFFFFFF)
            if number is None:
                raise left_out(flags, f"ObjFlags {_shown(flags.value)} is not a number")
            e.obj_flags = number
        factor = s.find("Factor")
        if factor is not None:
            try:
                raw = encode_text(DataType.REAL64, _number_text(factor.value))
            except ValueError:
                self._warn(factor.line, f"{label}Factor {_shown(factor.value)} is not a number; it is ignored")
            else:
                e.factor = float(number_of(DataType.REAL64, raw))  # type: ignore[arg-type]
        unit = s.find("Unit")
        if unit is not None:
            e.unit = _text_text(unit.value)
        self._check_limits(e, label, s.line)
        return e

    def _check_limits(self, e: Entry, label: str, line: int) -> None:
        low = entry_low_limit(e, self.check_node_id)
        high = entry_high_limit(e, self.check_node_id)
        if low is not None and high is not None and low > high:
            self._warn(line, f"{label}LowLimit is above HighLimit")
        try:
            raw = entry_value(e, self.check_node_id)
        except ValueError:
            return
        v = number_of(e.basic_type, raw)
        if v is not None and ((low is not None and v < low) or (high is not None and v > high)):
            self._warn(line, f"{label}the value {format_value(e.basic_type, raw)} lies outside LowLimit..HighLimit")


def parse_data_sheet(text: str, file_name: str) -> DataSheet:
    """Never fails; what the text holds that cannot be read becomes a
    warning (with `file_name` and the line) and is left out. A text with no
    objects gives a DataSheet with no objects and a warning."""
    return _Reader(file_name).read(text)


_SHEET_SECTIONS = frozenset(
    _text.lower(name)
    for name in (
        "FileInfo",
        "DeviceInfo",
        "DummyUsage",
        "MandatoryObjects",
        "OptionalObjects",
        "ManufacturerObjects",
        "DeviceComissioning",
        "DeviceCommissioning",
        "Comments",
    )
)


def _is_sheet_section(name: str) -> bool:
    return (len(name) == 4 and _text.is_hex_text(name)) or _aux_section(name) is not None or _text.lower(name) in _SHEET_SECTIONS


# As velkcan: data sheets run to a few hundred kilobytes; a file past this is
# none, or a device that never ends.
_MAX_FILE_BYTES = 256 << 20


def read_data_sheet(path: Union[str, os.PathLike[str]]) -> DataSheet:
    """The data sheet in the file at `path`, as parse_data_sheet reads it;
    OSError when the file cannot be read, NotADataSheetError (a ValueError,
    with the `sheet` read) when no object of it reads: a file that is no
    data sheet would otherwise serve as an empty one. Bytes that are no
    UTF-8 stay in the text as lone surrogates, so nothing of the file is
    lost."""
    with open(path, "rb") as f:
        raw = f.read(_MAX_FILE_BYTES + 1)
    if len(raw) > _MAX_FILE_BYTES:
        raise NotADataSheetError(f"{os.fspath(path)} is larger than {_MAX_FILE_BYTES >> 20} MiB; no data sheet is that large")
    reader = _Reader(os.fspath(path))
    sheet = reader.read(raw.decode("utf-8", "surrogateescape"))
    # A sheet whose objects all fail to read still serves its warnings; a
    # file without one section a data sheet has is something else.
    if not sheet.objects and not any(_is_sheet_section(s.name) for s in reader.sections):
        error = NotADataSheetError(
            f"{os.fspath(path)} is no data sheet: it has no section an EDS or DCF has "
            f"({len(sheet.warnings)} warnings, the first: {sheet.warnings[0]})"
        )
        error.sheet = sheet
        raise error
    return sheet
