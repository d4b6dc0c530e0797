# SPDX-License-Identifier: MIT
"""Node supervision without I/O or threads, as velkcan network watch does
it: a heartbeat consumer, a node-guarding master and, for a node that
gives neither, the bridge's node events and state polls. The caller feeds
it what arrived with the time (time.monotonic() seconds), asks what is due
and waits until the next time anything falls due; a test drives it with a
clock of its own."""

from __future__ import annotations

import collections
import math
from dataclasses import dataclass, field
from typing import Any, Deque, Dict, List, Optional

from .meanings import emergency_meaning

HEARTBEAT_BASE, EMERGENCY_BASE = 0x700, 0x080
# How long a reset of ours makes a boot-up one we asked for.
RESET_WINDOW = 10.0
# Events held between two calls of due(); past it the oldest go.
MAX_EVENTS = 1024
_SAME_EMERGENCY = 1.0

# The library's state codes (CAN_GetNodeState) and presence codes (CAN_FindNode).
STATE_UNKNOWN, STATE_STOPPED, STATE_OPERATIONAL, STATE_PRE_OPERATIONAL, STATE_BOOT_UP = 0, 1, 2, 3, 4
PRESENCE_ABSENT, PRESENCE_PRESENT, PRESENCE_SILENT = 0, 1, 2

_STATE_NAMES = {1: "stopped", 2: "operational", 3: "pre-operational", 4: "boot-up"}
# A heartbeat's or guarding answer's state byte (without the toggle bit).
_WIRE_STATES = {0x04: STATE_STOPPED, 0x05: STATE_OPERATIONAL, 0x7F: STATE_PRE_OPERATIONAL}

HEARTBEAT, GUARDING, EVENTS_AND_POLLS = "heartbeat", "guarding", "node events and polls"


def state_name(state: int) -> str:
    """"operational", "pre-operational", "stopped", "boot-up"; "unknown" else."""
    return _STATE_NAMES.get(state, "unknown")


@dataclass(frozen=True)
class WatchSettings:
    """What a node is watched by; the heartbeat wins where both are set."""

    node: int
    heartbeat_ms: int = 0  # the period it produces; 0: none expected
    consumer_ms: int = 0  # how long a heartbeat may be missing; 0: 1.5 x the period
    guard_time_ms: int = 0  # node guarding: a remote frame this often ...
    life_time_factor: int = 0  # ... lost after this many guard times unanswered
    poll_ms: int = 1000  # state polls this often where events and polls are all to go by


@dataclass(frozen=True)
class SupervisionEvent:
    """What supervision found. `kind` is "lost", "back", "boot-up", "state",
    "emergency", "source" or (by the network master) "configured";
    `timestamp` is time.time(), `seconds` since the watch began; `source`
    is what the node is watched by from then on. The fields after `words`
    are those of its kind; as_dict() gives velkcan network watch's --json
    record."""

    kind: str
    node: int
    timestamp: float
    seconds: float
    source: str
    words: str
    boot: Optional[str] = None  # of a boot-up: "expected", "after our reset", "unexpected"
    from_state: Optional[str] = None  # of a boot-up and a state change
    to_state: Optional[str] = None  # of a state change
    silent_ms: Optional[int] = None  # of a loss or return: how long nothing was heard
    error_code: Optional[int] = None  # of an emergency
    error_register: Optional[int] = None
    data: Optional[bytes] = None
    meaning: Optional[str] = None
    ok: Optional[bool] = None  # of "configured"
    dcf_writes: Optional[int] = None
    report: Any = None  # of "configured": its NodeReport
    # Events supervision dropped just before this one (its bound is MAX_EVENTS).
    dropped: int = field(default=0, kw_only=True)

    def as_dict(self) -> Dict[str, Any]:
        record: Dict[str, Any] = {"kind": self.kind, "node": self.node, "seconds": self.seconds}
        if self.kind == "configured":
            record.update(ok=self.ok, dcfWrites=self.dcf_writes, words=self.words)
            return record
        record["source"] = self.source
        if self.kind in ("lost", "back"):
            record["silentMs"] = self.silent_ms
        elif self.kind == "boot-up":
            record.update({"boot": self.boot, "from": self.from_state})
        elif self.kind == "state":
            record.update({"from": self.from_state, "to": self.to_state})
        elif self.kind == "emergency":
            record.update(
                errorCode=self.error_code,
                errorRegister=self.error_register,
                meaning=self.meaning,
                data=(self.data or b"").hex(" ").upper(),
            )
        record["words"] = self.words
        return record


