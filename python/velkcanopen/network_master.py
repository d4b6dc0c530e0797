# SPDX-License-Identifier: MIT
"""The network master: a network brought up from its description as velkcan
network up does it, and watched as velkcan network watch does it.

    network = velkcanopen.Network(bridge, "rig.json")
    report = network.up()          # BringUpError when a mandatory node fails
    with network.watch():
        for event in network.events(timeout=5):
            print(event.words)
"""

from __future__ import annotations

import collections
import logging
import os
import threading
import time
import traceback
from dataclasses import dataclass, field, replace
from typing import (
    TYPE_CHECKING,
    Any,
    Callable,
    Deque,
    Dict,
    List,
    Mapping,
    Optional,
    Tuple,
    Union,
    overload,
)

from . import supervision as sv
from ._stream import _Stream
from .eds import DataSheet, ObjectCode, entry_value, read_data_sheet
from .errors import SdoAbortedError, VelkCANopenError
from .events import Emergency, Event, NodeEvent
from .meanings import abort_meaning
from .network_description import NetworkDescription, NodeDescription, network_description
from .pdo import Pdo
from .supervision import NodeHealth, SupervisionEvent, Supervision, WatchSettings

if TYPE_CHECKING:
    from .bridge import Bridge
    from .node import Node

log = logging.getLogger("velkcanopen")

_NMT_START, _NMT_RESET_NODE, _NMT_RESET_COMMUNICATION = 1, 4, 5
_NMT_NAMES = {1: "start", 2: "stop", 3: "enter pre-operational", 4: "reset node", 5: "reset communication"}
_STORE, _RESTORE, _HEARTBEAT, _IDENTITY, _VERIFY = 0x1010, 0x1011, 0x1017, 0x1018, 0x1020
_SAVE = b"save"  # 0x65766173, as the node reads the four bytes
_IDENTITY_PARTS = ("vendor", "product", "revision", "serial")
_PDO_BASE, _PDO_COUNT = 0x1400, 512  # 0x1400 RPDO communication .. 0x1A00 TPDO mapping
_INVALID = 0x80000000
# A wait for frames takes this long at most before it asks the bridge again.
_WAIT_STEP = 0.1
# Between the watch's SDO round trips to each node, as velkcan's.
SDO_EVERY = 10.0
# Frames and events waiting for the watch thread; past it the oldest go.
MAX_INBOX = 100_000


def _hex8(value: int) -> str:
    return f"0x{value:08X}"


def _entry(index: int, sub: int) -> str:
    return f"0x{index:04X}:{sub:02X}"


def _seconds_text(seconds: float) -> str:
    ms = round(seconds * 1000)
    return f"{ms // 1000} s" if ms % 1000 == 0 else f"{ms} ms"


def _little(data: bytes) -> Optional[int]:
    return int.from_bytes(data, "little") if 1 <= len(data) <= 4 else None


def _log_failure(what: str) -> None:
    log.error("velkcanopen: %s\n%s", what, traceback.format_exc().rstrip())


# ---- the report ----------------------------------------------------------------


@dataclass(frozen=True)
class Write:
    """One SDO download made (or, in a dry run, that would be)."""

    index: int
    sub: int
    data: bytes
    step: str  # "Output gain", "producer heartbeat time", "disable TPDO 1", ...
    ok: bool = True
    abort_code: Optional[int] = None  # the node's or the bridge's, where it refused
    meaning: Optional[str] = None
    error: Optional[str] = None  # why, where it failed without an abort code

    def as_dict(self) -> Dict[str, Any]:
        record: Dict[str, Any] = {
            "index": self.index,
            "sub": self.sub,
            "data": self.data.hex(" ").upper(),
            "step": self.step,
            "ok": self.ok,
        }
        if self.abort_code is not None:
            record.update(abortCode=self.abort_code, meaning=self.meaning)
        if self.error is not None:
            record["error"] = self.error
        return record

    def __str__(self) -> str:
        return f"{_entry(self.index, self.sub)} = {self.data.hex(' ').upper()}  ({self.step})"


@dataclass(frozen=True)
class Refusal:
    """What was refused on the way: a transfer (with its abort code where
    the node or the bridge gave one) or a value of the DCF that does not read."""

    step: str  # "SDO write of 0x2000:00 (Output gain)"
    why: str
    abort_code: Optional[int] = None
    meaning: Optional[str] = None

    def __str__(self) -> str:
        return f"{self.step}: {self.why}" if self.step else self.why

    def as_dict(self) -> Dict[str, Any]:
        record: Dict[str, Any] = {"step": self.step, "error": str(self)}
        if self.abort_code is not None:
            record.update(abortCode=self.abort_code, meaning=self.meaning)
        return record


@dataclass
class NodeReport:
    """One node's bring-up. `configuration` is "none", "skipped" (its 0x1020
    holds its DCF's date and time), "configured" or "failed"; `failure` says
    why the node was stopped (None when it was not)."""

    node: int
    mandatory: bool = True
    found: Optional[str] = None  # "boot-up", "heartbeat", "present"; None: not found
    tries: int = 0
    identity: Dict[str, int] = field(default_factory=dict)  # 0x1018 as read, by part
    identity_mismatch: List[str] = field(default_factory=list)  # "vendor 0x000005A7, expected 0x00000123"
    configuration: str = "none"
    why: str = ""
    writes: List[Write] = field(default_factory=list)
    dcf_writes: int = 0  # of the writes, the DCF's
    stored: bool = False
    heartbeat: Optional[str] = None  # "set to 200 ms", "already 200 ms"; None when not asked for
    started: bool = False
    took: float = 0.0  # seconds
    refusals: List[Refusal] = field(default_factory=list)
    failure: Optional[str] = None

    @property
    def ok(self) -> bool:
        return self.failure is None

    def as_dict(self) -> Dict[str, Any]:
        """velkcan network up's --json record of the node."""
        record: Dict[str, Any] = {
            "node": self.node,
            "mandatory": self.mandatory,
            "found": self.found,
            "tries": self.tries,
            "identity": dict(self.identity),
            "identityMismatch": list(self.identity_mismatch),
            "configuration": self.configuration,
            "why": self.why,
            "writes": [w.as_dict() for w in self.writes],
            "dcfWrites": self.dcf_writes,
            "stored": self.stored,
            "heartbeat": self.heartbeat,
            "started": self.started,
            "tookMs": round(self.took * 1000),
            "refusals": [r.as_dict() for r in self.refusals],
        }
        if self.failure is not None:
            record["error"] = self.failure
        return record


