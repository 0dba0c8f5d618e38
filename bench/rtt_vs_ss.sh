#!/usr/bin/env bash
# The round trip the status view shows for a node (rttMs) against what
# `ss -ti` reads of the real client's connections to the same node, on
# loopback and through a line with a delay (see bench/README.md, "Round
# trips"). A measurement, not a test: it prints a table and asserts nothing.
#
# Usage: bench/rtt_vs_ss.sh [build-dir]   (default: build)
# Environment: RTT_DELAYS (default "0 40": 0 is loopback, others a wirefilter
# delay in ms each way), RTT_SAMPLES (default 6, one every RTT_EVERY s,
# default 5). Needs root, ip, ss, vde_switch, vde_plug2tap, wirefilter, and
# the real client and server (QUORVELAN_REAL_TUNNEL, default
# ../shared/real-tunnel beside the checkout).
#
# Each run lives in two network namespaces of its own. Loopback: server and
# client in one, on 127.0.0.1. Delayed: the server in one, the client in the
# other, each with a tap device plugged into a VDE switch of its own, the
# two switches joined by wirefilter; the addresses are private ones inside
# those namespaces only (10.251.0.1, .2), so nothing leaves this machine.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
tunnel="${QUORVELAN_REAL_TUNNEL:-$root/../shared/real-tunnel}"
delays="${RTT_DELAYS:-0 40}"
samples="${RTT_SAMPLES:-6}"
every="${RTT_EVERY:-5}"
[[ $(id -u) -eq 0 ]] || { echo "needs root (network namespaces)" >&2; exit 1; }
for tool in ip ss vde_switch vde_plug2tap wirefilter setpriv; do
  command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 1; }
done
[[ -x "$tunnel/bin/npc" && -x "$tunnel/start-nps.sh" ]] || { echo "no real client and server in $tunnel" >&2; exit 1; }
# shellcheck source=bench/app_user.sh
source "$root/bench/app_user.sh"
app_user="$(bench_app_user "$build/quorvelan")"

sandbox="$(mktemp -d /tmp/quorvelan-rtt.XXXXXX)"
srv="qvrtt-srv-$$"
cli="qvrtt-cli-$$"
pidfiles=()
groups=()
cleanup() {
  for g in "${groups[@]}"; do kill -- "-$g" 2>/dev/null || true; done
  for f in "${pidfiles[@]}"; do [[ -s "$f" ]] && kill "$(cat "$f")" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ip netns del "$srv" 2>/dev/null || true
  ip netns del "$cli" 2>/dev/null || true
  rm -rf "$sandbox"
}
trap cleanup EXIT

key="rttbench$$"
port=$((24000 + $$ % 20000))

# The real server in namespace $1, listening on $2 (its start script binds
# 127.0.0.1; for the delayed line it is restarted bound to every address of
# its namespace). Its process group goes to the list of what to end.
start_server() {
  local ns="$1" bind="$2" dir="$sandbox/nps"
  rm -rf "$dir"
  ip netns exec "$ns" "$tunnel/start-nps.sh" "$dir" "$port" "$key" >/dev/null
  groups+=("$(cat "$dir/nps.pid")")
  if [[ "$bind" != 127.0.0.1 ]]; then
    kill -TERM -- "-$(cat "$dir/nps.pid")"
    sleep 0.5
    sed -i "s/^bridge_ip=.*/bridge_ip=$bind/" "$dir/conf/nps.conf"
    (cd "$dir" && exec ip netns exec "$ns" setsid ./nps >>"$dir/nps.out" 2>&1 </dev/null) &
    echo $! >"$dir/nps.pid"
    sleep 1
  fi
  groups+=("$(cat "$dir/nps.pid")")
}

# The program's files for one node, and the client in namespace $1 as a
# connect leaves it: our pid file, its output in the data directory.
start_client() {
  local ns="$1" node="$2" token
  install="$sandbox/install"
  var="$sandbox/var"
  rm -rf "$install" "$var"
  mkdir -p "$install/bin" "$var/npc_pids" "$var/npc_logs" "$sandbox/run"
  cp "$tunnel/bin/npc" "$install/bin/npc"
  printf '{"username":"demo","password":"","client_id":"101","server":"%s","verify_key":"%s"}' \
    "$node" "$key" >"$var/config.json"
  chmod 600 "$var/config.json"
  bench_hand_over "$app_user" "$sandbox"
  token="${node//[^A-Za-z0-9]/_}"
  read -r -a as_user <<<"$(bench_as "$app_user")"
  ip netns exec "$ns" setsid "${as_user[@]}" "$install/bin/npc" "-server=$node" "-vkey=$key" -type=tcp \
    </dev/null >>"$var/npc_logs/npc_$token.log" 2>&1 &
  groups+=("$!")
  echo "$!" >"$var/npc_pids/npc_$token.pid"
  bench_hand_over "$app_user" "$var"
}

