# SPDX-License-Identifier: MIT
"""Prints what python-can's LogReader reads from a recording, one JSON
object a message, so that a test in C++ can compare it with what was sent."""

import json
import sys

import can

for message in can.LogReader(sys.argv[1]):
    print(json.dumps({
        "id": message.arbitration_id,
        "extended": message.is_extended_id,
        "remote": message.is_remote_frame,
        "dlc": message.dlc,
        "data": bytes(message.data).hex(),
        "timestamp": message.timestamp,
        "rx": message.is_rx,
    }))
