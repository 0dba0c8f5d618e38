#!/usr/bin/env bash
# What an open page's polls of the status view cost (see bench/README.md,
# "Polls of an open page"):
#   1. whole CGI requests against the minimal C program printing as many
#      bytes (bench/min_cgi.c): the status view with one node and a day of
#      history, answered whole and answered 304 (If-None-Match holding its
#      tag), and the same with 64 nodes and seven days of every node
#      flapping every minute;
#   2. the bytes through the tunnel of one open page in an hour (a poll
#      every 5 s), measured over POLL_SECONDS of real polls and scaled to the
#      hour: the program's answers as a script that sends no tag gets them
#      ("before", or the program given as the second argument, e.g. a build
#      of an older commit), and as the page's script gets them (the last
#      tag sent back). For the 64 nodes the history goes on flapping while
#      it polls: every node changes every 30 s.
#
#   bench/polls.sh [program [before-program]]
#
# Environment: BENCH_RUNS (default 200), POLL_SECONDS (default 180; 0: the
# rows only),
# BENCH_BUILD_DIR (default build-bench, built here in a release
# configuration unless it holds the program, the stand-in, the fake client
# and min_cgi). Everything stays on 127.0.0.1; run as root, the program and
# the clients become the application user (bench/app_user.sh).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=bench/app_user.sh
source "$root/bench/app_user.sh"
build="${BENCH_BUILD_DIR:-$root/build-bench}"
runs="${BENCH_RUNS:-200}"
poll_seconds="${POLL_SECONDS:-180}"
nodes_wanted=64

