#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test layer. Exits non-zero
# when any test fails.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/setup.sh

# The real tunnel client and server lie beside the checkout, not beside a
# copy of it (below): their place is handed on. Without them the layer that
# runs them skips and says why.
if [ -z "${QUORVELAN_REAL_TUNNEL:-}" ] && [ -d "$root/../shared/real-tunnel" ]; then
  QUORVELAN_REAL_TUNNEL="$(cd "$root/../shared/real-tunnel" && pwd)"
  export QUORVELAN_REAL_TUNNEL
fi

# Run as root, the executables become the build's application user (nobody
# here), and what they load and start lies in the build folders: when that
# user cannot reach into this checkout (a home folder of mode 0700), the
# tests run from a copy of it that it can reach.
if [ "$(id -u)" = 0 ] && [ -z "${QUORVELAN_TEST_COPY:-}" ] &&
   ! setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups -- test -x "$root"; then
  copy="/tmp/quorvelan-checkout-$(printf '%s' "$root" | sha256sum | cut -c1-16)"
  echo "== $root cannot be reached by the application user; testing a copy in $copy"
  rm -rf "$copy"
  mkdir -m 0755 "$copy"
  cp -a "$root/." "$copy/"
  QUORVELAN_TEST_COPY=1 exec bash "$copy/scripts/test.sh"
fi
jobs=$(nproc)

# Run as root, the executables become the build's application user, which
# must exist here: the tests' builds take nobody, a user every machine has.
# That user reads (and, through the DNS helper, edits) the sandbox resolver
# file: when it cannot reach into this checkout, the file lives in a
# directory of this checkout's own below /tmp.
sandbox_of() {  # build dir
  if [ "$(id -u)" = 0 ] && ! setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups -- test -x "$root"; then
    echo "/tmp/quorvelan-sandbox-$(printf '%s' "$root" | sha256sum | cut -c1-16)/$1"
  else
    echo "$root/$1/sandbox"
  fi
}
build() {  # dir, extra cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DQUORVELAN_WERROR=ON -DQUORVELAN_APP_USER=nobody \
    -DQUORVELAN_RESOLV_CONF="$(sandbox_of "$dir")/resolv.conf" "$@" >/dev/null
  ninja -C "$dir" -j "$jobs"
}

echo "== unit and process-level tests, with the real tunnel client and server (ctest -L real_tunnel)"
build build -DQUORVELAN_BENCH=ON  # the benchmarks are built, not run
ctest --test-dir build --output-on-failure -j "$jobs"
echo "== figures of the real tunnel layer (fault to not-up, recovery to up, the self-check)"
grep -h '^figure: ' build/Testing/Temporary/LastTest.log || echo "(none: the layer was skipped)"

echo "== the same tests under AddressSanitizer and UndefinedBehaviorSanitizer"
build build-asan -DQUORVELAN_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

echo "== fuzz smoke runs (libFuzzer; long runs: fuzz/README.md)"
bash fuzz/run.sh "${FUZZ_SECONDS:-15}"

echo "== packaging: the fnOS package, its lifecycle scripts and the service script"
bash packaging/tests/run.sh build

echo "== browser tests: lighttpd serving build/quorvelan as CGI, the stand-in service, Chromium (one journey with the real client)"
# Chromium comes from Debian; npm brings only the pinned playwright-core and axe-core.
(
  cd e2e
  if [ -f package-lock.json ]; then npm ci --no-audit --no-fund --loglevel=error
  else npm install --no-audit --no-fund --loglevel=error; fi
  QUORVELAN_BUILD_DIR="$root/build" QUORVELAN_E2E_RESOLV_CONF="$(sandbox_of build)/resolv.conf" \
    node --test --test-concurrency=1 --test-timeout=300000 --test-reporter=spec ./*.test.mjs
)

echo "== arm64: the cross build, the unit and process-level tests under qemu-user, the arm package"
QUORVELAN_JOBS=$jobs bash scripts/build-arm64.sh --tests
ctest --test-dir build-arm64 --output-on-failure -j "$jobs"
bash packaging/tests/run.sh build-arm64
