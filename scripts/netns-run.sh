#!/usr/bin/env bash
# Runs a test driver in a network namespace of its own with only a loopback
# interface, so that the daemon's fixed port 127.0.0.1:15555 is private to
# that driver: drivers can run side by side, and a daemon running on the
# machine does not disturb them. When it can, also in a mount namespace of
# its own (QUORVEL_MOUNTNS=1), where a driver may mount a small file system
# (a full disk) that nobody else sees and that goes with the driver. Without
# the rights for that, the driver runs in the machine's namespaces.
if [ -z "${QUORVEL_NETNS:-}" ] && command -v unshare >/dev/null; then
  if unshare --net --mount --propagation private true 2>/dev/null; then
    exec unshare --net --mount --propagation private env QUORVEL_NETNS=1 QUORVEL_MOUNTNS=1 bash "$0" "$@"
  elif unshare --net true 2>/dev/null; then
    exec unshare --net env QUORVEL_NETNS=1 bash "$0" "$@"
  fi
fi
if [ -n "${QUORVEL_NETNS:-}" ]; then
  ip link set lo up 2>/dev/null || true
fi
exec "$@"
