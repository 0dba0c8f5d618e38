#!/usr/bin/env bash
# Builds the fuzz targets (clang 16, libFuzzer, ASan + UBSan) and runs each:
# first every kept regression input once, then fuzzing for a time, starting
# from the seeds and the corpus kept from earlier runs.
#
#   fuzz/run.sh [SECONDS] [TARGET...]     default: 15 s each, every target
#
# A finding (crash, sanitizer report, broken property or time-out) stops the
# run with status 1; libFuzzer writes the input to the artifacts directory
# named in its output, and the input belongs in fuzz/regressions/<target>/
# once fixed. Growing corpora stay in $FUZZ_BUILD_DIR/corpus (not kept in
# git). Environment: FUZZ_BUILD_DIR (default build-fuzz), FUZZ_JOBS
# (parallel fuzzing processes per target, default 1).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${FUZZ_BUILD_DIR:-$root/build-fuzz}"
seconds="${1:-15}"
shift || true

CC=clang-16 CXX=clang++-16 cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUORVELAN_FUZZ=ON -DQUORVELAN_TESTS=OFF -DQUORVELAN_WERROR=ON >/dev/null
ninja -C "$build" fuzzers >/dev/null

targets=("$@")
if ((${#targets[@]} == 0)); then
  for src in "$root"/fuzz/*_fuzz.cpp; do
    name="$(basename "$src" .cpp)"
    targets+=("${name%_fuzz}")
  done
fi

# The node target resolves host names: its own stand-in answers them, and
# where the machine allows, it also runs without any network at all.
isolate() {
  if [[ "$1" == node ]] && unshare -n true 2>/dev/null; then
    echo unshare -n
  fi
}

mkdir -p "$build/artifacts"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
if [[ -z "${ASAN_SYMBOLIZER_PATH:-}" ]]; then
  for s in /usr/lib/llvm-16/bin/llvm-symbolizer llvm-symbolizer-16 llvm-symbolizer; do
    if command -v "$s" >/dev/null; then export ASAN_SYMBOLIZER_PATH="$(command -v "$s")"; break; fi
  done
fi
failed=()
for t in "${targets[@]}"; do
  bin="$build/fuzz/${t}_fuzz"
  corpus="$build/corpus/$t"
  mkdir -p "$corpus"
  dict=()
  case "$t" in
    json | config) dict=(-dict="$root/fuzz/dict/json.dict") ;;
    sanitize) dict=(-dict="$root/fuzz/dict/html.dict") ;;
    *) [[ -f "$root/fuzz/dict/$t.dict" ]] && dict=(-dict="$root/fuzz/dict/$t.dict") ;;
  esac
  # shellcheck disable=SC2046
  set -- $(isolate "$t")
  echo "== $t: regressions, then ${seconds}s of fuzzing"
  log="$build/artifacts/$t.log"
  if ! "$@" "$bin" -runs=0 -artifact_prefix="$build/artifacts/$t-" "$root/fuzz/regressions/$t" "$root/fuzz/corpus/$t" >"$log" 2>&1; then
    echo "   a kept input fails again:"; tail -n 30 "$log"; failed+=("$t"); continue
  fi
  parallel=()
  if (( ${FUZZ_JOBS:-1} > 1 )); then parallel=(-jobs="$FUZZ_JOBS" -workers="$FUZZ_JOBS"); fi
  if ! "$@" "$bin" "${dict[@]}" "${parallel[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -max_len=8192 -print_final_stats=1 -artifact_prefix="$build/artifacts/$t-" "$corpus" "$root/fuzz/corpus/$t" >"$log" 2>&1; then
    echo "   FINDING:"; grep -E -A12 'property failed|ERROR:|SUMMARY' "$log" | head -40
    failed+=("$t"); continue
  fi
  grep -E '^stat::number_of_executed_units|^Done' "$log" | tail -n 1 | sed 's/^/   /'
done
if ((${#failed[@]})); then
  echo "fuzzing found problems in: ${failed[*]}" >&2
  exit 1
fi
