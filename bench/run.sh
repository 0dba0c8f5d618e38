#!/usr/bin/env bash
# Benchmarks, printed in one run (see bench/README.md):
#  1. whole-process page requests through the CGI interface, each against a
#     minimal CGI program in C printing a page of the same size, and the
#     peak resident memory of each request;
#  2. in-process figures (Google Benchmark).
# Everything runs on this machine: the program talks to the stand-in service
# on 127.0.0.1 only (the build keeps its loopback default settings).
#
# Environment: BENCH_RUNS (whole-process runs per command, default 200),
# BENCH_BUILD_DIR (default build-bench), BENCH_CMAKE_ARGS (more cmake
# settings for that directory), BENCH_FILTER (a Google Benchmark filter,
# default all), BENCH_MIN_TIME (seconds per in-process figure).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BENCH_BUILD_DIR:-$root/build-bench}"
runs="${BENCH_RUNS:-200}"

# shellcheck disable=SC2086
# Run as root, the program becomes the build's application user: nobody here.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVELAN_BENCH=ON \
  -DQUORVELAN_TESTS=OFF -DQUORVELAN_APP_USER=nobody ${BENCH_CMAKE_ARGS:-} >/dev/null
ninja -C "$build" quorvelan standin_service fake_npc min_cgi bench_inprocess >/dev/null

program="$build/quorvelan"
yardstick="$build/bench/min_cgi"
sandbox="$(mktemp -d)"
standin_pid=""
cleanup() {
  if [[ -n "$standin_pid" ]]; then kill "$standin_pid" 2>/dev/null || true; wait "$standin_pid" 2>/dev/null || true; fi
  rm -rf "$sandbox"
}
trap cleanup EXIT

# The stand-in service: API on an ephemeral loopback port, two demo nodes
# whose ports accept connections (the self-check's port test).
"$build/tools/standin_service" --port 0 --node-ports 0,0 >"$sandbox/standin.out" 2>"$sandbox/standin.err" &
standin_pid=$!
for _ in $(seq 100); do
  [[ -s "$sandbox/standin.out" ]] && break
  sleep 0.05
done
api_port="$(head -n1 "$sandbox/standin.out")"
[[ "$api_port" =~ ^[0-9]+$ ]] || { echo "stand-in service did not start" >&2; cat "$sandbox/standin.err" >&2; exit 1; }

# An installation with a tunnel client that passes the self-check's test,
# and two data directories: one without an account, one logged in.
install="$sandbox/install"
mkdir -p "$install/bin" "$install/scripts" "$sandbox/out" "$sandbox/in"
cp "$build/tools/fake_npc" "$install/bin/npc"
printf '%s' '{"username":"demo","password":"demo123","client_id":"","server":"","verify_key":"","remember_password":true,"auto_start":false,"auto_daemon":false}' \
  >"$sandbox/in/config.json"
chmod 600 "$sandbox/in/config.json"
if [ "$(id -u)" = 0 ]; then
  chmod 0755 "$sandbox"
  chown -hR nobody:"$(id -gn nobody)" "$sandbox"
fi

export REQUEST_METHOD=GET QUERY_STRING= SERVER_PROTOCOL=HTTP/1.1 SERVER_NAME=127.0.0.1 SERVER_PORT=8080 \
  SCRIPT_NAME=/cgi/ThirdParty/quorvelan/index.cgi REMOTE_ADDR=127.0.0.1 \
  QUORVELAN_INSTALL_DIR="$install" QUORVELAN_API_BASES="http://127.0.0.1:$api_port" QUORVELAN_SKIP_PUBLIC_IP=1

# scenario: name, data directory, query
scenarios=(
  "logged out|$sandbox/out|"
  "logged in (stand-in)|$sandbox/in|"
  "diagnose, two nodes|$sandbox/in|action=diagnose"
)
goals=("<=3x" "<=4x" "-")

mib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }

printf '\n== Whole-process page requests (median of %s runs; ratio against the minimal C program)\n' "$runs"
printf '%-22s %10s %10s %8s %6s %14s %14s\n' scenario quorvelan "min C" ratio goal "peak RSS" "min C RSS"
i=0
for s in "${scenarios[@]}"; do
  IFS='|' read -r name var query <<<"$s"
  export QUORVELAN_VAR_DIR="$var" QUORVELAN_CONFIG_FILE="$var/config.json" QUERY_STRING="$query" \
    REQUEST_URI="/cgi/ThirdParty/quorvelan/index.cgi${query:+?$query}"
  bytes="$("$program" </dev/null | wc -c)"
  hyperfine -N --warmup 10 --runs "$runs" --style none --export-csv "$sandbox/h.csv" \
    "$program" "$yardstick $bytes" >/dev/null 2>&1
  ours="$(awk -F, 'NR == 2 { print $4 }' "$sandbox/h.csv")"
  theirs="$(awk -F, 'NR == 3 { print $4 }' "$sandbox/h.csv")"
  rss=0 rss_c=0
  for _ in $(seq 10); do
    r="$( { /usr/bin/time -f '%M' "$program" </dev/null >/dev/null; } 2>&1 | tail -n1)"
    (( r > rss )) && rss=$r
    r="$( { /usr/bin/time -f '%M' "$yardstick" "$bytes" </dev/null >/dev/null; } 2>&1 | tail -n1)"
    (( r > rss_c )) && rss_c=$r
  done
  printf '%-22s %8.2f ms %7.2f ms %7.2fx %6s %14s %14s\n' "$name" "$(awk -v t="$ours" 'BEGIN { print t * 1000 }')" \
    "$(awk -v t="$theirs" 'BEGIN { print t * 1000 }')" "$(awk -v a="$ours" -v b="$theirs" 'BEGIN { print a / b }')" \
    "${goals[$i]}" "$(mib "$rss")" "$(mib "$rss_c")"
  i=$((i + 1))
done
printf 'page sizes: as printed by the program; goals: ratio as shown, peak memory at most 8 MiB\n'
printf 'shared libraries loaded by the program: %s\n' "$(ldd "$program" | grep -c '=>' || true)"

printf '\n== In-process figures\n'
"$build/bench/bench_inprocess" --benchmark_min_time="${BENCH_MIN_TIME:-0.2}" \
  ${BENCH_FILTER:+--benchmark_filter="$BENCH_FILTER"}