@dataclass
class BringUpReport:
    """A network's bring-up, node by node in the order of its description.
    `failure` says why it failed (a mandatory node); `planned` holds what a
    dry run would have done, in velkcan's words."""

    file_name: str
    dry_run: bool = False
    nodes: List[NodeReport] = field(default_factory=list)
    took: float = 0.0
    failure: Optional[str] = None
    planned: List[str] = field(default_factory=list)

    @property
    def ok(self) -> bool:
        return self.failure is None

    def node(self, node_id: int) -> NodeReport:
        for r in self.nodes:
            if r.node == node_id:
                return r
        raise KeyError(f"node {node_id} is not in the report of {self.file_name}")

    def as_dict(self) -> Dict[str, Any]:
        """velkcan network up's --json record."""
        record: Dict[str, Any] = {
            "ok": self.ok,
            "file": self.file_name,
            "dryRun": self.dry_run,
            "nodes": [n.as_dict() for n in self.nodes],
            "tookMs": round(self.took * 1000),
        }
        if self.failure is not None:
            record["error"] = self.failure
        return record

    def lines(self) -> List[str]:
        """The report for a person, as velkcan network up prints it."""
        lines: List[str] = []
        started = 0
        for r in self.nodes:
            who = f"node {r.node}{'' if r.mandatory else ' (optional)'}: "
            if r.found is None:
                lines.append(who + (r.failure or "not found"))
                continue
            line = f"{who}found ({r.found})"
            identity = ", ".join(f"{part} {_hex8(value)}" for part, value in r.identity.items())
            lines.append(line + (", " + identity if identity else ""))
            if r.configuration == "skipped":
                lines.append(f"  skipped: {r.why}")
            elif r.configuration in ("configured", "failed"):
                done = " values of its DCF written" if r.configuration == "configured" else " writes of its DCF tried"
                lines.append(f"  {r.configuration}: {r.dcf_writes}{done}, as {r.why}")
            lines.extend(f"  refused: {refusal}" for refusal in r.refusals)
            if r.heartbeat is not None:
                lines.append(f"  heartbeat {r.heartbeat}")
            if r.stored:
                lines.append("  stored, and its communication reset")
            if r.failure is not None:
                lines.append(f"  stopped: {r.failure}; not started")
            started += r.started
            lines.append(f"  {'started; ' if r.started else ''}took {round(r.took * 1000)} ms")
        summary = f"{started} of {len(self.nodes)} nodes started in {round(self.took * 1000)} ms"
        if self.dry_run:
            lines.append(
                "dry run: nothing was read or sent; every node assumed there with the identity expected and its "
                "0x1020 differing from its DCF's"
            )
        lines.append(f"network up: {summary}" if self.ok else f"network up failed: {self.failure} ({summary})")
        return lines

    def __str__(self) -> str:
        return "\n".join(self.lines())


class BringUpError(VelkCANopenError):
    """A mandatory node was missing or refused, so the network was not
    started; `report` is the whole BringUpReport."""

    def __init__(self, report: BringUpReport) -> None:
        super().__init__(f"{report.file_name}: network up failed: {report.failure}")
        self.report = report


# ---- the bus, live or dry ------------------------------------------------------


@dataclass(frozen=True)
class _Download:
    index: int
    sub: int
    data: bytes
    step: str


@dataclass(frozen=True)
class _Outcome:
    ok: bool
    why: str = ""  # in words, empty when ok
    abort_code: Optional[int] = None
    data: bytes = b""  # of a read


_DONE = _Outcome(True)


class _Io:
    dry = False

    def read(self, node: int, index: int, sub: int) -> _Outcome:
        raise NotImplementedError

    def write(self, node: int, w: _Download) -> _Outcome:
        raise NotImplementedError

    def nmt(self, node: int, command: int) -> str:
        """"" once sent, else why not."""
        raise NotImplementedError

    def wait_for_node(self, node: int, timeout: float) -> Optional[str]:
        raise NotImplementedError

    def wait_for_boot_up(self, node: int, timeout: float) -> bool:
        raise NotImplementedError

    def stopped(self) -> str:
        """Why the bring-up must end now, or ""."""
        return ""


