# SPDX-License-Identifier: MIT
"""The package's pytest plugin (entry point group pytest11): a rig test
takes the fixture `bridge` (a connected Bridge) and, for the simulator's
console, `velkbridge`, and runs unchanged against the simulator velkbridge
(the default) and against a real bridge (--velk-bridge ADDRESS).

    @pytest.mark.velkbridge(nodes=[1, 2], eds={2: "drive.eds"})
    def test_drive_starts(bridge, velkbridge):
        node = bridge.node(2)
        node.nmt.wait_for_state("OPERATIONAL", timeout=5, trigger=node.nmt.start)
"""

from __future__ import annotations

import itertools
import os
import queue
import shutil
import socket
import subprocess
import threading
from pathlib import Path
from typing import IO, Any, Dict, Iterator, List, Optional, Sequence, Union

import pytest

from ._address import address_integer

_PORT = 23129
_MARKER = "velkbridge"
_MARKER_WORDS = (
    "velkbridge(nodes=[1, 2, 3], eds={id: file}, pdo=['COBID:LENGTH[:PERIOD_MS[:HEXDATA]]'], arguments=[...]): "
    "the simulator the test runs against (files relative to the test's folder)"
)
# How long the simulator may take to listen, and a console command to answer.
_START_SECONDS = 10.0
_ANSWER_SECONDS = 5.0
# The quiet moment that ends a console command's answer.
_QUIET_SECONDS = 0.2
# Past this a marker's list is a mistake, not a rig: node ids are 1..127.
_MAX_ITEMS = 512

_addresses = itertools.count((os.getpid() * 7) % 50000)


def free_loopback() -> str:
    """A loopback address 127.100-199.x.y nobody listens on at the bridge's
    port, so that tests run side by side each have a bridge of their own."""
    for n in _addresses:
        address = f"127.{100 + n // 65536 % 100}.{n // 256 % 256}.{1 + n % 254}"
        probe = socket.socket()
        try:
            probe.bind((address, _PORT))
            return address
        except OSError:
            continue
        finally:
            probe.close()
    raise RuntimeError("no free loopback address")


class Simulator:
    """velkbridge (the program at `program`) in a process of its own on
    `address`, driven through its console."""

    is_simulator = True

    def __init__(self, address: str, arguments: Sequence[str], program: Union[str, Path]) -> None:
        self.address = address
        self.arguments = list(arguments)
        self.program = str(program)
        self.process: Optional["subprocess.Popen[str]"] = None
        self.start()

    def start(self) -> None:
        self.process = subprocess.Popen(
            [self.program, "--address", self.address, *self.arguments],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            text=True,
            bufsize=1,
        )
        # Read on a thread of its own: the console answers in lines, and a
        # test waits for them with a time limit.
        self._lines: "queue.Queue[str]" = queue.Queue()
        threading.Thread(target=self._read, args=(self.process.stdout, self._lines), daemon=True).start()
        line = self._line(_START_SECONDS)
        if not line.startswith("velkbridge: listening"):
            more = self._rest()
            self.stop()
            raise RuntimeError(f"{self.program} did not start: {(line + more).strip() or 'it said nothing'}")

    @staticmethod
    def _read(out: Optional[IO[str]], lines: "queue.Queue[str]") -> None:
        for line in out or ():
            lines.put(line)

    def _line(self, timeout: float) -> str:
        try:
            return self._lines.get(timeout=timeout)
        except queue.Empty:
            return ""

    def _rest(self) -> str:
        lines = []
        line = self._line(_QUIET_SECONDS)
        while line:
            lines.append(line)
            line = self._line(_QUIET_SECONDS)
        return "".join(lines)

    def command(self, line: str) -> str:
        """Runs a console command (see `help`); what it printed, up to a
        quiet moment."""
        if self.process is None or self.process.stdin is None:
            raise RuntimeError("the simulator is stopped")
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        first = self._line(_ANSWER_SECONDS)
        return first + self._rest() if first else ""

    def stop(self) -> None:
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None


class RealBridge:
    """The bridge of --velk-bridge: it has no console, so a test that needs
    one is skipped."""

    is_simulator = False

    def __init__(self, address: str) -> None:
        address_integer(address)  # an address in words, or ValueError
        self.address = address

    def command(self, line: str) -> str:
        pytest.skip(f"the simulator's console ({line!r}) is not there on the real bridge at {self.address}")


# ---- options ---------------------------------------------------------------------