if [[ ! -x "$build/quorvelan" || ! -x "$build/tools/standin_service" || ! -x "$build/tools/fake_npc" ||
  ! -x "$build/bench/min_cgi" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVELAN_BENCH=ON -DQUORVELAN_TESTS=OFF \
    -DQUORVELAN_APP_USER=nobody >/dev/null
  ninja -C "$build" quorvelan standin_service fake_npc min_cgi >/dev/null
fi
program="$(realpath "${1:-$build/quorvelan}")"
before="${2:+$(realpath "$2")}"
yardstick="$build/bench/min_cgi"
app_user="$(bench_app_user "$program")"
read -r -a as_app_user <<<"$(bench_as "$app_user")"
sandbox="$(mktemp -d)"
groups=()
cleanup() {
  for g in "${groups[@]}"; do kill -- "-$g" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$sandbox"
}
trap cleanup EXIT

# 64 nodes that accept connections; the first of them serves the one-node
# install.
ports="$(printf '0%.0s,' $(seq "$nodes_wanted"))"
setsid "$build/tools/standin_service" --port 0 --node-ports "${ports%,}" >"$sandbox/standin.out" 2>/dev/null &
groups+=("$!")
for _ in $(seq 200); do
  [[ $(wc -l <"$sandbox/standin.out") -ge 2 ]] && break
  sleep 0.05
done
read -r -a nodes <<<"$(sed -n 's/^nodes //p' "$sandbox/standin.out" | tr ',' ' ')"
((${#nodes[@]} == nodes_wanted)) || { echo "the stand-in gave ${#nodes[@]} nodes, not $nodes_wanted" >&2; exit 1; }
install="$sandbox/install"
mkdir -p "$install/bin" "$sandbox/one/npc_pids" "$sandbox/many/npc_pids"
cp "$build/tools/fake_npc" "$install/bin/npc"
bench_hand_over "$app_user" "$sandbox"
# client DATA-DIR NODE: a client of ours for NODE, known to DATA-DIR.
client() {
  setsid "${as_app_user[@]}" "$install/bin/npc" "-server=$2" -vkey=demo-vkey-0001 -type=tcp </dev/null >/dev/null 2>&1 &
  groups+=("$!")
  echo "$!" >"$1/npc_pids/npc_${2//[^A-Za-z0-9]/_}.pid"
}
client "$sandbox/one" "${nodes[0]}"
for node in "${nodes[@]}"; do client "$sandbox/many" "$node"; done
printf '%s\n' "${nodes[@]}" >"$sandbox/many/npc_nodes"
for d in one many; do
  printf '{"username":"demo","password":"","client_id":"101","server":"%s","verify_key":"k","remember_password":false,"auto_start":false,"auto_daemon":false}' \
    "${nodes[0]}" >"$sandbox/$d/config.json"
  chmod 600 "$sandbox/$d/config.json"
done

now=$(date +%s)
# A day of one node: up, a 13-minute drop, up again, restated every 10 min.
awk -v now="$now" -v a="${nodes[0]}" 'BEGIN {
  printf "%d\tsampling\t5\n", now - 86400
  for (t = now - 86400; t < now; t += 600) {
    s = (t > now - 40000 && t < now - 39220) ? "connecting" : "up"
    printf "%d\t%s\t%s\n", t, s, a
  }
}' >"$sandbox/one/link_history"
# Seven days of every node down for 30 s every minute.
awk -v now="$now" -v list="${nodes[*]}" 'BEGIN {
  n = split(list, node, " ")
  printf "%d\tsampling\t5\n", now - 7 * 86400
  for (t = now - 7 * 86400; t < now; t += 60) {
    for (i = 1; i <= n; i++) printf "%d\tup\t%s\n", t, node[i]
    for (i = 1; i <= n; i++) printf "%d\tdown\t%s\n", t + 30, node[i]
  }
}' >"$sandbox/many/link_history"
bench_hand_over "$app_user" "$sandbox"

export REQUEST_METHOD=GET SERVER_PROTOCOL=HTTP/1.1 SERVER_NAME=127.0.0.1 SERVER_PORT=8080 \
  SCRIPT_NAME=/cgi/ThirdParty/quorvelan/index.cgi REMOTE_ADDR=127.0.0.1 QUERY_STRING=view=status \
  REQUEST_URI='/cgi/ThirdParty/quorvelan/index.cgi?view=status' HTTP_SEC_FETCH_SITE=same-origin \
  QUORVELAN_INSTALL_DIR="$install" QUORVELAN_API_BASES="http://127.0.0.1:9" QUORVELAN_SKIP_PUBLIC_IP=1 TZ=Asia/Shanghai
use() { export QUORVELAN_VAR_DIR="$1" QUORVELAN_CONFIG_FILE="$1/config.json"; }
tag_of() { tr -d '\r' <"$1" | sed -n 's/^ETag: //p' | head -n1; }

# row NAME CONDITIONAL: the program against min_cgi printing as many bytes.
row() {
  local bytes status
  unset HTTP_IF_NONE_MATCH
  "$program" </dev/null >"$sandbox/answer"
  if [[ "$2" == 304 ]]; then
    HTTP_IF_NONE_MATCH="$(tag_of "$sandbox/answer")"
    export HTTP_IF_NONE_MATCH
    "$program" </dev/null >"$sandbox/answer"
  fi
  bytes="$(wc -c <"$sandbox/answer")"
  status="$(head -n1 "$sandbox/answer" | tr -d '\r')"
  hyperfine -N --warmup 10 --runs "$runs" --style none --export-json "$sandbox/h.json" \
    "$program" "$yardstick $bytes" >/dev/null 2>&1
  python3 - "$sandbox/h.json" "$1" "$bytes" "$status" <<'PY'
import json, statistics, sys
r = json.load(open(sys.argv[1]))['results']
ours, floor = (statistics.median(x['times']) for x in r)
lo, hi = min(r[0]['times']), max(r[0]['times'])
print('%-46s %7.2f ms (%.2f-%.2f) %6.2fx %8s bytes  %s' % (sys.argv[2], ours * 1000, lo * 1000, hi * 1000,
                                                         ours / floor, sys.argv[3], sys.argv[4]))
PY
  unset HTTP_IF_NONE_MATCH
}

printf '\n== Polls of the status view (median of %s runs, min-max, against min C of the same size)\n' "$runs"
use "$sandbox/one"
bench_real_page "$program"
row "1 node, a day of history, changed (200)" 200
row "1 node, a day of history, unchanged (304)" 304
use "$sandbox/many"
row "64 nodes, 7 days flapping, changed (200)" 200
row "64 nodes, 7 days flapping, unchanged (304)" 304

# hour NAME FLAP: POLL_SECONDS of polls every 5 s, before and after.
hour() {
  local start=$SECONDS next=0 sent_before=0 sent_after=0 polls=0 full=0 tag="" flip=0 state t
  while ((SECONDS - start < poll_seconds)); do
    if [[ "$2" == flap ]] && ((SECONDS - start >= flip)); then
      state=$([[ $((flip / 30 % 2)) == 0 ]] && echo down || echo up)
      t=$(date +%s)
      for node in "${nodes[@]}"; do printf '%d\t%s\t%s\n' "$t" "$state" "$node"; done >>"$QUORVELAN_VAR_DIR/link_history"
      flip=$((flip + 30))
    fi
    unset HTTP_IF_NONE_MATCH
    "${before:-$program}" </dev/null >"$sandbox/before.out"
    sent_before=$((sent_before + $(wc -c <"$sandbox/before.out")))
    [[ -n "$tag" ]] && export HTTP_IF_NONE_MATCH="$tag"
    "$program" </dev/null >"$sandbox/after.out"
    sent_after=$((sent_after + $(wc -c <"$sandbox/after.out")))
    if head -n1 "$sandbox/after.out" | grep -q '^Status: 200'; then
      full=$((full + 1))
      tag="$(tag_of "$sandbox/after.out")"
    fi
    polls=$((polls + 1))
    next=$((next + 5))
    while ((SECONDS - start < next)); do sleep 0.2; done
  done
  unset HTTP_IF_NONE_MATCH
  python3 - "$1" "$polls" "$full" "$sent_before" "$sent_after" <<'PY'
import sys
name, polls, full, before, after = sys.argv[1], *map(int, sys.argv[2:])
scale = 720 / polls  # polls of an hour, every 5 s
print('%-30s %4d polls, %3d whole  before %8.2f MB/h  after %8.3f MB/h  (%.1fx less)' %
      (name, polls, full, before * scale / 1e6, after * scale / 1e6, before / max(after, 1)))
PY
}

((poll_seconds > 0)) || exit 0
printf '\n== One open page for an hour: answer bytes (head and body), %s s of polls every 5 s scaled to 720\n' \
  "$poll_seconds"
[[ -n "$before" ]] && echo "(before: $before)"
use "$sandbox/one"
hour "1 node, a day of history" steady
use "$sandbox/many"
hour "64 nodes flapping" flap