class _BridgeIo(_Io):
    """The bus through a Bridge; hears boot-ups and heartbeats through a
    subscription of its own, so that the program's keep theirs."""

    def __init__(
        self,
        bridge: "Bridge",
        node_ids: List[int],
        stop_asked: Callable[[], bool],
        on_reset: Callable[[int], None],
        subscribe: bool = True,
    ) -> None:
        self._bridge = bridge
        self._stop_asked = stop_asked
        self._on_reset = on_reset
        self._nodes: Dict[int, "Node"] = {}
        self._boot_up: set[int] = set()  # a boot-up came since the last reset we sent
        self._heartbeat: set[int] = set()
        self._frames = bridge.subscribe(*(0x700 + n for n in node_ids)) if subscribe and node_ids else None

    def close(self) -> None:
        if self._frames is not None:
            self._frames.close()

    def _node(self, node: int) -> "Node":
        if node not in self._nodes:
            self._nodes[node] = self._bridge.node(node)
        return self._nodes[node]

    def read(self, node: int, index: int, sub: int) -> _Outcome:
        try:
            return _Outcome(True, data=self._node(node).sdo.upload(index, sub))
        except SdoAbortedError as e:
            return _Outcome(False, _abort_words(e), e.abort_code)
        except VelkCANopenError as e:
            return _Outcome(False, str(e))

    def write(self, node: int, w: _Download) -> _Outcome:
        try:
            self._node(node).sdo.download(w.index, w.sub, w.data)
            return _DONE
        except SdoAbortedError as e:
            return _Outcome(False, _abort_words(e), e.abort_code)
        except VelkCANopenError as e:
            return _Outcome(False, str(e))

    def nmt(self, node: int, command: int) -> str:
        if command in (_NMT_RESET_NODE, _NMT_RESET_COMMUNICATION):
            self._drain(0)
            self._boot_up.difference_update(range(1, 128) if node == 0 else (node,))
            self._on_reset(node)
        try:
            whom = "every node" if node == 0 else f"node {node}"
            bridge = self._bridge
            bridge._call(f"NMT {_NMT_NAMES[command]} to {whom}", bridge._lib.CAN_SetNodeState, node, command)
        except VelkCANopenError as e:
            return str(e)
        return ""

    def _drain(self, wait: float) -> None:
        if self._frames is None:
            return
        pdo = self._frames.get(wait)
        while pdo is not None:
            node = pdo.cob_id - 0x700
            if not pdo.remote and 1 <= node <= 127 and pdo.data:
                # A boot-up carries state 0; a heartbeat the node's state.
                (self._boot_up if pdo.data[0] == 0 else self._heartbeat).add(node)
            pdo = self._frames.get(0)

    def stopped(self) -> str:
        if self._stop_asked():
            return "stopped before it was done"
        state = self._bridge.link_state
        return "" if state in ("open", "silent") else f"the link to the bridge is {state}"

    def _wait(self, timeout: float, heard: Callable[[], Optional[str]]) -> Optional[str]:
        until = time.monotonic() + timeout
        while True:
            self._drain(0)
            how = heard()
            if how is not None:
                return how
            left = until - time.monotonic()
            if left <= 0 or self.stopped():
                return None
            # A frame ends the wait at once.
            self._drain(min(left, _WAIT_STEP))

    def wait_for_node(self, node: int, timeout: float) -> Optional[str]:
        def heard() -> Optional[str]:
            if node in self._boot_up:
                return "boot-up"
            if node in self._heartbeat:
                return "heartbeat"
            try:
                present = self._node(node).presence.value == "present"
            except VelkCANopenError:
                present = False
            return "present" if present else None

        return self._wait(timeout, heard)

    def wait_for_boot_up(self, node: int, timeout: float) -> bool:
        return self._wait(timeout, lambda: "boot-up" if node in self._boot_up else None) is not None


def _abort_words(e: SdoAbortedError) -> str:
    if e.by_bridge:
        return f"the bridge reported failure {_hex8(e.abort_code)} ({e.meaning})"
    return f"the node aborted the transfer with code {_hex8(e.abort_code)} ({e.meaning})"


class _DryIo(_Io):
    """Reads nothing and sends nothing: each write it would make goes to
    `show`; every node is assumed there, with the identity expected and not
    yet configured."""

    dry = True

    def __init__(self, show: Callable[[str], None]) -> None:
        self._show = show

    def read(self, node: int, index: int, sub: int) -> _Outcome:
        return _Outcome(False, f"the dry run reads nothing of {_entry(index, sub)}")

    def write(self, node: int, w: _Download) -> _Outcome:
        self._show(f"node {node}: would write {_entry(w.index, w.sub)} = {w.data.hex(' ').upper()}  ({w.step})")
        return _DONE

    def nmt(self, node: int, command: int) -> str:
        whom = "every node" if node == 0 else f"node {node}"
        self._show(f"{whom}: would send NMT {_NMT_NAMES.get(command, 'command')}")
        return ""

    def wait_for_node(self, node: int, timeout: float) -> Optional[str]:
        return "assumed by the dry run"

    def wait_for_boot_up(self, node: int, timeout: float) -> bool:
        return True


# ---- a DCF's writes ------------------------------------------------------------


def dcf_writes(sheet: DataSheet, node_id: int) -> Tuple[List[_Download], List[str]]:
    """A DCF's values for node `node_id` (ParameterValue, else DefaultValue)
    of its writable entries, as velkcan writes them: everything but the PDO
    parameters in index order, then each PDO's: its COB-ID with the invalid
    bit set, its other communication parameters, its mapping cleared, the
    entries, the count, and last the COB-ID as the DCF gives it. A value
    that does not read is left out and said in the second list."""
    others: List[_Download] = []
    problems: List[str] = []
    pdos: Dict[Tuple[int, int], Dict[str, Any]] = {}
    for index, obj in sheet.objects.items():
        if obj.object_type in (ObjectCode.DEFTYPE, ObjectCode.DEFSTRUCT):
            continue
        for sub, entry in obj.entries.items():
            if not entry.access.writable:
                continue
            step = sheet.entry_name(entry)
            try:
                value = entry_value(entry, node_id)
            except ValueError as e:
                problems.append(f"{step}: {e}")
                continue
            w = _Download(entry.index, entry.sub_index, value, step)
            if not _PDO_BASE <= index < _PDO_BASE + 4 * _PDO_COUNT:
                others.append(w)
                continue
            block, number = divmod(index - _PDO_BASE, _PDO_COUNT)
            values = pdos.setdefault(
                (0 if block < 2 else 1, number + 1), {"communication": [], "mapping": [], "cob_id": None, "count": None}
            )
            mapping = block % 2 == 1
            if not mapping and sub == 1:
                values["cob_id"] = w
            elif mapping and sub == 0:
                values["count"] = w
            else:
                values["mapping" if mapping else "communication"].append(w)
    writes = others
    for (direction, number), values in sorted(pdos.items()):
        name = f"{'RPDO' if direction == 0 else 'TPDO'} {number}"
        cob_id: Optional[_Download] = values["cob_id"]
        # Inhibit time and mapping are only taken while the PDO does not
        # exist, so it is disabled first and enabled last.
        if cob_id is not None:
            disabled = (int.from_bytes(cob_id.data, "little") | _INVALID).to_bytes(4, "little")
            writes.append(_Download(cob_id.index, cob_id.sub, disabled, f"disable {name}"))
        writes.extend(values["communication"])
        if values["mapping"] or values["count"] is not None:
            mapping_index = _PDO_BASE + (2 * direction + 1) * _PDO_COUNT + number - 1
            writes.append(_Download(mapping_index, 0, b"\0", f"clear the mapping of {name}"))
            writes.extend(values["mapping"])
            if values["count"] is not None:
                writes.append(values["count"])
        if cob_id is not None:
            writes.append(cob_id)
    return writes, problems


