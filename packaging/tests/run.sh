#!/usr/bin/env bash
# Runs the packaging tests: the package build, the lifecycle scripts against
# a fake NAS, the service script with a fake program, and the service script
# with the real program. The files run side by side (each case has its own
# directory); their reports are printed in order.
#   packaging/tests/run.sh [build-dir]   (default: build; build-arm64 for the
#                                         arm package)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
export PKG_TEST_BUILD=$(cd "${1:-$root/build}" && pwd)
export PKG_TEST_TMP=$(mktemp -d /tmp/quorvelan-pkgtest.XXXXXX)
PKG_TEST_FPK=$("$root/packaging/build-fpk.sh" --dry-run --program "$PKG_TEST_BUILD/quorvelan" \
  --out "$PKG_TEST_TMP/dist") || exit 1
export PKG_TEST_FPK

files=(package lifecycle service integration)
# An arm64 build (scripts/build-arm64.sh --tests) on an x86-64 machine: its
# package is inspected like the x86 one. The other files watch the
# supervisor and the tunnel clients through /proc/<pid>/exe, which names
# the emulator for every process that runs under qemu-user.
if [ "$(od -An -tx1 -j18 -N2 "$PKG_TEST_BUILD/quorvelan" | tr -d ' \n')" = b700 ] && [ "$(uname -m)" != aarch64 ]; then
  files=(package)
  echo "arm64 build under emulation: the package tests only"
fi
pids=()
for f in "${files[@]}"; do
  bash "$here/${f}_test.sh" >"$PKG_TEST_TMP/$f.out" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!files[@]}"; do
  wait "${pids[$i]}" || status=1
  echo "-- ${files[$i]}"
  cat "$PKG_TEST_TMP/${files[$i]}.out"
done
[ "$status" = 0 ] && rm -rf "$PKG_TEST_TMP"
exit "$status"
