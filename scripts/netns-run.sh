#!/usr/bin/env bash
# Runs a test driver in a network namespace of its own with only a loopback
# interface, so that the daemon's fixed port 127.0.0.1:15555 is private to
# that driver: drivers can run side by side, and a daemon running on the
# machine does not disturb them. Without the rights for that, the driver
# runs in the machine's namespace.
if [ -z "${QUORVEL_NETNS:-}" ] && command -v unshare >/dev/null &&
   unshare --net true 2>/dev/null; then
  exec unshare --net env QUORVEL_NETNS=1 bash "$0" "$@"
fi
if [ -n "${QUORVEL_NETNS:-}" ]; then
  ip link set lo up 2>/dev/null || true
fi
exec "$@"