# ---- one node's bring-up -------------------------------------------------------


class _NodeRun:
    def __init__(
        self,
        io: _Io,
        network: NetworkDescription,
        node: NodeDescription,
        sheets: Callable[[str], DataSheet],
        report: NodeReport,
    ) -> None:
        self.io, self.network, self.node, self.sheets, self.r = io, network, node, sheets, report

    def fail(self, why: str) -> bool:
        self.r.failure = why
        return False

    def refuse(self, step: str, outcome: _Outcome) -> None:
        meaning = abort_meaning(outcome.abort_code) if outcome.abort_code is not None else None
        self.r.refusals.append(Refusal(step, outcome.why, outcome.abort_code, meaning))

    def write(self, w: _Download) -> bool:
        outcome = self.io.write(self.node.id, w)
        aborted = outcome.abort_code is not None
        self.r.writes.append(
            Write(
                w.index,
                w.sub,
                w.data,
                w.step,
                outcome.ok,
                outcome.abort_code,
                abort_meaning(outcome.abort_code) if outcome.abort_code is not None else None,
                None if outcome.ok or aborted else outcome.why,
            )
        )
        if not outcome.ok:
            self.refuse(f"SDO write of {_entry(w.index, w.sub)} ({w.step})", outcome)
        return outcome.ok

    def identity(self) -> bool:
        expected = self.node.identity.parts()
        for sub in range(1, 5):
            part = _IDENTITY_PARTS[sub - 1]
            outcome = self.io.read(self.node.id, _IDENTITY, sub)
            step = f"SDO read of {_entry(_IDENTITY, sub)} ({part})"
            value = _little(outcome.data) if outcome.ok else None
            if value is not None:
                self.r.identity[part] = value
            want = expected[sub - 1]
            if want is None:
                continue
            if self.io.dry:
                self.r.identity[part] = want
                continue
            if not outcome.ok:
                self.refuse(step, outcome)
                return self.fail(f"identity: {step}: {outcome.why}")
            if value is None:
                return self.fail(f"identity: {step} gave {len(outcome.data)} bytes, not 1..4")
            if value != want:
                self.r.identity_mismatch.append(f"{part} {_hex8(value)}, expected {_hex8(want)}")
        # Read in sub-index order; a dry run fills in what it assumes.
        self.r.identity = {p: self.r.identity[p] for p in _IDENTITY_PARTS if p in self.r.identity}
        if not self.r.identity_mismatch:
            return True
        return self.fail("identity: " + "; ".join(self.r.identity_mismatch))

    def already_configured(self, sheet: DataSheet) -> Tuple[Optional[str], str]:
        """Where the DCF and the node agree on 0x1020, in words; else None
        and why not."""
        said: List[str] = []
        for sub, part in ((1, "date"), (2, "time")):
            entry = sheet.find(_VERIFY, sub)
            try:
                want = entry_value(entry, self.node.id) if entry is not None else None
            except ValueError:
                want = None
            if want is None:
                return None, "the DCF gives no configuration date and time (0x1020) to compare"
            if self.io.dry:
                return None, "the dry run reads nothing and assumes the node's 0x1020 differs from the DCF's"
            outcome = self.io.read(self.node.id, _VERIFY, sub)
            if not outcome.ok:
                return None, f"its 0x1020 does not read ({outcome.why})"

            def shown(b: bytes) -> str:
                n = _little(b)
                return _hex8(n) if n is not None else b.hex(" ").upper()

            if outcome.data != want:
                return None, f"its configuration {part} (0x1020) is {shown(outcome.data)}, the DCF's {shown(want)}"
            said.append(f"{part} {shown(want)}")
        return f"its 0x1020 holds the DCF's configuration date and time ({', '.join(said)})", ""

    def configuration(self) -> bool:
        node = self.node
        if node.dcf is None:
            # An EDS only names entries; one that does not read is still a
            # mistake of the description, said here rather than later.
            if node.eds is not None:
                try:
                    self.sheets(node.eds)
                except (OSError, ValueError, VelkCANopenError) as e:
                    return self.fail(f"{node.field}.eds: {e}")
            self.r.why = "no DCF"
            return True
        try:
            sheet = self.sheets(node.dcf)
        except (OSError, ValueError, VelkCANopenError) as e:
            self.r.configuration = "failed"
            return self.fail(f"{node.field}.dcf: {e}")
        same, why = self.already_configured(sheet)
        if same is not None:
            self.r.configuration, self.r.why = "skipped", same
            return True
        self.r.why = why
        writes, problems = dcf_writes(sheet, node.id)
        # Store and restore are commands, not values to set; the date and
        # time go last, so that they say "configured" only of a whole
        # configuration.
        writes = [w for w in writes if w.index not in (_STORE, _RESTORE)]
        writes = [w for w in writes if w.index != _VERIFY] + [w for w in writes if w.index == _VERIFY]
        self.r.refusals.extend(Refusal(node.dcf, f"{p}; not written") for p in problems)
        if not writes and not problems:
            self.r.configuration = "failed"
            return self.fail(f"{node.dcf} has no value to write")
        refused = 0
        before = len(self.r.writes)
        for w in writes:
            if w.index == _VERIFY and (refused or problems):
                break
            refused += not self.write(w)
        self.r.dcf_writes = len(self.r.writes) - before
        if refused or problems:
            self.r.configuration = "failed"
            unread = f" and {len(problems)} that do not read" if problems else ""
            return self.fail(
                f"configuration: {refused} of the {len(writes)} values of {node.dcf} refused{unread}; "
                f"its configuration date and time are not written"
            )
        self.r.configuration = "configured"
        return True

    def heartbeat(self) -> bool:
        want = self.node.heartbeat_ms
        if want is None:
            return True
        have = self.io.read(self.node.id, _HEARTBEAT, 0)
        if have.ok and _little(have.data) == want:
            self.r.heartbeat = f"already {want} ms"
            return True
        if not self.write(_Download(_HEARTBEAT, 0, want.to_bytes(2, "little"), "producer heartbeat time")):
            return self.fail(f"heartbeat: {self.r.refusals[-1]}")
        self.r.heartbeat = f"set to {want} ms"
        return True

    def store(self) -> bool:
        # What was written is kept across a power cycle; a node skipped with
        # its heartbeat as asked has nothing new to keep.
        if not self.network.store or not self.r.writes:
            return True
        if not self.write(_Download(_STORE, 1, _SAVE, "save all parameters")):
            return self.fail(f"store: {self.r.refusals[-1]}")
        why = self.io.nmt(self.node.id, _NMT_RESET_COMMUNICATION)
        if why:
            return self.fail(f"NMT reset communication: {why}")
        if not self.io.wait_for_boot_up(self.node.id, self.network.boot_timeout):
            return self.fail(
                f"no boot-up within {_seconds_text(self.network.boot_timeout)} of its reset communication"
            )
        self.r.stored = True
        return True

    def start(self) -> bool:
        why = self.io.nmt(self.node.id, _NMT_START)
        if why:
            return self.fail(f"NMT start: {why}")
        self.r.started = True
        return True


