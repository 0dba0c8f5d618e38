# Shared helpers of the packaging tests (bash). A test file sources this,
# calls `case_begin "name"` before each case and `finish` at the end.
# Every case works in its own directory under $PKG_TEST_TMP; the directory of
# a failed case is kept and its path printed.

set -u
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${PKG_TEST_BUILD:-$root/build}
: "${PKG_TEST_TMP:=$(mktemp -d /tmp/quorvelan-pkgtest.XXXXXX)}"
# Run by root, the program and the supervisor become the build's
# application user: a case's files must be that user's (links are changed
# themselves, never followed).
app_user=$(sed -n 's/^QUORVELAN_APP_USER:STRING=//p' "$build/CMakeCache.txt" 2>/dev/null)
app_user=${app_user:-quorvelan}
hand_to_app_user() {  # dir...
  [ "$(id -u)" = 0 ] || return 0
  chmod 0755 "$PKG_TEST_TMP"
  chown -hR "$app_user:$(id -gn "$app_user")" "$@"
}
# The platform the build under test is for, as fnOS names it (x86 or arm),
# from its program's ELF header.
case $(od -An -tx1 -j18 -N2 "$build/quorvelan" 2>/dev/null | tr -d ' \n') in
  b700) platform=arm ;;
  *) platform=x86 ;;
esac
failures=0
cases=0
case_name=
case_failed=0
case_dir=

case_end() {
  [ -n "$case_name" ] || return 0
  reap_case_processes
  if [ "$case_failed" = 0 ]; then
    echo "ok   $case_name"
    rm -rf "$case_dir"
  else
    echo "FAIL $case_name (files kept in $case_dir)"
    failures=$((failures + 1))
  fi
  case_name=
}

case_begin() {
  case_end
  cases=$((cases + 1))
  case_name=$1
  case_failed=0
  case_dir=$PKG_TEST_TMP/$(basename "$0" .sh)-$cases
  rm -rf "$case_dir"
  mkdir -p "$case_dir"
}

fail() {
  echo "  $case_name: $*" >&2
  case_failed=1
}

expect_eq() {  # what, got, want
  [ "$2" == "$3" ] || fail "$1: got [$2], want [$3]"
}

expect_true() {  # what, command...
  local what=$1
  shift
  "$@" >/dev/null || fail "$what"
}

expect_false() {
  local what=$1
  shift
  ! "$@" >/dev/null || fail "$what"
}

# Polls a condition every 0.2 s for at most $1 seconds. This is a bound on
# waiting, not a speed requirement: it only has to be generous.
wait_until() {
  local limit=$1
  shift
  local n=0
  while ! "$@"; do
    n=$((n + 1))
    [ "$n" -lt $((limit * 5)) ] || return 1
    sleep 0.2
  done
}

mode_of() { stat -c %a "$1"; }
owner_of() { stat -c %u:%g "$1"; }

# Pids of the processes with an argument that contains TEXT, or with -x one
# that equals it. One grep over /proc (procps may be missing); the grep
# itself, gone by the time the list is filtered, drops out.
pids_with_arg() {
  local opt=-F
  if [ "$1" = -x ]; then
    opt=-xF
    shift
  fi
  local p
  for p in $(grep -lz $opt -- "$1" /proc/[0-9]*/cmdline 2>/dev/null | cut -d/ -f3); do
    [ -d "/proc/$p" ] && [ "$p" != "$$" ] && echo "$p"
  done
}

# The supervisors of the executable at $1: processes whose program is that
# path and whose first argument is "supervise".
supervisor_pids() {
  local p
  for p in $(pids_with_arg -x "$1"); do
    [ "$(tr '\0' '\n' <"/proc/$p/cmdline" 2>/dev/null | sed -n 2p)" = supervise ] && echo "$p"
  done
}

# Processes whose command line names this case's directory: the
# supervisors, programs and tunnel clients the case started. Nothing else is
# ever signalled.
case_processes() {
  [ -n "$case_dir" ] && pids_with_arg "$case_dir/"
}

reap_case_processes() {
  local pids
  pids=$(case_processes)
  [ -n "$pids" ] || return 0
  kill -TERM $pids 2>/dev/null
  sleep 0.3
  pids=$(case_processes)
  [ -n "$pids" ] && kill -KILL $pids 2>/dev/null
  return 0
}

finish() {
  case_end
  echo "$cases cases, $failures failed"
  rmdir "$PKG_TEST_TMP" 2>/dev/null
  [ "$failures" = 0 ]
}

# Runs every function named test_* of the calling file in name order, or
# only those whose name matches $PKG_TEST_FILTER (a grep pattern); then
# reports.
run_tests() {
  local t
  for t in $(declare -F | awk '{print $3}' | grep '^test_' | sort); do
    if [ -n "${PKG_TEST_FILTER:-}" ] && ! grep -q -- "$PKG_TEST_FILTER" <<<"$t"; then continue; fi
    "$t"
  done
  finish
}

# Runs one of the build's programs; an arm64 one under the emulator on an
# x86-64 machine (scripts/run-arm64.sh).
run_built() {
  if [ "$platform" = arm ]; then
    "$root/scripts/run-arm64.sh" "$@"
  else
    "$@"
  fi
}

# The dry-run package under test: built once per run (run.sh exports it).
dry_run_package() {
  if [ -z "${PKG_TEST_FPK:-}" ]; then
    PKG_TEST_FPK=$("$root/packaging/build-fpk.sh" --dry-run --program "$build/quorvelan" \
      --out "$PKG_TEST_TMP/dist") || { echo "building the dry-run package failed" >&2; exit 1; }
    export PKG_TEST_FPK
  fi
  echo "$PKG_TEST_FPK"
}
