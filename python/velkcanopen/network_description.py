# SPDX-License-Identifier: MIT
"""A network description: the nodes a master expects on its bus, what each
is configured from and how the network is brought up (docs/network.md).
JSON, or YAML where PyYAML is installed; every field is checked, and one
that does not read is said in words with the file and the field, as velkcan
says it: "net.yaml: nodes[2].id: 300 is not 1..127"."""

from __future__ import annotations

import importlib
import json
import math
import os
import re
from dataclasses import dataclass
from pathlib import Path, PurePath
from typing import Any, Dict, List, Mapping, NoReturn, Optional, Sequence, Tuple, Union

from .errors import VelkCANopenError

MAX_DESCRIPTION_BYTES = 1 << 20
MAX_DESCRIPTION_DEPTH = 16
MAX_DESCRIPTION_VALUES = 20000  # after YAML aliases are expanded
MAX_DESCRIPTION_STRING = 4096
MAX_RETRIES = 100
MAX_BOOT_TIMEOUT = 3600.0  # seconds

_NODE_FIELDS = (
    "id",
    "eds",
    "dcf",
    "identity",
    "mandatory",
    "heartbeatMs",
    "consumerMs",
    "guardTimeMs",
    "lifeTimeFactor",
    "configureOnBoot",
)
_NETWORK_FIELDS = ("nodes", "bootTimeout", "retries", "start", "store")
_IDENTITY_PARTS = ("vendor", "product", "revision", "serial")
_DECIMAL = re.compile(r"[0-9]+")
_HEX = re.compile(r"0[xX][0-9a-fA-F]+")


class DescriptionError(VelkCANopenError, ValueError):
    """A network description that does not read; the message names the file
    and the field."""


@dataclass(frozen=True)
class ExpectedIdentity:
    """What a node must report in 0x1018; a part left None is not checked."""

    vendor: Optional[int] = None
    product: Optional[int] = None
    revision: Optional[int] = None
    serial: Optional[int] = None

    def parts(self) -> Tuple[Optional[int], Optional[int], Optional[int], Optional[int]]:
        return self.vendor, self.product, self.revision, self.serial


@dataclass(frozen=True)
class NodeDescription:
    id: int
    # Relative paths taken from the description's folder; at most one set.
    # A DCF configures the node; an EDS only names its entries.
    eds: Optional[str] = None
    dcf: Optional[str] = None
    identity: ExpectedIdentity = ExpectedIdentity()
    mandatory: bool = True
    # 0x1017 to set (0 switches the heartbeat off); None leaves the node's.
    heartbeat_ms: Optional[int] = None
    # How long a heartbeat may be missing; None: 1.5 x the period.
    consumer_ms: Optional[int] = None
    # Node guarding: both set or both 0.
    guard_time_ms: int = 0
    life_time_factor: int = 0
    configure_on_boot: bool = False
    # Where the node is in the file, for messages: "nodes[2]".
    field: str = ""


@dataclass(frozen=True)
class NetworkDescription:
    file_name: str
    nodes: Tuple[NodeDescription, ...]
    boot_timeout: float = 10.0  # seconds
    retries: int = 1
    start: str = "all"  # "all": one NMT start once all are configured; "each": each once it is
    store: bool = False

    def node(self, node_id: int) -> Optional[NodeDescription]:
        for n in self.nodes:
            if n.id == node_id:
                return n
        return None


def yaml_available() -> bool:
    """Whether YAML descriptions can be read: PyYAML is installed."""
    try:
        importlib.import_module("yaml")
    except ImportError:
        return False
    return True