def _configure_node(
    io: _Io, network: NetworkDescription, node: NodeDescription, sheets: Callable[[str], DataSheet], start: bool
) -> NodeReport:
    report = NodeReport(node.id, node.mandatory)
    began = time.monotonic()
    run = _NodeRun(io, network, node, sheets, report)
    if run.identity() and run.configuration() and run.heartbeat() and run.store() and start:
        run.start()
    report.took = time.monotonic() - began
    return report


def _bring_up(io: _Io, network: NetworkDescription, sheets: Callable[[str], DataSheet]) -> BringUpReport:
    report = BringUpReport(network.file_name, io.dry)
    began = time.monotonic()
    for node in network.nodes:
        why = io.stopped()
        if why:
            report.failure = f"{why}, at node {node.id}"
            break
        node_began = time.monotonic()
        found: Optional[str] = None
        tries = 0
        while found is None and tries <= network.retries and not io.stopped():
            if tries > 0:
                io.nmt(node.id, _NMT_RESET_NODE)
            found = io.wait_for_node(node.id, network.boot_timeout)
            tries += 1
        if found is not None:
            r = _configure_node(io, network, node, sheets, network.start == "each")
            r.found = found
        else:
            r = NodeReport(node.id, node.mandatory)
            why = io.stopped()
            if why:
                r.failure = f"not found: {why}"
            else:
                again = f" on each of {tries} tries, a reset node between them" if tries > 1 else ""
                r.failure = (
                    f"not found: no boot-up, heartbeat or presence within {_seconds_text(network.boot_timeout)}{again}"
                )
        r.tries = tries
        r.took = time.monotonic() - node_began
        report.nodes.append(r)
    failures = [report.failure] if report.failure else []
    failures += [f"node {r.node} (mandatory): {r.failure}" for r in report.nodes if r.mandatory and r.failure]
    if failures:
        # A network without one of its mandatory nodes is not started.
        report.failure = "; ".join(failures)
    elif network.start == "all":
        if all(r.failure is None for r in report.nodes):
            # One command for all, unless that would start a node refused.
            why = io.nmt(0, _NMT_START)
            if why:
                report.failure = f"NMT start of every node: {why}"
            else:
                for r in report.nodes:
                    r.started = True
        else:
            said: List[str] = []
            for r in report.nodes:
                if r.failure is not None:
                    continue
                why = io.nmt(r.node, _NMT_START)
                if why:
                    said.append(f"NMT start of node {r.node}: {why}")
                else:
                    r.started = True
            report.failure = "; ".join(said) or None
    report.took = time.monotonic() - began
    return report


def _configured_words(r: NodeReport) -> str:
    words = f"node {r.node} configured again after its unexpected boot-up: "
    if r.failure is not None:
        return words + "failed: " + r.failure
    if r.configuration == "skipped":
        words += f"its configuration already held ({r.why})"
    elif r.configuration == "failed":
        words += "failed: " + r.why
    else:
        words += f"{r.dcf_writes} values of its DCF written"
    for refusal in r.refusals:
        words += f"; refused: {refusal}"
    if r.started:
        words += "; started"
    return words + f" ({round(r.took * 1000)} ms)"


# ---- the events a watch hands on -----------------------------------------------


