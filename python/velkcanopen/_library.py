# SPDX-License-Identifier: MIT
"""The shared library: where it is found, and every function and record it
has, declared once for ctypes."""

from __future__ import annotations

import ctypes
import os
import sys
import threading
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

Layouts = Dict[Any, Tuple[int, Dict[str, int]]]

_WINDOWS = sys.platform == "win32"

if _WINDOWS:
    LIBRARY_FILE = "VelkCANopen.dll"
    _Loader = ctypes.WinDLL  # type: ignore[attr-defined]
    # __stdcall on x86; 64-bit Windows has one convention either way.
    _FUNCTYPE = ctypes.WINFUNCTYPE  # type: ignore[attr-defined]
else:
    LIBRARY_FILE = "libvelkcanopen.so.0"
    _Loader = ctypes.CDLL
    _FUNCTYPE = ctypes.CFUNCTYPE

ENVIRONMENT_VARIABLE = "VELKCANOPEN_LIBRARY"


class LibraryNotFoundError(ImportError):
    """The shared library could not be found or loaded."""


# ---- Records --------------------------------------------------------------


class PdoRecord(ctypes.Structure):
    _fields_ = [
        ("cobId", ctypes.c_int32),
        ("remote", ctypes.c_int32),
        ("length", ctypes.c_int32),
        ("data", ctypes.c_uint8 * 8),
    ]


class EmergencyInfo(ctypes.Structure):
    _fields_ = [
        ("errorCode", ctypes.c_uint32),
        ("errorRegister", ctypes.c_uint8),
        ("manufacturerData", ctypes.c_uint8 * 5),
    ]


class SdoResult(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_int32),
        ("status", ctypes.c_int32),
        ("abortCode", ctypes.c_int32),
    ]


class MacAddress(ctypes.Structure):
    _fields_ = [("bytes", ctypes.c_uint8 * 6)]


class BridgeAddress(ctypes.Structure):
    _fields_ = [("ipAddress", ctypes.c_uint8 * 4), ("macAddress", MacAddress)]


class EventRecord(ctypes.Structure):
    _fields_ = [
        ("kind", ctypes.c_int32),
        ("code", ctypes.c_int32),
        ("emergency", EmergencyInfo),
        ("node", ctypes.c_int32),
        ("dropped", ctypes.c_int32),
    ]


# What the header asserts of each record: its size and the offsets of the
# fields hosts read. A record declared otherwise here would hand the library
# memory of the wrong shape.
RECORD_LAYOUTS: Layouts = {
    PdoRecord: (20, {"data": 12}),
    EmergencyInfo: (12, {"errorRegister": 4, "manufacturerData": 5}),
    SdoResult: (12, {"abortCode": 8}),
    MacAddress: (6, {}),
    BridgeAddress: (10, {"macAddress": 4}),
    EventRecord: (28, {"emergency": 8, "node": 20, "dropped": 24}),
}


def check_record_layouts(layouts: Optional[Layouts] = None) -> None:
    """Raises ImportError when a record's ctypes layout is not the header's."""
    for record, (size, offsets) in (layouts or RECORD_LAYOUTS).items():
        if ctypes.sizeof(record) != size:
            raise ImportError(
                f"velkcanopen: {record.__name__} is {ctypes.sizeof(record)} bytes here, "
                f"but the library's header makes it {size}: this Python cannot use the library"
            )
        for field, offset in offsets.items():
            actual = getattr(record, field).offset
            if actual != offset:
                raise ImportError(
                    f"velkcanopen: {record.__name__}.{field} is at offset {actual} here, "
                    f"but at {offset} in the library's header"
                )


check_record_layouts()

# ---- Callbacks --------------------------------------------------------------

PdoCallback = _FUNCTYPE(None, ctypes.c_int32, ctypes.c_int32)
EventCallback = _FUNCTYPE(None, ctypes.c_int32, ctypes.c_int32, EmergencyInfo, ctypes.c_uint8)

# ---- Functions ----------------------------------------------------------------

_P = ctypes.POINTER
_i32 = ctypes.c_int32
_u32 = ctypes.c_uint32
_u8 = ctypes.c_uint8

