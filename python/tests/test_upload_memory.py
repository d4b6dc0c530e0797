# SPDX-License-Identifier: MIT
"""A large upload is copied out of the library's buffer in one piece."""

import tracemalloc

SIZE = 4 * 1024 * 1024


def test_a_large_upload_costs_its_bytes_and_no_list_of_them(bridge):
    node = bridge.node(1)
    data = bytes(range(256)) * (SIZE // 256)
    node.sdo.download(0x2F00, 0, data)
    tracemalloc.start()
    try:
        got = node.sdo.upload(0x2F00, 0)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert got == data
    # The library's buffer and the bytes handed back: a Python list of every
    # byte (eight bytes a pointer) would be past this many times over, and
    # holds the interpreter while it is built.
    assert peak < 3 * SIZE, f"{peak / SIZE:.1f} times the entry's size"