class NetworkEventStream(_Stream[SupervisionEvent]):
    """The watch's events from the moment it was made, in order: iterate
    (ending after `timeout` seconds without one, if given) or call get(). At
    most `maxlen` wait (the oldest go first, counted in `lost`); it ends
    with the watch."""

    def __init__(self, network: "Network", timeout: Optional[float], maxlen: int) -> None:
        super().__init__(network.bridge, timeout, maxlen)
        self._network = network

    def close(self) -> None:
        # Fed by the network, not the bridge: the network lets it go.
        self._end()
        self._network._forget(self)


EventHandler = Callable[[SupervisionEvent], object]


# ---- the network ---------------------------------------------------------------


class Network:
    """The network a description gives (a JSON or YAML file's path, or a
    dict as such a file holds), on an open Bridge: brought up with up(),
    watched with watch(). Closing it (or leaving its `with` block) ends the
    watch."""

    def __init__(
        self,
        bridge: "Bridge",
        description: Union[str, "os.PathLike[str]", Mapping[str, Any], NetworkDescription],
    ) -> None:
        self.bridge = bridge
        self.description = network_description(description)
        self._sheets: Dict[str, DataSheet] = {}
        self._lock = threading.RLock()  # the supervision and what is registered
        self._handlers: Dict[str, List[EventHandler]] = collections.defaultdict(list)
        self._streams: List[NetworkEventStream] = []
        self._supervision: Optional[Supervision] = None
        self._thread: Optional[threading.Thread] = None
        self._stop = threading.Event()
        self._inbox: Deque[Optional[Event | Pdo]] = collections.deque()
        self._inbox_ready = threading.Condition()
        self.inbox_dropped = 0  # frames and events the watch fell too far behind to take
        self._inbox_dropped_said = 0
        self.notes: List[str] = []  # what the watch found out on starting ("heartbeat period 500 ms (0x1017)")
        self._frames: Any = None
        self._events: Any = None
        self._pending: Deque[SupervisionEvent] = collections.deque()

    def _sheet(self, path: str) -> DataSheet:
        if path not in self._sheets:
            self._sheets[path] = read_data_sheet(path)
        return self._sheets[path]

    def _reset_by_us(self, node: int) -> None:
        with self._lock:
            if self._supervision is not None:
                self._supervision.reset_by_us(node, time.monotonic())

    # -- bring-up

    def up(self, dry_run: bool = False, *, check: bool = True) -> BringUpReport:
        """Brings the network up as its description says, node by node:
        waits for each (boot-up, heartbeat or presence; a reset node between
        tries), checks its identity (0x1018), skips a node whose 0x1020
        holds its DCF's date and time and else applies its DCF, sets its
        heartbeat (0x1017), stores (0x1010:1) where asked, then starts all
        at once or each. Returns the report; with `check` (the default)
        raises BringUpError, report attached, when a mandatory node was
        missing or refused. `dry_run` reads and sends nothing: the report's
        `planned` says what would be written and sent."""
        if dry_run:
            planned: List[str] = []
            report = _bring_up(_DryIo(planned.append), self.description, self._sheet)
            report.planned = planned
        else:
            io = _BridgeIo(
                self.bridge, [n.id for n in self.description.nodes], self._stop.is_set, self._reset_by_us
            )
            try:
                report = _bring_up(io, self.description, self._sheet)
            finally:
                io.close()
        if check and not report.ok:
            raise BringUpError(report)
        return report

    def configure(self, node: int, *, start: bool = True, check: bool = True) -> NodeReport:
        """Configures node `node` of the description as up() does (identity,
        DCF unless its 0x1020 matches, heartbeat, store) and starts it with
        `start`, without waiting for it first: for a node that booted again.
        Returns its report; with `check` (the default) raises BringUpError
        when it was stopped."""
        described = self.description.node(node)
        if described is None:
            raise KeyError(f"node {node} is not in {self.description.file_name}")
        io = _BridgeIo(self.bridge, [node], self._stop.is_set, self._reset_by_us)
        try:
            report = _configure_node(io, self.description, described, self._sheet, start)
        finally:
            io.close()
        if check and report.failure is not None:
            whole = BringUpReport(self.description.file_name, nodes=[report], took=report.took)
            whole.failure = f"node {node}{'' if described.mandatory else ' (optional)'}: {report.failure}"
            raise BringUpError(whole)
        return report

    # -- supervision

    def watch(self) -> "Network":
        """Starts watching every node of the description on a thread of its
        own: heartbeats (consumer time as described, else 1.5 x the period;
        a node without heartbeatMs has its 0x1017 read), node guarding where
        described, else the bridge's node events and state polls. Returns
        the network, so that `with network.watch():` stops it after."""
        if self.watching:
            return self
        # A watch the bridge's closing ended is let go first.
        self.stop_watching()
        with self._lock:
            now = time.monotonic()
            supervision = Supervision(now, time.time())
            for n in self.description.nodes:
                supervision.watch(self._settings(n), now)
            cob_ids = [base + n.id for n in self.description.nodes for base in (sv.HEARTBEAT_BASE, sv.EMERGENCY_BASE)]
            self._stop.clear()
            self._frames = self.bridge.subscribe(*cob_ids, maxlen=MAX_INBOX)
            self._events = self.bridge.events(maxlen=MAX_INBOX)
            self._frames.forward = self._take
            self._events.forward = self._take
            self._supervision = supervision
            for n in self.description.nodes:
                self._measure_sdo(n.id)
            self._next_sdo = time.monotonic() + SDO_EVERY
            self._thread = threading.Thread(target=self._run, name="velkcanopen network watch", daemon=True)
            self._thread.start()
        return self

    def _settings(self, n: NodeDescription) -> WatchSettings:
        heartbeat = n.heartbeat_ms or 0
        if n.heartbeat_ms is None and not n.guard_time_ms:
            outcome = _BridgeIo(self.bridge, [], self._stop.is_set, self._reset_by_us, False).read(n.id, _HEARTBEAT, 0)
            period = _little(outcome.data) if outcome.ok and len(outcome.data) == 2 else None
            if not outcome.ok:
                self.notes.append(f"node {n.id}: its heartbeat period (0x1017) could not be read: {outcome.why}")
            elif period is None:
                self.notes.append(f"node {n.id}: its 0x1017 has {len(outcome.data)} bytes, not a period")
            else:
                heartbeat = period
                off = ", off" if period == 0 else ""
                self.notes.append(f"node {n.id}: heartbeat period {period} ms (0x1017){off}")
        return WatchSettings(n.id, heartbeat, n.consumer_ms or 0, n.guard_time_ms, n.life_time_factor)

    def stop_watching(self) -> None:
        """Ends the watch and its thread; its event streams end. Safe to
        call again."""
        with self._lock:
            thread, self._thread = self._thread, None
        if thread is None:
            return
        self._stop.set()
        with self._inbox_ready:
            self._inbox_ready.notify_all()
        if thread is not threading.current_thread():
            thread.join()
        for stream in (self._frames, self._events):
            if stream is not None:
                stream.close()
        self._frames = self._events = None
        with self._inbox_ready:
            self._inbox.clear()
        for stream in list(self._streams):
            stream.close()

    @property
    def watching(self) -> bool:
        """True from watch() until the watch ends: stop_watching(), or the
        bridge closed."""
        thread = self._thread
        return thread is not None and thread.is_alive() and not self._stop.is_set()

    def close(self) -> None:
        self.stop_watching()

    def __enter__(self) -> "Network":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def _take(self, item: Optional[Union[Event, Pdo]]) -> None:
        # On the bridge's dispatcher thread, under its stream's lock: queued,
        # nothing more. None: the stream ended (the bridge closed).
        with self._inbox_ready:
            if len(self._inbox) >= MAX_INBOX:
                self._inbox.popleft()
                self.inbox_dropped += 1
            self._inbox.append(item)
            self._inbox_ready.notify()

    def _say_dropped(self, supervision_dropped: int) -> None:
        if supervision_dropped:
            log.warning("velkcanopen: network watch: %d events dropped, more than one look holds", supervision_dropped)
        if self.inbox_dropped > self._inbox_dropped_said:
            log.warning(
                "velkcanopen: network watch: %d frames and events dropped, the watch fell behind",
                self.inbox_dropped - self._inbox_dropped_said,
            )
            self._inbox_dropped_said = self.inbox_dropped

    def _run(self) -> None:
        while not self._stop.is_set():
            try:
                events = self._step(None)
                self._hand_on(events)
            except Exception:  # nothing may end the watch
                _log_failure("the network watch met an error and carries on")
                self._stop.wait(_WAIT_STEP)
        # Ended by the bridge closing, its readers are not left waiting; by
        # stop_watching, it ends them itself.
        with self._lock:
            ended_by_bridge = self._thread is threading.current_thread()
        if ended_by_bridge:
            for stream in list(self._streams):
                stream.close()

    def _step(self, until: Optional[float]) -> List[SupervisionEvent]:
        """Waits for what comes, or for the next thing due (or `until`), and
        hands it to the supervision; the events it brought."""
        supervision = self._supervision
        if supervision is None:
            return []
        with self._lock:
            wake = min(supervision.next_due(), self._next_sdo)
        if until is not None:
            wake = min(wake, until)
        with self._inbox_ready:
            # Woken by what comes; a link that stays quiet is looked at
            # every second.
            self._inbox_ready.wait_for(
                lambda: bool(self._inbox) or self._stop.is_set(), max(0.0, min(wake - time.monotonic(), 1.0))
            )
            items = list(self._inbox)
            self._inbox.clear()
        now = time.monotonic()
        ended = False
        with self._lock:
            for item in items:
                if isinstance(item, Pdo):
                    supervision.frame(item.cob_id, item.remote, item.data, now)
                elif isinstance(item, NodeEvent):
                    supervision.node_event(item.node, now)
                elif isinstance(item, Emergency):
                    supervision.emergency_event(item.node, item.code, item.register, item.data, now)
                elif item is None:
                    ended = True
        if ended:
            # The bridge closed: nothing more will come.
            self._stop.set()
        events: List[SupervisionEvent] = []
        # What is done now (polls, guarding) may bring events of its own: a
        # second round hands them over with the rest.
        for _ in range(2):
            with self._lock:
                due = supervision.due(time.monotonic())
            if due.dropped and due.events:
                due.events[0] = _with_dropped(due.events[0], due.dropped)
            self._say_dropped(due.dropped)
            events.extend(due.events)
            if self._stop.is_set() or not (due.guard or due.poll):
                break
            for node in due.guard:
                self._quietly(lambda: self.bridge.request_pdo(sv.HEARTBEAT_BASE + node, 1))
            for node in due.poll:
                self._poll(node)
        if not self._stop.is_set() and time.monotonic() >= self._next_sdo:
            for node in supervision.watched():
                with self._lock:
                    figures = supervision.health(node, time.monotonic())
                if figures is not None and figures.health != "lost":
                    self._measure_sdo(node)
            self._next_sdo = time.monotonic() + SDO_EVERY
        return events

    def _quietly(self, command: Callable[[], object]) -> bool:
        # A command that fails says nothing of the node: the link's trouble
        # is the link's, and the watch goes on.
        try:
            command()
            return True
        except VelkCANopenError as e:
            log.debug("velkcanopen: network watch: %s", e)
            return False

    def _poll(self, node: int) -> None:
        n = self.bridge.node(node)
        answer: Dict[str, int] = {}

        def ask() -> None:
            presence = {"absent": sv.PRESENCE_ABSENT, "present": sv.PRESENCE_PRESENT, "silent": sv.PRESENCE_SILENT}
            answer["presence"] = presence[n.presence.value]
            answer["state"] = sv.STATE_UNKNOWN
            if answer["presence"] == sv.PRESENCE_PRESENT:
                answer["state"] = _STATE_CODES.get(n.nmt.state, sv.STATE_UNKNOWN)

        if self._quietly(ask):
            with self._lock:
                if self._supervision is not None:
                    self._supervision.polled(node, answer["presence"], answer["state"], time.monotonic())

    def _measure_sdo(self, node: int) -> None:
        # An abort is an answer too: its round trip counts; no answer's does not.
        began = time.monotonic()
        outcome = _BridgeIo(self.bridge, [], self._stop.is_set, self._reset_by_us, False).read(node, 0x1000, 0)
        if outcome.ok or (outcome.abort_code is not None and "the bridge" not in outcome.why):
            with self._lock:
                if self._supervision is not None:
                    self._supervision.sdo_round_trip(node, time.monotonic() - began)

    def _hand_on(self, events: List[SupervisionEvent]) -> None:
        # Events that configuring brings are handed on after it, in turn.
        self._pending.extend(events)
        while self._pending:
            event = self._pending.popleft()
            self._deliver(event)
            node = self.description.node(event.node)
            if event.kind == "boot-up" and event.boot == "unexpected" and node is not None and node.configure_on_boot:
                self._deliver(self._configure_again(node))

    def _configure_again(self, node: NodeDescription) -> SupervisionEvent:
        io = _WatchedIo(self)
        try:
            report = _configure_node(io, self.description, node, self._sheet, True)
        finally:
            io.close()
        ok = report.failure is None and report.configuration != "failed" and not report.refusals
        words = _configured_words(report)
        with self._lock:
            supervision = self._supervision
            if supervision is None:  # stopped meanwhile
                return SupervisionEvent(
                    "configured", node.id, time.time(), 0.0, "", words, ok=ok, dcf_writes=report.dcf_writes, report=report
                )
            return supervision.event(
                "configured", node.id, time.monotonic(), words, ok=ok, dcf_writes=report.dcf_writes, report=report
            )

    def _deliver(self, event: SupervisionEvent) -> None:
        # Handlers first: a reader of a stream finds them done.
        for handler in list(self._handlers["all"]) + list(self._handlers.get(event.kind, [])):
            try:
                handler(event)
            except Exception:  # a host's handler must not end the watch
                _log_failure("a network handler raised")
        for stream in list(self._streams):
            stream._put(event)

    # -- what the program reads

    def events(self, timeout: Optional[float] = None, maxlen: int = 100_000) -> NetworkEventStream:
        """The watch's events from now on (SupervisionEvent): iterate (ending
        after `timeout` seconds without one, if given) or call get()."""
        stream = NetworkEventStream(self, timeout, maxlen)
        with self._lock:
            self._streams.append(stream)
        return stream

    def _forget(self, stream: NetworkEventStream) -> None:
        with self._lock:
            if stream in self._streams:
                self._streams.remove(stream)

    def on_event(self, handler: EventHandler) -> EventHandler:
        """Calls `handler` on the watch's thread with every event; it may run
        commands (a long one holds up the watch). Usable as a decorator."""
        return self._on("all", handler)

    def on_lost(self, handler: EventHandler) -> EventHandler:
        return self._on("lost", handler)

    def on_back(self, handler: EventHandler) -> EventHandler:
        return self._on("back", handler)

    def on_boot_up(self, handler: EventHandler) -> EventHandler:
        return self._on("boot-up", handler)

    def on_configured(self, handler: EventHandler) -> EventHandler:
        """For each node configured again after an unexpected boot-up."""
        return self._on("configured", handler)

    def _on(self, kind: str, handler: EventHandler) -> EventHandler:
        with self._lock:
            self._handlers[kind].append(handler)
        return handler

    @overload
    def health(self, node: int) -> NodeHealth: ...

    @overload
    def health(self, node: None = None) -> Dict[int, NodeHealth]: ...

    def health(self, node: Optional[int] = None) -> Union[NodeHealth, Dict[int, NodeHealth]]:
        """The figures of a node (or of every node, by id) since the watch
        began; raises RuntimeError before watch() and KeyError for a node
        not described."""
        with self._lock:
            supervision = self._supervision
            if supervision is None:
                raise RuntimeError("the network is not watched: call watch() first")
            now = time.monotonic()
            if node is not None:
                figures = supervision.health(node, now)
                if figures is None:
                    raise KeyError(f"node {node} is not in {self.description.file_name}")
                return figures
            return {n: f for n in supervision.watched() if (f := supervision.health(n, now)) is not None}


