# SPDX-License-Identifier: MIT
"""The package against the library's own header and tables: records,
results, meanings, version, and where the library is found."""

import ctypes
import ctypes.util
import re
import subprocess
import sys
from pathlib import Path

import pytest

import velkcanopen
from conftest import LIBRARY, REPO, python_tables
from velkcanopen import _library, errors, meanings

HEADER = (REPO / "include" / "velkcanopen.h").read_text()


def test_record_layouts_are_the_headers():
    sizes = dict(re.findall(r"VELK_STATIC_ASSERT\(\w+, sizeof\((\w+)\) == (\d+)\)", HEADER))
    offsets = re.findall(r"VELK_STATIC_ASSERT\(\w+, offsetof\((\w+), (\w+)\) == (\d+)\)", HEADER)
    records = {record.__name__: (size, fields) for record, (size, fields) in _library.RECORD_LAYOUTS.items()}
    assert {name: size for name, (size, _) in records.items()} == {k: int(v) for k, v in sizes.items()}
    assert sorted((r, f, o) for r, (_, fields) in records.items() for f, o in fields.items()) == sorted(
        (r, f, int(o)) for r, f, o in offsets
    )


def test_a_record_of_the_wrong_layout_stops_the_import():
    class Short(ctypes.Structure):
        _fields_ = [("a", ctypes.c_int32)]

    with pytest.raises(ImportError, match="Short is 4 bytes here, but the library's header makes it 20"):
        _library.check_record_layouts({Short: (20, {})})

    class Shifted(ctypes.Structure):
        _pack_ = 1
        _fields_ = [("a", ctypes.c_uint8), ("b", ctypes.c_int32)]

    with pytest.raises(ImportError, match=r"Shifted.b is at offset 1 here, but at 4"):
        _library.check_record_layouts({Shifted: (5, {"b": 4})})


def test_every_result_has_its_class_with_the_headers_meaning():
    rows = re.findall(r'XX\((VELK_\w+), (-?\d+), "((?:[^"\\]|\\.)*)"\)', HEADER)
    failures = {int(value): text.replace('\\"', '"') for name, value, text in rows if int(value) < 0}
    assert {code: cls.meaning for code, cls in errors.RESULT_ERRORS.items()} == failures
    for code, cls in errors.RESULT_ERRORS.items():
        with pytest.raises(cls) as raised:
            errors.check(code, "doing it")
        assert raised.value.code == code
        assert str(raised.value) == f"doing it: {failures[code]} ({code})"
        assert isinstance(raised.value, velkcanopen.VelkCANopenError)
    assert errors.check(1, "doing it") == 1
    assert errors.check(3, "counting") == 3


def test_abort_and_emergency_meanings_are_the_canopen_components():
    tables = python_tables()
    aborts = tables.read_abort_codes((REPO / tables.ABORT_SOURCE).read_text())
    assert meanings.ABORT_CODES == {code: text for _, code, text in aborts}
    # A row the C table continues on a second line is there too.
    assert velkcanopen.abort_meaning(0x08000023) == (
        "Object dictionary dynamic generation failed or no object dictionary is present"
    )
    classes = tables.read_emergency_classes((REPO / "canopen" / "emergency_code.cpp").read_text())
    assert meanings.EMERGENCY_CLASSES == tuple(classes)


@pytest.mark.parametrize(
    "code, meaning",
    [
        (0x8130, "Life guard error or heartbeat error"),
        (0x4210, "Device temperature"),
        (0x4300, "Temperature"),
        (0xFF42, "Device specific"),
        (0xA000, "Unknown emergency code"),
        (0x0000, "Error reset or no error"),
        (0x0010, "Error reset or no error"),  # 00xxh as a whole, not 0000h alone
        (0x0100, "Unknown emergency code"),
    ],
)
def test_emergency_meanings_fall_back_to_the_narrowest_class(code, meaning):
    assert velkcanopen.emergency_meaning(code) == meaning


def test_an_sdo_abort_carries_its_code_and_meaning():
    error = velkcanopen.SdoAbortedError(5, 0x1000, 0, 0x06010002)
    assert (error.abort_code, error.meaning, error.code) == (0x06010002, "Attempt to write a read only object", 1)
    assert "0x1000:0 of node 5" in str(error) and "0x06010002" in str(error)
    assert velkcanopen.SdoAbortedError(5, 0x1000, 0, -1).meaning == "Unknown abort code"


def test_the_package_version_is_the_librarys():
    major, minor, patch = velkcanopen.library_version()
    assert velkcanopen.__version__ == f"{major}.{minor}.{patch}"
    assert velkcanopen.__version__ == (REPO / "VERSION").read_text().strip()


def _python(code, env):
    return subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, env=env, cwd=REPO / "python", timeout=60
    )


def test_the_library_is_found_from_the_environment_first(tmp_path):
    env = {"VELKCANOPEN_LIBRARY": str(LIBRARY), "PATH": "/usr/bin:/bin"}
    done = _python("import velkcanopen, velkcanopen._library as l; print(l.library().path)", env)
    assert done.stdout.strip() == str(LIBRARY), done.stderr


def test_a_missing_library_is_reported_in_words_with_where_it_looked(tmp_path, monkeypatch):
    monkeypatch.setattr(ctypes.util, "find_library", lambda name: None)
    with pytest.raises(velkcanopen.LibraryNotFoundError) as raised:
        _library._load([tmp_path / "nothing.so"])
    assert "VELKCANOPEN_LIBRARY" in str(raised.value) and str(tmp_path / "nothing.so") in str(raised.value)


def test_a_file_that_is_not_the_library_is_refused_in_words(tmp_path):
    other = tmp_path / "libother.so"
    other.write_bytes(b"not a shared object")
    with pytest.raises(velkcanopen.LibraryNotFoundError, match="could not be loaded"):
        _library.Library(other)
    libc = Path(ctypes.util.find_library("c") or "libc.so.6")
    with pytest.raises(velkcanopen.LibraryNotFoundError, match="has no function CAN_Connect"):
        _library.Library(libc)


def test_importing_needs_no_library(tmp_path):
    # The data sheet reader works without it; the library is loaded on first use.
    env = {"VELKCANOPEN_LIBRARY": str(tmp_path / "none.so"), "PATH": "/usr/bin:/bin"}
    done = _python("import velkcanopen; print(velkcanopen.abort_meaning(0x06020000))", env)
    assert done.stdout.strip() == "Object does not exist in the object dictionary", done.stderr


@pytest.mark.parametrize("mac", ["02:56:4B:00:00", "02:56:4B:00:00:01:02", "zz:56:4B:00:00:01", ""])
def test_a_bad_mac_address_is_refused_before_anything_is_broadcast(mac):
    with pytest.raises(ValueError, match="six hex bytes"):
        velkcanopen.set_ip_address(mac, "192.168.1.20")