@dataclass(frozen=True)
class NodeHealth:
    """A node's figures; as_dict() gives velkcan network watch's --json
    "figures" record."""

    node: int
    seconds: float  # since the watch began
    state: str
    source: str
    source_words: str  # "heartbeat, consumer time 150 ms" and the like
    health: str  # "ok", "lost", "unexpected boot"
    last_heard_ms: Optional[float]  # how long ago; None: never
    heartbeats: int
    period_mean_ms: Optional[float]  # gaps between heartbeats, once two came
    period_worst_ms: Optional[float]
    consumer_ms: int  # the consumer time, or guarding's life time
    boot_ups: int
    emergencies: int
    sdo_last_ms: Optional[float]
    sdo_worst_ms: Optional[float]

    def as_dict(self) -> Dict[str, Any]:
        return {
            "kind": "figures",
            "node": self.node,
            "seconds": self.seconds,
            "state": self.state,
            "source": self.source,
            "sourceWords": self.source_words,
            "health": self.health,
            "lastHeardMs": self.last_heard_ms,
            "heartbeats": self.heartbeats,
            "periodMeanMs": self.period_mean_ms,
            "periodWorstMs": self.period_worst_ms,
            "consumerMs": self.consumer_ms,
            "bootUps": self.boot_ups,
            "emergencies": self.emergencies,
            "sdoLastMs": self.sdo_last_ms,
            "sdoWorstMs": self.sdo_worst_ms,
        }


@dataclass
class Due:
    """What the caller is to do now."""

    events: List[SupervisionEvent]
    guard: List[int]  # send a guarding remote frame to these (taken as sent now)
    poll: List[int]  # ask the bridge for these nodes' presence and state
    dropped: int  # events past the bound, dropped oldest first


class _Watched:
    def __init__(self, settings: WatchSettings, now: float) -> None:
        self.settings = settings
        if settings.heartbeat_ms > 0:
            self.source = HEARTBEAT
        elif settings.guard_time_ms > 0 and settings.life_time_factor > 0:
            self.source = GUARDING
        else:
            self.source = EVENTS_AND_POLLS
        self.state = STATE_UNKNOWN
        self.lost = self.unexpected_boot = False
        self.heartbeat_seen = False  # a heartbeat frame ever came
        self.probed = False  # polled once because no heartbeat came
        self.last_heard: Optional[float] = None
        self.last_beat: Optional[float] = None
        self.deadline_from: Optional[float] = None
        self.last_answer: Optional[float] = None
        self.since = now
        self.heartbeats = self.gaps = 0
        self.gap_sum_ms = self.gap_worst_ms = 0.0
        self.boot_ups = self.emergencies = 0
        self.sdo_last_ms: Optional[float] = None
        self.sdo_worst_ms: Optional[float] = None
        self.toggle: Optional[bool] = None  # the toggle bit the next answer must carry; None: either
        self.requested = False
        self.next_guard = now
        self.poll_now = self.source == EVENTS_AND_POLLS
        self.event_seen = False
        self.next_poll = now
        self.expect_boot = False
        self.reset_at: Optional[float] = None
        self.last_emergency_at: Optional[float] = None
        self.last_emergency = b""
        self.last_emergency_by_frame = False

    @property
    def consumer_ms(self) -> int:
        s = self.settings
        return s.consumer_ms if s.consumer_ms > 0 else (s.heartbeat_ms * 3 + 1) // 2

    @property
    def consumer(self) -> float:
        return self.consumer_ms / 1000

    @property
    def life_time_ms(self) -> int:
        return self.settings.guard_time_ms * self.settings.life_time_factor

    @property
    def life_time(self) -> float:
        return self.life_time_ms / 1000


def _ms(seconds: float) -> int:
    return int(seconds * 1000)