_STATE_CODES = {
    "STOPPED": sv.STATE_STOPPED,
    "OPERATIONAL": sv.STATE_OPERATIONAL,
    "PRE-OPERATIONAL": sv.STATE_PRE_OPERATIONAL,
    "BOOT-UP": sv.STATE_BOOT_UP,
}


def _with_dropped(event: SupervisionEvent, dropped: int) -> SupervisionEvent:
    return replace(event, dropped=dropped)


class _WatchedIo(_BridgeIo):
    """The bus for configuring a node again while it is watched: its resets
    go through the supervision (so that the boot-up after our reset is taken
    as asked for), and a wait for a boot-up steps the watch, keeping the
    events it brings to be handed on after."""

    def __init__(self, network: Network) -> None:
        super().__init__(network.bridge, [], network._stop.is_set, network._reset_by_us, False)
        self._network = network

    def wait_for_node(self, node: int, timeout: float) -> Optional[str]:
        return "boot-up" if self.wait_for_boot_up(node, timeout) else None

    def wait_for_boot_up(self, node: int, timeout: float) -> bool:
        until = time.monotonic() + timeout
        while time.monotonic() < until and not self.stopped():
            events = self._network._step(until)
            self._network._pending.extend(events)
            if any(e.kind == "boot-up" and e.node == node for e in events):
                return True
        return False