class _Reader:
    def __init__(self, file_name: str) -> None:
        self.file_name = file_name

    def fail(self, field: str, what: str) -> NoReturn:
        raise DescriptionError(f"{self.file_name}: {field + ': ' if field else ''}{what}")

    def only_known(self, value: Mapping[str, Any], field: str, known: Sequence[str]) -> None:
        for key in value:
            if key not in known:
                self.fail(_join(field, key), f"unknown field (known here: {', '.join(known)})")

    def object(self, value: Any, field: str) -> Mapping[str, Any]:
        if not isinstance(value, Mapping):
            self.fail(field, f"is {_kind_of(value)}, not an object of fields")
        for key in value:
            if not isinstance(key, str):
                self.fail("", "a field's name is not text")
        return value

    def boolean(self, value: Any, field: str) -> bool:
        if not isinstance(value, bool):
            self.fail(field, f"is {_kind_of(value)}, not true or false")
        return value

    def text(self, value: Any, field: str) -> str:
        if not isinstance(value, str):
            self.fail(field, f"is {_kind_of(value)}, not text")
        if not value:
            self.fail(field, "is empty")
        if len(value) > MAX_DESCRIPTION_STRING:
            self.fail(field, f"is {len(value)} characters long; at most {MAX_DESCRIPTION_STRING} are read")
        return value

    def integer(self, value: Any, field: str, low: int, high: int, hex_range: bool = False) -> int:
        """A whole number low..high, or text in decimal or 0x hex (identities
        are written in hex, which JSON numbers cannot be)."""

        def shown(n: int) -> str:
            return _hex8(n) if hex_range else str(n)

        range_words = f"{shown(low)}..{shown(high)}"
        if isinstance(value, bool) or not isinstance(value, (int, str)):
            self.fail(field, f"is {_kind_of(value)}, not a whole number")
        if isinstance(value, str):
            if not value:
                self.fail(field, f"is {_kind_of(value)}, not a whole number")
            if _HEX.fullmatch(value):
                number = int(value[2:], 16)
            elif _DECIMAL.fullmatch(value):
                number = int(value)
            else:
                number = -1
            if number < 0 or number >= 1 << 64:
                self.fail(field, f'"{_shortened(value)}" is not a number (decimal, or hex with 0x)')
        else:
            number = value
        if not low <= number <= high:
            self.fail(field, f"{shown(number) if number >= 0 else number} is not {range_words}")
        return number

    def number(self, value: Any, field: str) -> float:
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            self.fail(field, f"is {_kind_of(value)}, not a number")
        return float(value)


def _join(field: str, key: str) -> str:
    return f"{field}.{key}" if field else key


def _hex8(value: int) -> str:
    return f"0x{value:08X}"


def _shortened(text: str) -> str:
    return text[:40] + "…" if len(text) > 40 else text


def _dump(value: Union[int, float]) -> str:
    return json.dumps(value)


def _kind_of(value: Any) -> str:
    if value is None:
        return "empty"
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (int, float)):
        return "the number " + _dump(value)
    if isinstance(value, str):
        return f'the text "{_shortened(value)}"'
    if isinstance(value, (list, tuple)):
        return "a list"
    if isinstance(value, Mapping):
        return "an object"
    return f"a {type(value).__name__}"


def _sheet_path(file_name: str, given: str) -> str:
    # "/x" is not absolute on Windows (it has no drive) but is no relative
    # path either.
    path = PurePath(given)
    if path.is_absolute() or path.root:
        return given
    folder = PurePath(file_name).parent
    return given if str(folder) in ("", ".") else (folder / path).as_posix()


def _identity(r: _Reader, value: Any, field: str) -> ExpectedIdentity:
    r.only_known(r.object(value, field), field, _IDENTITY_PARTS)
    parts = {p: r.integer(value[p], _join(field, p), 0, 0xFFFFFFFF, True) for p in _IDENTITY_PARTS if p in value}
    return ExpectedIdentity(**parts)