def pytest_addoption(parser: Any) -> None:
    group = parser.getgroup("velkcanopen", "velkcanopen rig tests")
    group.addoption(
        "--velk-bridge",
        metavar="ADDRESS",
        help="run the fixtures bridge and velkbridge against the real bridge at ADDRESS instead of the simulator "
        "(or VELK_BRIDGE, or the ini value velk_bridge)",
    )
    group.addoption(
        "--velk-simulator",
        metavar="PATH",
        help="the velkbridge program to simulate the bridge with (or VELK_SIMULATOR, or the ini value "
        "velk_simulator; default: velkbridge on PATH)",
    )
    parser.addini("velk_bridge", "the address of a real bridge, as --velk-bridge")
    parser.addini("velk_simulator", "the velkbridge program, as --velk-simulator")


def pytest_configure(config: Any) -> None:
    config.addinivalue_line("markers", _MARKER_WORDS)


def _setting(config: Any, name: str) -> Optional[str]:
    """--velk-NAME, else VELK_NAME, else the ini value velk_NAME."""
    found = (
        config.getoption(f"--velk-{name}") or os.environ.get(f"VELK_{name.upper()}") or config.getini(f"velk_{name}")
    )
    return (str(found).strip() or None) if found else None


def _program(config: Any) -> str:
    given = _setting(config, "simulator")
    found = shutil.which(given or "velkbridge")
    if found is None:
        where = f"{given!r} is no program" if given else "velkbridge is not on PATH"
        pytest.fail(
            f"{where}: give the simulator with --velk-simulator PATH (or VELK_SIMULATOR), or run against a real "
            f"bridge with --velk-bridge ADDRESS",
            pytrace=False,
        )
    return found


def _arguments(marker: Any, folder: Path) -> List[str]:
    """The simulator's command line for a velkbridge marker."""
    if marker is None:
        return []
    if marker.args:
        pytest.fail(f"the velkbridge marker takes keywords only: {_MARKER_WORDS}", pytrace=False)
    options: Dict[str, Any] = dict(marker.kwargs)
    unknown = sorted(set(options) - {"nodes", "eds", "pdo", "arguments"})
    if unknown:
        pytest.fail(f"the velkbridge marker has no {', '.join(unknown)}: {_MARKER_WORDS}", pytrace=False)
    arguments: List[str] = []
    nodes = _items(options.get("nodes"), "nodes")
    for node in nodes:
        if isinstance(node, bool) or not isinstance(node, int) or not 1 <= node <= 127:
            pytest.fail(f"velkbridge marker: node {node!r}: node ids are 1..127", pytrace=False)
    if nodes:
        arguments += ["--nodes", ",".join(map(str, nodes))]
    eds = options.get("eds") or {}
    if not isinstance(eds, dict) or len(eds) > _MAX_ITEMS:
        pytest.fail(f"velkbridge marker: eds {eds!r}: a dict of node id to data sheet file", pytrace=False)
    for node, file in sorted(eds.items()):
        if isinstance(node, bool) or not isinstance(node, int) or not isinstance(file, (str, Path)):
            pytest.fail(f"velkbridge marker: eds {{{node!r}: {file!r}}}: a node id and a file", pytrace=False)
        arguments += ["--eds", f"{node}:{folder / file}"]
    for pdo in _items(options.get("pdo"), "pdo"):
        arguments += ["--pdo", str(pdo)]
    arguments += [str(a) for a in _items(options.get("arguments"), "arguments")]
    return arguments


def _items(value: object, name: str) -> List[Any]:
    if value is None:
        return []
    if isinstance(value, (str, bytes)) or not isinstance(value, (list, tuple)) or len(value) > _MAX_ITEMS:
        pytest.fail(f"velkbridge marker: {name} {value!r}: a list of at most {_MAX_ITEMS}", pytrace=False)
    return list(value)


# ---- fixtures --------------------------------------------------------------------


@pytest.fixture
def velkbridge(request: Any) -> Iterator[Union[Simulator, RealBridge]]:
    """The bridge the test runs against: a simulator of its own on a free
    loopback address (nodes and data sheets from the test's velkbridge
    marker), stopped after the test; with --velk-bridge, the real bridge,
    whose console commands skip the test."""
    address = _setting(request.config, "bridge")
    if address is not None:
        try:
            real = RealBridge(address)
        except ValueError as error:
            pytest.fail(f"--velk-bridge: {error}", pytrace=False)
        yield real
        return
    program = _program(request.config)
    arguments = _arguments(request.node.get_closest_marker(_MARKER), Path(request.path).parent)
    try:
        simulator = Simulator(free_loopback(), arguments, program)
    except RuntimeError as error:
        pytest.fail(str(error), pytrace=False)
    try:
        yield simulator
    finally:
        simulator.stop()


@pytest.fixture
def bridge(velkbridge: Union[Simulator, RealBridge]) -> Iterator[Any]:
    """A Bridge, open to whichever `velkbridge` is, closed after the test."""
    from .bridge import Bridge

    with Bridge(velkbridge.address) as opened:
        # Connecting returns before the bridge has taken the link, and what
        # it is told before then goes to nobody: an answer says it has.
        opened.firmware
        yield opened
