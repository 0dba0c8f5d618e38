#!/usr/bin/env bash
# Writes to the data directory while nothing happens: a supervisor with two
# connected clients of the stand-in's nodes, left alone for a while, watched
# with inotify (see bench/README.md, "Idle writes"). Prints every event and
# their count; an idle NAS whose disks may sleep needs 0.
#
# Usage: bench/idle_writes.sh [build-dir]   (default: build)
# Environment: IDLE_SECONDS (default 1800, the watched span), IDLE_SETTLE
# (default 20: seconds given to the start before watching). Needs
# inotifywait (Debian's inotify-tools). Everything stays on 127.0.0.1.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
seconds="${IDLE_SECONDS:-1800}"
settle="${IDLE_SETTLE:-20}"
command -v inotifywait >/dev/null || { echo "inotifywait is missing (apt-get install inotify-tools)" >&2; exit 1; }

sandbox="$(mktemp -d /tmp/quorvelan-idle.XXXXXX)"
groups=()
cleanup() {
  for g in "${groups[@]}"; do kill -- "-$g" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$sandbox"
}
trap cleanup EXIT

setsid "$build/tools/standin_service" --port 0 --node-ports 0,0 >"$sandbox/standin.out" 2>/dev/null &
groups+=("$!")
for _ in $(seq 100); do
  [[ $(wc -l <"$sandbox/standin.out") -ge 2 ]] && break
  sleep 0.05
done
nodes="$(sed -n 's/^nodes //p' "$sandbox/standin.out")"
[[ -n "$nodes" ]] || { echo "stand-in service did not start" >&2; exit 1; }

install="$sandbox/install"
var="$sandbox/var"
run="$sandbox/run"
mkdir -p "$install/bin" "$var/npc_pids" "$var/npc_logs" "$run"
cp "$build/tools/fake_npc" "$install/bin/npc"
cp "$build/quorvelan-supervisor" "$install/bin/quorvelan-supervisor"
first="${nodes%%,*}"
printf '{"username":"demo","password":"","client_id":"101","server":"%s","verify_key":"demo-vkey-0001","remember_password":false,"auto_start":false,"auto_daemon":true}' \
  "$first" >"$var/config.json"
chmod 600 "$var/config.json"
# An alert channel, so that the alerts' thread looks at every sample too; a
# loopback port where nothing listens: an idle tunnel sends nothing anyway.
printf '{"format":1,"channels":[{"id":"c1","kind":"webhook","url":"http://127.0.0.1:9/hook","device_key":"","secret":""}],"events":{},"down_minutes":5}' \
  >"$var/alerts.json"
chmod 600 "$var/alerts.json"
if [[ $(id -u) -eq 0 ]]; then chown -R nobody: "$sandbox"; fi
# The clients run as the application user, each the leader of its own group.
as_app=()
if [[ $(id -u) -eq 0 ]]; then as_app=(setpriv --reuid=nobody --regid=nogroup --clear-groups); fi

export QUORVELAN_INSTALL_DIR="$install" QUORVELAN_VAR_DIR="$var" QUORVELAN_CONFIG_FILE="$var/config.json"
export QUORVELAN_RUN_DIR="$run"
# The clients as a connect leaves them: their output in the data directory.
for node in ${nodes//,/ }; do
  token="${node//[^A-Za-z0-9]/_}"
  setsid "${as_app[@]}" "$install/bin/npc" "-server=$node" -vkey=demo-vkey-0001 -type=tcp </dev/null \
    >>"$var/npc_logs/npc_$token.log" 2>&1 &
  groups+=("$!")
  echo "$!" >"$var/npc_pids/npc_$token.pid"
done
setsid "$install/bin/quorvelan-supervisor" supervise watch </dev/null >/dev/null 2>&1 &
groups+=("$!")
sleep "$settle"
grep -c . "$var/link_history" >/dev/null || { echo "the supervisor wrote no history" >&2; exit 1; }

events="$sandbox/events"
timeout "$seconds" inotifywait -m -r -q -e modify,attrib,close_write,moved_to,moved_from,create,delete \
  --format '%T %e %w%f' --timefmt '%H:%M:%S' "$var" >"$events" 2>/dev/null || true
echo "watched $var for $seconds s after a $settle s start ($(wc -l <"$var/link_history") history lines by then)"
cat "$events"
echo "writes: $(wc -l <"$events")"
# The five-minute round trips wait in the run directory meanwhile.
echo "round trips waiting in the run directory: $(grep -c $'\trtt\t' "$run/link_rtt.pending" 2>/dev/null || echo 0)"