def _node(r: _Reader, value: Any, field: str) -> NodeDescription:
    r.only_known(r.object(value, field), field, _NODE_FIELDS)
    if "id" not in value:
        r.fail(field, 'has no "id" (the node id, 1..127)')
    given: Dict[str, Any] = {"id": r.integer(value["id"], field + ".id", 1, 127), "field": field}
    if "eds" in value and "dcf" in value:
        r.fail(field, 'gives both "eds" and "dcf"; a DCF configures the node, an EDS only names its entries')
    for sheet in ("eds", "dcf"):
        if sheet in value:
            given[sheet] = _sheet_path(r.file_name, r.text(value[sheet], f"{field}.{sheet}"))
    if "identity" in value:
        given["identity"] = _identity(r, value["identity"], field + ".identity")
    if "mandatory" in value:
        given["mandatory"] = r.boolean(value["mandatory"], field + ".mandatory")
    heartbeat: Optional[int] = None
    if "heartbeatMs" in value:
        heartbeat = given["heartbeat_ms"] = r.integer(value["heartbeatMs"], field + ".heartbeatMs", 0, 65535)
    if "consumerMs" in value:
        consumer = given["consumer_ms"] = r.integer(value["consumerMs"], field + ".consumerMs", 1, 65535)
        # A consumer time within the period would find the node lost
        # between any two of its heartbeats.
        if heartbeat == 0:
            r.fail(field + ".consumerMs", "is given, but heartbeatMs 0 switches the heartbeat off")
        if heartbeat is not None and consumer <= heartbeat:
            r.fail(field + ".consumerMs", f"{consumer} is not above heartbeatMs {heartbeat}")
    if ("guardTimeMs" in value) != ("lifeTimeFactor" in value):
        r.fail(field, 'gives only one of "guardTimeMs" and "lifeTimeFactor"; node guarding needs both')
    if "guardTimeMs" in value:
        given["guard_time_ms"] = r.integer(value["guardTimeMs"], field + ".guardTimeMs", 1, 65535)
        given["life_time_factor"] = r.integer(value["lifeTimeFactor"], field + ".lifeTimeFactor", 1, 255)
    if "configureOnBoot" in value:
        given["configure_on_boot"] = r.boolean(value["configureOnBoot"], field + ".configureOnBoot")
    return NodeDescription(**given)


def _network(r: _Reader, root: Any) -> NetworkDescription:
    r.only_known(r.object(root, ""), "", _NETWORK_FIELDS)
    if "nodes" not in root:
        r.fail("", 'has no "nodes" (the list of the network\'s nodes)')
    listed = root["nodes"]
    if not isinstance(listed, (list, tuple)):
        r.fail("nodes", f"is {_kind_of(listed)}, not a list of nodes")
    if not listed:
        r.fail("nodes", "is empty; describe at least one node")
    if len(listed) > 127:
        r.fail("nodes", f"has {len(listed)} nodes; a network has at most 127")
    nodes: List[NodeDescription] = []
    for i, value in enumerate(listed):
        node = _node(r, value, f"nodes[{i}]")
        twin = next((n for n in nodes if n.id == node.id), None)
        if twin is not None:
            r.fail(f"nodes[{i}].id", f"node {node.id} is described twice (also {twin.field})")
        nodes.append(node)
    settings: Dict[str, Any] = {}
    if "bootTimeout" in root:
        seconds = r.number(root["bootTimeout"], "bootTimeout")
        if not 0 < seconds <= MAX_BOOT_TIMEOUT:
            r.fail(
                "bootTimeout",
                f"{_dump(root['bootTimeout'])} is not a time in seconds above 0 and at most {MAX_BOOT_TIMEOUT:.0f}",
            )
        # Whole milliseconds, as velkcan takes it.
        settings["boot_timeout"] = math.ceil(seconds * 1000) / 1000
    if "retries" in root:
        settings["retries"] = r.integer(root["retries"], "retries", 0, MAX_RETRIES)
    if "start" in root:
        start = r.text(root["start"], "start")
        if start not in ("all", "each"):
            r.fail("start", f'"{_shortened(start)}" is neither "all" (at once) nor "each" (one by one)')
        settings["start"] = start
    if "store" in root:
        settings["store"] = r.boolean(root["store"], "store")
    return NetworkDescription(r.file_name, tuple(nodes), **settings)


# ---- JSON --------------------------------------------------------------------------


def _depth_within(value: Any, r: _Reader) -> None:
    """Fails for a tree nested deeper than the limit (the root is level 1);
    without recursion, so that no tree can exhaust the stack."""
    pending: List[Tuple[Any, int]] = [(value, 1)]
    while pending:
        item, depth = pending.pop()
        if depth > MAX_DESCRIPTION_DEPTH:
            r.fail("", f"nested deeper than {MAX_DESCRIPTION_DEPTH} levels")
        if isinstance(item, Mapping):
            pending.extend((v, depth + 1) for v in item.values())
        elif isinstance(item, (list, tuple)):
            pending.extend((v, depth + 1) for v in item)