# The status view's rttMs for the node, asked inside the client's
# namespace (the kernel's socket diagnostics are per namespace).
shown_ms() {
  ip netns exec "$1" env REQUEST_METHOD=GET SERVER_PROTOCOL=HTTP/1.1 SERVER_NAME=127.0.0.1 SERVER_PORT=8080 \
    SCRIPT_NAME=/cgi/ThirdParty/quorvelan/index.cgi REMOTE_ADDR=127.0.0.1 QUERY_STRING=view=status \
    REQUEST_URI='/cgi/ThirdParty/quorvelan/index.cgi?view=status' QUORVELAN_INSTALL_DIR="$install" \
    QUORVELAN_VAR_DIR="$var" QUORVELAN_CONFIG_FILE="$var/config.json" QUORVELAN_RUN_DIR="$sandbox/run" \
    QUORVELAN_SKIP_PUBLIC_IP=1 QUORVELAN_API_BASES=http://127.0.0.1:9 "$build/quorvelan" </dev/null |
    python3 -c '
import json, re, sys
body = re.split(r"\r?\n\r?\n", sys.stdin.read(), maxsplit=1)[-1]
try:
    nodes = [n for n in json.loads(body).get("nodes", []) if n["node"] == sys.argv[1]]
except ValueError:
    nodes = []
print(nodes[0]["link"] + " " + str(nodes[0].get("rttMs", "-")) if nodes else "none -")' "$2"
}

# ss: each of the client's ESTABLISHED connections to the node, "rtt/rttvar
# lastrcv" (ms), the session's (smallest lastrcv) first.
ss_rows() {
  ip netns exec "$1" ss -tinH state established dst "$2" |
    awk '/^\t/ { r = "-"; l = 0
                 for (i = 1; i <= NF; i++) { if ($i ~ /^rtt:/) r = substr($i, 5); if ($i ~ /^lastrcv:/) l = substr($i, 9) }
                 print l, r }' | sort -n | awk '{ printf "%s%s (lastrcv %s ms)", (NR > 1 ? ", " : ""), $2, $1 }'
}

ip netns add "$srv"
ip netns add "$cli"
ip -n "$srv" link set lo up
ip -n "$cli" link set lo up

for delay in $delays; do
  if [[ "$delay" == 0 ]]; then
    ns_srv="$cli"
    node="127.0.0.1:$port"
    start_server "$cli" 127.0.0.1
    what="loopback"
  else
    for i in 1 2; do
      vde_switch -d -s "$sandbox/sw$i" -p "$sandbox/sw$i.pid" >/dev/null
      pidfiles+=("$sandbox/sw$i.pid")
    done
    wirefilter --daemon --pidfile "$sandbox/wf.pid" -v "$sandbox/sw1:$sandbox/sw2" -d "$delay"
    pidfiles+=("$sandbox/wf.pid")
    i=1
    for ns in "$srv" "$cli"; do
      ip netns exec "$ns" vde_plug2tap -d -P "$sandbox/tap$i.pid" -s "$sandbox/sw$i" qvtap
      pidfiles+=("$sandbox/tap$i.pid")
      sleep 0.3
      ip -n "$ns" addr add "10.251.0.$i/24" dev qvtap
      ip -n "$ns" link set qvtap up
      i=$((i + 1))
    done
    ns_srv="$srv"
    node="10.251.0.1:$port"
    start_server "$srv" 10.251.0.1
    what="wirefilter -d $delay (each way)"
  fi
  start_client "$cli" "$node"
  # Until the node reads up, at most a minute.
  for _ in $(seq 60); do
    [[ "$(shown_ms "$cli" "$node" | cut -d' ' -f1)" == up ]] && break
    sleep 1
  done
  echo "== $what: node $node"
  if [[ "$delay" != 0 ]] && command -v ping >/dev/null; then
    echo "   ping: $(ip netns exec "$cli" ping -c 3 -q 10.251.0.1 | sed -n 's/^rtt //p')"
  fi
  for n in $(seq "$samples"); do
    printf '   %d: shown %s ms | ss rtt/rttvar: %s\n' "$n" "$(shown_ms "$cli" "$node" | cut -d' ' -f2)" \
      "$(ss_rows "$cli" "$node")"
    sleep "$every"
  done
  # This run's processes, before the next.
  for g in "${groups[@]}"; do kill -- "-$g" 2>/dev/null || true; done
  groups=()
  for f in "${pidfiles[@]}"; do [[ -s "$f" ]] && kill "$(cat "$f")" 2>/dev/null || true; done
  pidfiles=()
  ip -n "$srv" link del qvtap 2>/dev/null || true
  ip -n "$cli" link del qvtap 2>/dev/null || true
  sleep 1
done