class Supervision:
    """The nodes watched and what was heard of them; not thread-safe."""

    def __init__(self, start: float, wall_start: Optional[float] = None) -> None:
        self._now = start
        self._start = start
        self._wall_start = start if wall_start is None else wall_start
        self._nodes: Dict[int, _Watched] = {}
        self._events: Deque[SupervisionEvent] = collections.deque()
        self._dropped = 0

    def _clamp(self, now: float) -> float:
        # A clock that goes back is taken as standing still.
        self._now = max(self._now, now)
        return self._now

    def watch(self, settings: WatchSettings, now: float) -> None:
        if not 1 <= settings.node <= 127:
            raise ValueError(f"node {settings.node}: node ids are 1..127")
        self._nodes[settings.node] = _Watched(settings, self._clamp(now))

    def watched(self) -> List[int]:
        return sorted(self._nodes)

    # -- what happened

    def event(self, kind: str, node: int, now: float, words: str, **fields: Any) -> SupervisionEvent:
        """An event on this supervision's clock, with the node's source, and
        not held: for one of the caller's own ("configured")."""
        w = self._nodes.get(node)
        seconds = now - self._start
        return SupervisionEvent(
            kind, node, self._wall_start + seconds, seconds, w.source if w is not None else "", words, **fields
        )

    def _emit(self, w: _Watched, kind: str, now: float, words: str, **fields: Any) -> None:
        if len(self._events) >= MAX_EVENTS:
            self._events.popleft()
            self._dropped += 1
        self._events.append(self.event(kind, w.settings.node, now, words, **fields))

    def _mark_lost(self, w: _Watched, now: float, why: str, silent_from: Optional[float] = None) -> None:
        if w.lost:
            return
        w.lost = True
        w.last_beat = None  # the gap across a loss is no period
        # Measured from what the loss was decided by, as the words are.
        if silent_from is None:
            silent_from = w.last_heard if w.last_heard is not None else w.since
        silent = _ms(now - silent_from)
        self._emit(w, "lost", now, f"node {w.settings.node} lost: {why}", silent_ms=silent)

    def _back(self, w: _Watched, now: float) -> None:
        if not w.lost:
            return
        w.lost = False
        silent = _ms(now - (w.last_heard if w.last_heard is not None else w.since))
        words = f"node {w.settings.node} back after {silent} ms unheard ({w.source})"
        self._emit(w, "back", now, words, silent_ms=silent)

    def _set_state(self, w: _Watched, state: int, now: float) -> None:
        if state == w.state:
            return
        before, w.state = w.state, state
        words = f"node {w.settings.node} {state_name(state)} (was {state_name(before)})"
        self._emit(w, "state", now, words, from_state=state_name(before), to_state=state_name(state))

    def _change_source(self, w: _Watched, source: str, now: float, why: str) -> None:
        if w.source == source:
            return
        w.source = source
        # Switched on a poll's answer: the next poll is a period away.
        w.next_poll = now + w.settings.poll_ms / 1000
        self._emit(w, "source", now, f"node {w.settings.node}: {why}; watched by {source} now")

    def _boot_up(self, w: _Watched, now: float) -> None:
        if w.expect_boot:
            kind, said = "expected", "as expected"
        elif w.reset_at is not None and now - w.reset_at <= RESET_WINDOW:
            kind, said = "after our reset", "after our reset"
        else:
            kind, said = "unexpected", "unexpectedly"
        w.expect_boot = False
        w.reset_at = None
        self._back(w, now)
        w.last_heard = now
        w.boot_ups += 1
        w.unexpected_boot = kind == "unexpected"
        # A node that boots starts its heartbeat, and its guarding toggle, anew.
        w.last_beat = None
        w.deadline_from = w.last_answer = now
        w.toggle = False
        w.requested = w.event_seen = False
        before = w.state
        # Boot-up leaves a node pre-operational: the boot-up says so.
        w.state = STATE_PRE_OPERATIONAL
        self._emit(w, "boot-up", now, f"node {w.settings.node} booted {said}", boot=kind, from_state=state_name(before))

    def _expire(self, w: _Watched, now: float) -> None:
        if w.lost:
            return
        if w.source == HEARTBEAT and w.heartbeat_seen and w.deadline_from is not None:
            if now >= w.deadline_from + w.consumer:
                self._mark_lost(
                    w,
                    now,
                    f"no heartbeat for {_ms(now - w.deadline_from)} ms, consumer time {w.consumer_ms} ms",
                    w.deadline_from,
                )
        elif w.source == GUARDING:
            answered = w.last_answer if w.last_answer is not None else w.since
            if now >= answered + w.life_time:
                self._mark_lost(
                    w,
                    now,
                    f"no answer to node guarding for {_ms(now - answered)} ms, life time {w.life_time_ms} ms",
                    answered,
                )
        elif w.source == HEARTBEAT and not w.heartbeat_seen and not w.probed and now >= w.since + w.consumer:
            # No heartbeat so far: the node may be away, or the bridge may
            # not forward its frames. A poll tells which.
            w.probed = w.poll_now = True

    def _heartbeat(self, w: _Watched, byte: int, now: float) -> None:
        state = _WIRE_STATES.get(byte)
        if state is None:
            return
        if w.source == EVENTS_AND_POLLS and w.settings.heartbeat_ms > 0:
            self._change_source(w, HEARTBEAT, now, "its heartbeat frames arrive")
        w.heartbeat_seen = True
        w.heartbeats += 1
        # Two heartbeats handed over at one moment came in one batch: their
        # gap is not known.
        if w.last_beat is not None and now > w.last_beat:
            gap = (now - w.last_beat) * 1000
            w.gaps += 1
            w.gap_sum_ms += gap
            w.gap_worst_ms = max(w.gap_worst_ms, gap)
        w.last_beat = w.deadline_from = now
        if w.source == HEARTBEAT:
            self._back(w, now)
        w.last_heard = now
        self._set_state(w, state, now)

    def _guard_answer(self, w: _Watched, byte: int, now: float) -> None:
        state = _WIRE_STATES.get(byte & 0x7F)
        if state is None:
            return
        toggle = bool(byte & 0x80)
        # An answer that repeats the last toggle bit is an old one, or
        # another node's: no proof that this one lives.
        if w.toggle is not None and w.toggle != toggle:
            return
        w.toggle = not toggle
        w.requested = False
        w.last_answer = now
        self._back(w, now)
        w.last_heard = now
        self._set_state(w, state, now)

    def _emergency(self, w: _Watched, content: bytes, by_frame: bool, now: float) -> None:
        # The bridge may report one emergency both as a frame and as an event.
        if (
            w.last_emergency_at is not None
            and now - w.last_emergency_at <= _SAME_EMERGENCY
            and content == w.last_emergency
            and by_frame != w.last_emergency_by_frame
        ):
            w.last_emergency_at = None
            return
        w.last_emergency_at, w.last_emergency, w.last_emergency_by_frame = now, content, by_frame
        w.emergencies += 1
        w.last_heard = now
        code, register, data = content[0] | content[1] << 8, content[2], content[3:8]
        meaning = emergency_meaning(code)
        words = (
            f"node {w.settings.node} emergency 0x{code:04X} ({meaning}), register 0x{register:02X}, "
            f"data {data.hex(' ').upper()}"
        )
        self._emit(
            w, "emergency", now, words, error_code=code, error_register=register, data=bytes(data), meaning=meaning
        )

    # -- what the caller hands over

    def frame(self, cob_id: int, remote: bool, data: bytes, now: float) -> None:
        """A frame that arrived: heartbeats, boot-ups and guarding answers
        on 0x700 + node, emergencies on 0x080 + node; others are ignored."""
        now = self._clamp(now)
        if remote:
            return  # requests, ours or another master's
        heartbeat = HEARTBEAT_BASE < cob_id <= HEARTBEAT_BASE + 127
        emcy = EMERGENCY_BASE < cob_id <= EMERGENCY_BASE + 127
        w = self._nodes.get(cob_id & 0x7F) if heartbeat or emcy else None
        if w is None:
            return
        self._expire(w, now)
        if emcy:
            if len(data) == 8:
                self._emergency(w, bytes(data), True, now)
            return
        if len(data) != 1:
            return
        byte = data[0]
        if byte == 0:
            self._boot_up(w, now)
        elif w.source == GUARDING and (w.requested or byte & 0x80):
            self._guard_answer(w, byte, now)
        elif not byte & 0x80:
            self._heartbeat(w, byte, now)

    def emergency_event(self, node: int, code: int, register: int, data: bytes, now: float) -> None:
        """An emergency the bridge reported as an event; one already seen as
        a frame (same node and content, within a second) is not counted again."""
        now = self._clamp(now)
        w = self._nodes.get(node)
        if w is not None:
            content = bytes([code & 0xFF, code >> 8 & 0xFF, register & 0xFF]) + bytes(data[:5]).ljust(5, b"\0")
            self._emergency(w, content, False, now)

    def node_event(self, node: int, now: float) -> None:
        """The bridge's node event: its node is polled next."""
        self._clamp(now)
        w = self._nodes.get(node)
        if w is not None:
            w.poll_now = w.event_seen = True

    def polled(self, node: int, presence: int, state: int, now: float) -> None:
        """The answer to a poll: the library's presence and state codes."""
        now = self._clamp(now)
        w = self._nodes.get(node)
        if w is None:
            return
        self._expire(w, now)
        present = presence == PRESENCE_PRESENT
        absent = "silent" if presence == PRESENCE_SILENT else "absent"
        if w.source == HEARTBEAT and not w.heartbeat_seen:
            if present:
                self._change_source(
                    w,
                    EVENTS_AND_POLLS,
                    now,
                    f"no heartbeat frame arrived within {w.consumer_ms} ms although the bridge finds the node",
                )
            else:
                self._mark_lost(w, now, f"no heartbeat within {w.consumer_ms} ms and the bridge reports it {absent}")
        if w.source != EVENTS_AND_POLLS:
            return
        event, w.event_seen = w.event_seen, False
        if not present:
            self._mark_lost(w, now, f"the bridge reports it {absent}")
            return
        was_lost = w.lost
        known = w.last_heard is not None
        awaited = w.expect_boot or (w.reset_at is not None and now - w.reset_at <= RESET_WINDOW)
        # The bridge raises a node event when a heartbeat stops, when it
        # comes back and when the node boots: one while the node stayed
        # present is a boot.
        if event and ((known and not was_lost) or awaited):
            self._boot_up(w, now)
        else:
            self._back(w, now)
        w.last_heard = now
        if state != STATE_UNKNOWN:
            self._set_state(w, state, now)

    def reset_by_us(self, node: int, now: float) -> None:
        """We reset the node (0: every node): its next boot-up is ours."""
        now = self._clamp(now)
        for node_id, w in self._nodes.items():
            if node in (0, node_id):
                w.reset_at = now

    def expect_boot(self, node: int) -> None:
        w = self._nodes.get(node)
        if w is not None:
            w.expect_boot = True

    def sdo_round_trip(self, node: int, seconds: float) -> None:
        w = self._nodes.get(node)
        if w is None or seconds < 0:
            return
        w.sdo_last_ms = seconds * 1000
        w.sdo_worst_ms = max(w.sdo_worst_ms or 0.0, w.sdo_last_ms)

    # -- what is due

    def due(self, now: float) -> Due:
        now = self._clamp(now)
        guard: List[int] = []
        poll: List[int] = []
        for node, w in sorted(self._nodes.items()):
            self._expire(w, now)
            if w.source == GUARDING and now >= w.next_guard:
                guard.append(node)
                w.requested = True
                w.next_guard = now + w.settings.guard_time_ms / 1000
            if w.poll_now or (w.source == EVENTS_AND_POLLS and now >= w.next_poll):
                poll.append(node)
                w.poll_now = False
                w.next_poll = now + w.settings.poll_ms / 1000
        events = list(self._events)
        self._events.clear()
        dropped, self._dropped = self._dropped, 0
        return Due(events, guard, poll, dropped)

    def next_due(self) -> float:
        """When anything falls due next; math.inf when nothing will."""
        if self._events:
            return self._now
        soonest = math.inf
        for w in self._nodes.values():
            if w.poll_now:
                return self._now
            if w.source == HEARTBEAT and not w.lost:
                if w.heartbeat_seen and w.deadline_from is not None:
                    soonest = min(soonest, w.deadline_from + w.consumer)
                elif not w.heartbeat_seen and not w.probed:
                    soonest = min(soonest, w.since + w.consumer)
            elif w.source == GUARDING:
                soonest = min(soonest, w.next_guard)
                if not w.lost:
                    soonest = min(soonest, (w.last_answer if w.last_answer is not None else w.since) + w.life_time)
            elif w.source == EVENTS_AND_POLLS:
                soonest = min(soonest, w.next_poll)
        return soonest

    # -- figures

    def health(self, node: int, now: float) -> Optional[NodeHealth]:
        w = self._nodes.get(node)
        if w is None:
            return None
        health = "lost" if w.lost else "unexpected boot" if w.unexpected_boot else "ok"
        consumer_ms = w.life_time_ms if w.source == GUARDING else w.consumer_ms
        source_words = {
            HEARTBEAT: f"heartbeat, consumer time {consumer_ms} ms",
            GUARDING: f"node guarding, life time {consumer_ms} ms",
        }.get(w.source, "the bridge's node events and state polls")
        return NodeHealth(
            node=node,
            seconds=now - self._start,
            state=state_name(w.state),
            source=w.source,
            source_words=source_words,
            health=health,
            last_heard_ms=None if w.last_heard is None else max(0.0, now - w.last_heard) * 1000,
            heartbeats=w.heartbeats,
            period_mean_ms=w.gap_sum_ms / w.gaps if w.gaps else None,
            period_worst_ms=w.gap_worst_ms if w.gaps else None,
            consumer_ms=consumer_ms,
            boot_ups=w.boot_ups,
            emergencies=w.emergencies,
            sdo_last_ms=w.sdo_last_ms,
            sdo_worst_ms=w.sdo_worst_ms,
        )