def _parse_json(text: str, r: _Reader) -> Any:
    def pairs(items: List[Tuple[str, Any]]) -> Dict[str, Any]:
        # Duplicate keys would otherwise keep the last silently.
        obj: Dict[str, Any] = {}
        for key, value in items:
            if key in obj:
                r.fail("", f'the field "{key}" is given twice')
            obj[key] = value
        return obj

    def constant(name: str) -> NoReturn:
        r.fail("", f"not JSON: {name} is no JSON number")

    try:
        tree = json.loads(text, object_pairs_hook=pairs, parse_constant=constant)
    except json.JSONDecodeError as e:
        r.fail("", f"not JSON: parse error at line {e.lineno}, column {e.colno}: {e.msg}")
    except RecursionError:
        r.fail("", f"nested deeper than {MAX_DESCRIPTION_DEPTH} levels")
    _depth_within(tree, r)
    return tree


# ---- YAML --------------------------------------------------------------------------

_YAML_FLOAT = re.compile(r"[0-9.+\-eE]+")
_YAML_INT = re.compile(r"-?[0-9]+")


def _yaml_scalar(value: str, quoted: bool) -> Any:
    """Plain scalars typed as JSON would have them; quoted ones stay text."""
    if quoted:
        return value
    if value in ("", "~", "null", "Null", "NULL"):
        return None
    if value in ("true", "True", "TRUE"):
        return True
    if value in ("false", "False", "FALSE"):
        return False
    if _HEX.fullmatch(value):
        return int(value[2:], 16) if len(value) <= 18 else value
    if _YAML_INT.fullmatch(value):
        number = int(value)
        return number if -(1 << 63) <= number < 1 << 64 else value
    if _YAML_FLOAT.fullmatch(value):
        try:
            real = float(value)
        except ValueError:
            return value
        return real if math.isfinite(real) else value
    return value


class _Open:
    """A mapping or sequence being built from YAML events."""

    def __init__(self, value: Any, anchor: Optional[str]) -> None:
        self.value = value
        self.anchor = anchor
        self.count = 1
        self.key: Optional[str] = None
        self.key_due = isinstance(value, dict)


def _parse_yaml(text: str, r: _Reader) -> Any:
    try:
        # Untyped for the type checker: PyYAML's stubs may not be installed.
        yaml: Any = importlib.import_module("yaml")
    except ImportError:
        r.fail("", "YAML descriptions need PyYAML (pip install pyyaml), which is not installed; write it in JSON")
    # Built from the parser's events, not its node tree: no recursion, and
    # an alias counts every value it stands for (a few lines can stand for
    # millions) without being copied.
    anchors: Dict[str, Tuple[Any, int]] = {}
    stack: List[_Open] = []
    values = 0
    done: List[Any] = []

    def deliver(value: Any, count: int, key_text: Optional[str]) -> None:
        nonlocal values
        if not stack:
            done.append(value)
            return
        top = stack[-1]
        if isinstance(top.value, dict):
            if top.key_due:
                if key_text is None:
                    r.fail("", "a field's name is not text")
                if key_text in top.value:
                    r.fail("", f'the field "{key_text}" is given twice')
                top.key, top.key_due = key_text, False
                return
            assert top.key is not None
            top.value[top.key] = value
            top.key_due = True
        else:
            top.value.append(value)
        top.count += count

    def counted(count: int) -> None:
        nonlocal values
        values += count
        if values > MAX_DESCRIPTION_VALUES:
            r.fail("", f"holds more than {MAX_DESCRIPTION_VALUES} values")

    def is_key() -> bool:
        return bool(stack) and isinstance(stack[-1].value, dict) and stack[-1].key_due

    try:
        for event in yaml.parse(text, Loader=yaml.SafeLoader):
            if done:
                break  # the first document is the description
            if isinstance(event, (yaml.MappingStartEvent, yaml.SequenceStartEvent)):
                if len(stack) + 1 > MAX_DESCRIPTION_DEPTH:
                    r.fail("", f"nested deeper than {MAX_DESCRIPTION_DEPTH} levels")
                if is_key():
                    r.fail("", "a field's name is not text")
                counted(1)
                opened: Any = {} if isinstance(event, yaml.MappingStartEvent) else []
                stack.append(_Open(opened, event.anchor))
            elif isinstance(event, (yaml.MappingEndEvent, yaml.SequenceEndEvent)):
                closed = stack.pop()
                if closed.anchor is not None:
                    anchors[closed.anchor] = (closed.value, closed.count)
                deliver(closed.value, closed.count, None)
            elif isinstance(event, yaml.ScalarEvent):
                if is_key():
                    deliver(None, 0, event.value)
                    continue
                if len(stack) + 1 > MAX_DESCRIPTION_DEPTH:
                    r.fail("", f"nested deeper than {MAX_DESCRIPTION_DEPTH} levels")
                counted(1)
                scalar = _yaml_scalar(event.value, event.style is not None and event.style != "")
                if event.anchor is not None:
                    anchors[event.anchor] = (scalar, 1)
                deliver(scalar, 1, None)
            elif isinstance(event, yaml.AliasEvent):
                if event.anchor not in anchors:
                    r.fail("", f"not YAML: the alias *{event.anchor} names no anchor before it")
                value, count = anchors[event.anchor]
                if is_key():
                    r.fail("", "a field's name is not text")
                counted(count)
                deliver(value, count, None)
    except yaml.MarkedYAMLError as e:
        mark = e.problem_mark
        where = f"line {mark.line + 1}, column {mark.column + 1}: " if mark is not None else ""
        r.fail("", f"not YAML: {where}{e.problem or e}")
    except yaml.YAMLError as e:
        r.fail("", f"not YAML: {e}")
    return done[0] if done else None