# name: argument types; every function returns a 32-bit result.
FUNCTIONS: Dict[str, List[Any]] = {
    "CAN_Connect": [_u32],
    "CAN_Disconnect": [],
    "CAN_SetTCPTimeout": [_i32],
    "CAN_GetFirmwareVersion": [_P(_u8), _P(_u8)],
    "CAN_GetBridgeConfiguration": [_P(_u8), _P(_i32)],
    "CAN_SetBridgeConfiguration": [_u8, _i32],
    "CAN_ResetBridge": [],
    "CAN_GetLastBridgeError": [_P(_i32)],
    "CAN_GetBridgeResetCode": [_P(_i32)],
    "CAN_EnumerateNodes": [_P(_u8)],
    "CAN_FindNode": [_i32, _P(_u8)],
    "CAN_SetNodeState": [_i32, _i32],
    "CAN_GetNodeState": [_i32, _P(_u8)],
    "CAN_SDORead": [_i32, _i32, _i32, _P(_u8), _i32, _P(SdoResult)],
    "CAN_SDOWrite": [_i32, _i32, _i32, _P(_u8), _i32, _P(SdoResult)],
    "CAN_TransmitPDO": [PdoRecord],
    "CAN_RequestPDO": [PdoRecord],
    "CAN_RegisterPDO": [PdoRecord],
    "CAN_UnregisterPDOs": [],
    "CAN_SetPDOBufferSize": [_i32],
    "CAN_GetPDO": [_P(PdoRecord)],
    "CAN_GetPDOs": [_P(PdoRecord), _i32, _P(_i32), _P(_i32), _i32],
    "CAN_RegisterEvents": [PdoCallback, EventCallback],
    "CAN_GetLinkState": [_P(_i32)],
    "CAN_GetEvent": [_P(EventRecord)],
    "CAN_GetLibraryVersion": [_P(_i32), _P(_i32), _P(_i32)],
    "CAN_EnumerateBridges": [_P(BridgeAddress), _i32],
    "CAN_SetIPAddress": [_u32, MacAddress],
}


def candidates() -> List[Path]:
    """Where the library is looked for, in order."""
    found: List[Path] = []
    chosen = os.environ.get(ENVIRONMENT_VARIABLE)
    if chosen:
        found.append(Path(chosen))
    here = Path(__file__).resolve().parent
    found.append(here / LIBRARY_FILE)
    # Run from the project's tree (PYTHONPATH=python, or installed editable):
    # the release preset's build there.
    if (here.parent / "pyproject.toml").is_file() and (here.parent.parent / "VERSION").is_file():
        found.append(here.parent.parent / "build" / "release" / ("bin" if _WINDOWS else "src") / LIBRARY_FILE)
    # Where `cmake --install` puts it, for the usual prefixes and for the
    # prefix of this Python (a virtual environment, say).
    prefixes = [Path(sys.prefix), Path(sys.base_prefix)]
    if _WINDOWS:
        program_files = os.environ.get("ProgramFiles")
        if program_files:
            prefixes.append(Path(program_files) / "VelkCANopen")
        found.extend(prefix / "bin" / LIBRARY_FILE for prefix in prefixes)
    else:
        prefixes += [Path("/usr/local"), Path("/usr")]
        for prefix in prefixes:
            for libdir in ("lib", "lib64", "lib/x86_64-linux-gnu", "lib/aarch64-linux-gnu"):
                found.append(prefix / libdir / LIBRARY_FILE)
    unique: List[Path] = []
    for path in found:
        if path not in unique:
            unique.append(path)
    return unique


class Library:
    """The loaded library, with every function declared."""

    def __init__(self, path: Path) -> None:
        self.path = path
        try:
            self.handle = _Loader(str(path))
        except OSError as error:
            bits = 64 if sys.maxsize > 2**32 else 32
            raise LibraryNotFoundError(
                f"velkcanopen: {path} could not be loaded ({error}); "
                f"this Python is {bits}-bit and needs the library built for {bits} bits"
            ) from error
        for name, argtypes in FUNCTIONS.items():
            try:
                function = getattr(self.handle, name)
            except AttributeError as error:
                raise LibraryNotFoundError(
                    f"velkcanopen: {path} has no function {name}: it is not this package's library, "
                    f"or an older one"
                ) from error
            function.argtypes = argtypes
            function.restype = ctypes.c_int32
            setattr(self, name, function)

    def __getattr__(self, name: str) -> Callable[..., int]:  # for type checkers
        raise AttributeError(name)

    def version(self) -> Tuple[int, int, int]:
        major, minor, patch = ctypes.c_int32(), ctypes.c_int32(), ctypes.c_int32()
        self.CAN_GetLibraryVersion(ctypes.byref(major), ctypes.byref(minor), ctypes.byref(patch))
        return major.value, minor.value, patch.value


_loaded: Optional[Library] = None
_loading = threading.Lock()


def library() -> Library:
    """The library, loaded on first use from the first place that has it."""
    global _loaded
    with _loading:
        if _loaded is None:
            _loaded = _load(candidates())
        return _loaded


def _load(paths: Sequence[Path]) -> Library:
    for path in paths:
        if path.is_file():
            return Library(path)
    # Last, the system's own search (LD_LIBRARY_PATH, the loader's cache,
    # PATH). ctypes.util is imported only here: it costs as much as the rest
    # of the package's import.
    import ctypes.util

    by_name = ctypes.util.find_library("VelkCANopen" if _WINDOWS else "velkcanopen")
    if by_name:
        return Library(Path(by_name))
    looked = "\n  ".join(str(p) for p in paths)
    raise LibraryNotFoundError(
        f"velkcanopen: the shared library {LIBRARY_FILE} was not found. Set {ENVIRONMENT_VARIABLE} "
        f"to its path, put it beside the package, or install it (cmake --install). Looked in:\n  {looked}"
    )
