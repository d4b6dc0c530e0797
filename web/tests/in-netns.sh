#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs a command in a network namespace of its own with one non-loopback
# address, $VELK_NETNS_ADDRESS (default 192.0.2.1, a documentation
# address): a listener there is reachable from inside the namespace only.
# (The kernel may lack the dummy driver; a veth pair is always there.) Needs root; otherwise exits 77, which ctest counts as skipped.
set -eu
if [ "$(id -u)" != 0 ]; then
  echo "skipped: a network namespace needs root" >&2
  exit 77
fi
address=${VELK_NETNS_ADDRESS:-192.0.2.1}
exec unshare --net -- sh -eu -c '
  ip link set lo up
  ip link add velk0 type veth peer name velk1
  ip addr add "$0/24" dev velk0
  ip link set velk0 up
  ip link set velk1 up
  exec "$@"' "$address" "$@"
