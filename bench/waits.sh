#!/usr/bin/env bash
# Whole-request figures for waiting and memory (see bench/README.md), one
# row per situation: the program runs as a CGI process against
# bench/slow_service.py on 127.0.0.1, late where the row says so.
#
#   bench/waits.sh [program]
#
# program: the quorvelan executable to measure (default: the one bench/run.sh
# builds in build-bench/, built here when missing). Compare two builds by
# running the script once for each.
#
# Environment: WAIT_RUNS (runs per timed row, default 3; the median is
# shown), BENCH_RUNS (hyperfine runs of the start-up row, default 200),
# BENCH_BUILD_DIR (default build-bench), BENCH_ROWS (a regular expression
# choosing rows by name, default all).
#
# Wall times of the waiting rows are dominated by the waits themselves
# (0.9 s settle, 4 s connection limit, 0.8 s late services), so a busy
# machine moves them little; peak RSS and page faults do not depend on the
# load. The start-up ratio does: take it on a quiet machine.
#
# Run as root, the program becomes the application user it was built for
# (bench/app_user.sh; the build made here: nobody), to whom the sandbox and
# each configuration written into it are handed.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=bench/app_user.sh
source "$root/bench/app_user.sh"
build="${BENCH_BUILD_DIR:-$root/build-bench}"
runs="${WAIT_RUNS:-3}"
rows="${BENCH_ROWS:-.}"
program="${1:-$build/quorvelan}"
if [[ $# -eq 0 ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVELAN_BENCH=ON \
    -DQUORVELAN_TESTS=OFF -DQUORVELAN_APP_USER=nobody ${BENCH_CMAKE_ARGS:-} >/dev/null
  ninja -C "$build" quorvelan fake_npc min_cgi >/dev/null
fi
program="$(realpath "$program")"
app_user="$(bench_app_user "$program")"
fake_npc="${BENCH_FAKE_NPC:-$build/tools/fake_npc}"
yardstick="${BENCH_MIN_CGI:-$build/bench/min_cgi}"
# The echo services of the loopback build settings: one plain, two TLS.
echo_port="${BENCH_ECHO_PORT:-18090}"
tls_echo_ports="${BENCH_TLS_ECHO_PORTS:-18091,18092}"

sandbox="$(mktemp -d)"
service_pid=""
stop_service() {
  if [[ -n "$service_pid" ]]; then kill "$service_pid" 2>/dev/null || true; wait "$service_pid" 2>/dev/null || true; fi
  service_pid=""
}
stop_npcs() {
  local f
  for f in "$sandbox"/var/npc.pid "$sandbox"/var/npc_pids/*; do
    [[ -f "$f" ]] || continue
    kill -9 "$(head -n1 "$f" | tr -dc 0-9)" 2>/dev/null || true
    rm -f "$f"
  done
}
cleanup() {
  stop_npcs
  stop_service
  rm -rf "$sandbox"
}
trap cleanup EXIT

# start_service ARGS...: the stand-in, its API port in $api_port.
start_service() {
  stop_service
  python3 "$root/bench/slow_service.py" "$@" >"$sandbox/service.out" 2>"$sandbox/service.err" &
  service_pid=$!
  for _ in $(seq 600); do
    [[ -s "$sandbox/service.out" ]] && break
    sleep 0.05
  done
  api_port="$(head -n1 "$sandbox/service.out")"
  [[ "$api_port" =~ ^[0-9]+$ ]] || { echo "stand-in did not start: $(cat "$sandbox/service.err")" >&2; exit 1; }
  export QUORVELAN_API_BASES="http://127.0.0.1:$api_port"
}

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -keyout "$sandbox/key.pem" \
  -out "$sandbox/cert.pem" >/dev/null 2>&1
tls_echo=(--tls-echo-ports "$tls_echo_ports" --cert "$sandbox/cert.pem" --key "$sandbox/key.pem")

install="$sandbox/install"
mkdir -p "$install/bin" "$sandbox/var"
cp "$fake_npc" "$install/bin/npc"
bench_hand_over "$app_user" "$sandbox"
logged_in='{"username":"demo","password":"demo123","client_id":"15","server":"","verify_key":"","remember_password":true,"auto_start":false,"auto_daemon":true}'
set_config() {
  rm -f "$sandbox/config.json"
  if [[ -n "$1" ]]; then
    printf '%s' "$1" >"$sandbox/config.json"
    chmod 600 "$sandbox/config.json"
    bench_hand_over "$app_user" "$sandbox/config.json"
  fi
}

export SERVER_PROTOCOL=HTTP/1.1 SERVER_NAME=127.0.0.1 SERVER_PORT=8080 REMOTE_ADDR=127.0.0.1 \
  SCRIPT_NAME=/cgi/ThirdParty/quorvelan/index.cgi QUORVELAN_INSTALL_DIR="$install" \
  QUORVELAN_VAR_DIR="$sandbox/var" QUORVELAN_CONFIG_FILE="$sandbox/config.json"
unset QUORVELAN_SERVICE_SCRIPT  # no service script: the program starts the clients itself
REQUEST_METHOD=GET QUERY_STRING='' REQUEST_URI="$SCRIPT_NAME" bench_real_page "$program"

# request METHOD QUERY BODY: one CGI request; prints "seconds peak-KiB minor-faults".
request() {
  local method="$1" query="$2" body="$3"
  export REQUEST_METHOD="$method" QUERY_STRING="$query" REQUEST_URI="$SCRIPT_NAME${query:+?$query}"
  if [[ "$method" == POST ]]; then
    export CONTENT_TYPE=application/x-www-form-urlencoded CONTENT_LENGTH="${#body}"
  else
    unset CONTENT_TYPE CONTENT_LENGTH
  fi
  printf '%s' "$body" >"$sandbox/body"
  { /usr/bin/time -f '%e %M %R' ${BENCH_WRAP:-} "$program" <"$sandbox/body" >"$sandbox/page"; } 2>"$sandbox/time"
  tail -n1 "$sandbox/time"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }

# row NAME METHOD QUERY BODY: WAIT_RUNS runs, the clients stopped before each.
row() {
  local name="$1" t=() m=0 out
  [[ "$name" =~ $rows ]] || return 0
  for _ in $(seq "$runs"); do
    stop_npcs
    out="$(request "$2" "$3" "$4")"
    t+=("${out%% *}")
    local rss; rss="$(awk '{ print $2 }' <<<"$out")"
    (( rss > m )) && m=$rss
  done
  stop_npcs
  printf '%-52s %8.2f s %12s\n' "$name" "$(printf '%s\n' "${t[@]}" | median)" "$(mib "$m")"
}

printf '== Waiting and memory (median of %s runs; peak RSS the largest)\n' "$runs"
printf '%-52s %10s %12s\n' row wall "peak RSS"
export QUORVELAN_SKIP_PUBLIC_IP=1

start_service --nodes 3
set_config ""
row "login, 3 nodes" POST "" "action=login&username=demo&password=demo123&remember_password=1"
set_config "$logged_in"
row "start, 3 nodes" POST "" "action=start"

start_service --nodes 3 --node-mode silent
set_config "$logged_in"
row "self-check, 3 nodes that never answer" GET "action=diagnose" ""

unset QUORVELAN_SKIP_PUBLIC_IP
start_service --delay 0.8 --echo-port "$echo_port" --echo-delay 0.8 "${tls_echo[@]}"
set_config "$logged_in"
row "logged-in page, API and echo service 0.8 s away" GET "" ""
export QUORVELAN_SKIP_PUBLIC_IP=1

start_service --answer-bytes $((4 << 20))
set_config "$logged_in"
row "logged-in page, 4 MiB service answer" GET "" ""

start_service
set_config "$logged_in"
row "logged-in page, stand-in instant, no vote" GET "" ""
unset QUORVELAN_SKIP_PUBLIC_IP
start_service --echo-port "$echo_port" "${tls_echo[@]}"
row "logged-in page, stand-in instant, with the vote" GET "" ""
export QUORVELAN_SKIP_PUBLIC_IP=1
stop_service

# Start-up: the logged-out page against the minimal C program printing as
# many bytes. Page faults and peak RSS are load-independent; the time ratio
# is not.
if [[ "logged-out page vs minimal C" =~ $rows ]]; then
  set_config ""
  export REQUEST_METHOD=GET QUERY_STRING= REQUEST_URI="$SCRIPT_NAME"
  unset CONTENT_TYPE CONTENT_LENGTH
  bytes="$("$program" </dev/null | wc -c)"
  faults() { { /usr/bin/time -f '%R %M' "$@" </dev/null >/dev/null; } 2>&1 | tail -n1; }
  ours="$(faults "$program")" theirs="$(faults "$yardstick" "$bytes")"
  version="$(faults "$program" --version)"
  hyperfine -N --warmup 10 --runs "${BENCH_RUNS:-200}" --style none --export-csv "$sandbox/h.csv" \
    "$program" "$yardstick $bytes" >/dev/null 2>&1
  t1="$(awk -F, 'NR == 2 { print $4 }' "$sandbox/h.csv")" t2="$(awk -F, 'NR == 3 { print $4 }' "$sandbox/h.csv")"
  printf '\n== Start-up: logged-out page (%s bytes) against the minimal C program\n' "$bytes"
  printf '%-28s %10s %10s %14s\n' "" "median" "faults" "peak RSS"
  printf '%-28s %7.2f ms %10s %14s\n' quorvelan "$(awk -v t="$t1" 'BEGIN { print t * 1000 }')" "${ours% *}" "$(mib "${ours#* }")"
  printf '%-28s %7.2f ms %10s %14s\n' "minimal C" "$(awk -v t="$t2" 'BEGIN { print t * 1000 }')" "${theirs% *}" "$(mib "${theirs#* }")"
  printf '%-28s %10s %10s %14s\n' "quorvelan --version" "" "${version% *}" "$(mib "${version#* }")"
  printf 'time ratio %.2fx (load average now %s)\n' "$(awk -v a="$t1" -v b="$t2" 'BEGIN { print a / b }')" \
    "$(cut -d' ' -f1 /proc/loadavg)"
fi
