#!/bin/sh
# Runs an arm64 executable on this machine: directly when the machine runs
# arm64 programs itself (an arm64 machine, or a binfmt registration for
# them), otherwise under Debian's user-mode emulator with the arm64 library
# root, QUORVELAN_ARM64_ROOT (default /: the :arm64 multiarch C library and
# loader installed by scripts/build-arm64.sh).
#   scripts/run-arm64.sh PROGRAM [ARG...]
[ $# -ge 1 ] || { echo "usage: run-arm64.sh PROGRAM [ARG...]" >&2; exit 2; }
if [ "$(uname -m)" = aarch64 ] || grep -qs '^enabled' /proc/sys/fs/binfmt_misc/qemu-aarch64; then
  exec "$@"
fi
exec qemu-aarch64-static -L "${QUORVELAN_ARM64_ROOT:-/}" "$@"