# ---- reading -------------------------------------------------------------------


def description_format(file_name: str) -> Optional[str]:
    """"json" or "yaml" by the name's suffix; None for another."""
    lower = file_name.lower()
    if lower.endswith(".json"):
        return "json"
    if lower.endswith((".yaml", ".yml")):
        return "yaml"
    return None


def parse_network_description(text: Union[str, bytes], format: str, file_name: str) -> NetworkDescription:
    """`text` as the description `file_name` (named so in messages; relative
    sheet paths are taken from its folder), `format` "json" or "yaml".
    Raises DescriptionError."""
    r = _Reader(file_name)
    if len(text) > MAX_DESCRIPTION_BYTES:
        r.fail("", f"is longer than {MAX_DESCRIPTION_BYTES} bytes, the most a description has")
    if isinstance(text, bytes):
        try:
            text = text.decode("utf-8")
        except UnicodeDecodeError as e:
            r.fail("", f"not {format.upper()}: byte {e.start + 1} is not UTF-8")
    if format == "json":
        return _network(r, _parse_json(text, r))
    if format == "yaml":
        return _network(r, _parse_yaml(text, r))
    raise ValueError(f'format {format!r}: "json" or "yaml"')


def read_network_description(path: Union[str, "os.PathLike[str]"]) -> NetworkDescription:
    """The description in the file, its format by its suffix (.json, .yaml,
    .yml). Raises DescriptionError."""
    file_name = os.fspath(path)
    r = _Reader(file_name)
    format = description_format(file_name)
    if format is None:
        r.fail("", "a network description ends in .json, .yaml or .yml")
    try:
        with open(file_name, "rb") as f:
            data = f.read(MAX_DESCRIPTION_BYTES + 1)
    except OSError as e:
        r.fail("", f"cannot be opened ({e.strerror or e})")
    return parse_network_description(data, format, file_name)


def network_description(
    description: Union[str, "os.PathLike[str]", Mapping[str, Any], NetworkDescription], name: str = "the description"
) -> NetworkDescription:
    """A description from a file's path, a dict as the file would hold it
    (checked the same way, named `name` in messages; relative sheet paths
    from the working folder), or one already read."""
    if isinstance(description, NetworkDescription):
        return description
    if isinstance(description, Mapping):
        r = _Reader(name)
        _depth_within(description, r)
        return _network(r, description)
    if isinstance(description, (str, os.PathLike)):
        return read_network_description(Path(description) if not isinstance(description, str) else description)
    raise TypeError(
        f"description {description!r}: the path of a JSON or YAML file, or a dict, not {type(description).__name__}"
    )
