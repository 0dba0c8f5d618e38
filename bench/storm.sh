#!/usr/bin/env bash
# A storm of page actions against one install, some of them killed at random
# moments, then the checks that must hold whatever happened:
#   - config.json is missing or one valid JSON object;
#   - a stored record with remember_password false holds no password once a
#     plain page view has run;
#   - after one stop, no process of the install's bin/npc is left.
# The program runs as CGI processes (no web server) against the stand-in
# service on 127.0.0.1, with a copy of the fake tunnel client and no service
# script, so every start and stop is the program's own.
#   bench/storm.sh [build-dir]
# Settings: STORM_REQUESTS (default 200), STORM_PARALLEL (default 8),
# STORM_KILL_PERCENT (default 10). Bounded: every request is killed after
# 30 s at the latest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
requests=${STORM_REQUESTS:-200}
parallel=${STORM_PARALLEL:-8}
kill_percent=${STORM_KILL_PERCENT:-10}
for f in quorvelan tools/fake_npc tools/standin_service; do
  [ -x "$build/$f" ] || { echo "missing $build/$f: build first" >&2; exit 1; }
done

dir=$(mktemp -d /tmp/quorvelan-storm.XXXXXX)
install=$dir/install
mkdir -p "$install/bin"
cp "$build/tools/fake_npc" "$install/bin/npc"
npc=$(readlink -f "$install/bin/npc")

clients() {  # live processes of this install's bin/npc
  local p
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/exe" 2>/dev/null)" = "$npc" ] && echo "${p#/proc/}"
  done
  return 0
}

standin=
cleanup() {
  local pid
  for pid in $(clients); do kill -9 "$pid" 2>/dev/null || true; done
  [ -n "$standin" ] && kill "$standin" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT INT TERM

coproc STANDIN { exec "$build/tools/standin_service" --port 0; }
standin=$STANDIN_PID
read -r api_port <&"${STANDIN[0]}"

request() {  # form body -> one CGI POST, output discarded
  printf '%s' "$1" | exec env -i PATH=/usr/bin:/bin NO_PROXY='*' \
    QUORVELAN_INSTALL_DIR="$install" QUORVELAN_SKIP_PUBLIC_IP=1 \
    QUORVELAN_SERVICE_SCRIPT="$dir/no-service-script" \
    QUORVELAN_API_BASES="http://127.0.0.1:$api_port" \
    GATEWAY_INTERFACE=CGI/1.1 REQUEST_METHOD=POST SERVER_PROTOCOL=HTTP/1.1 \
    SERVER_NAME=127.0.0.1 SERVER_PORT=8080 REMOTE_ADDR=127.0.0.1 \
    SCRIPT_NAME=/index.cgi REQUEST_URI=/index.cgi HTTP_COOKIE=desktop-session \
    CONTENT_TYPE=application/x-www-form-urlencoded CONTENT_LENGTH=${#1} \
    timeout -s KILL 30 "$build/quorvelan" >/dev/null 2>&1
}

actions=(
  "action=login&username=demo&password=demo123&remember_password=on"
  "action=login&username=demo&password=demo123"
  "action=start"
  "action=start"
  "action=select_client&client_id=15"
  "action=stop"
  "action=switch_account"
  "action="
)

killed=0
started_at=$(date +%s)
for ((i = 0; i < requests; i++)); do
  body=${actions[RANDOM % ${#actions[@]}]}
  request "$body" &
  pid=$!
  if ((RANDOM % 100 < kill_percent)); then
    # Somewhere in the request: before, during or after the API call, the
    # launch or the settle wait.
    (sleep "0.$((RANDOM % 10))$((RANDOM % 10))"; kill -9 "$pid" 2>/dev/null) &
    killed=$((killed + 1))
  fi
  while (($(jobs -rp | wc -l) >= parallel)); do wait -n 2>/dev/null || true; done
done
wait_storm() { local j; for j in $(jobs -rp); do [ "$j" = "$standin" ] || wait "$j" 2>/dev/null || true; done; }
wait_storm 2>/dev/null
elapsed=$(($(date +%s) - started_at))

failures=0
before_stop=$(clients | wc -l)
request "action=" || true  # a plain page view
config=$install/conf/config.json
config_state=missing
if [ -e "$config" ]; then
  if python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); assert isinstance(d, dict)' "$config" 2>/dev/null; then
    config_state=valid
    if python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); sys.exit(0 if d.get("remember_password") is False and d.get("password") else 1)' "$config"; then
      echo "FAIL: the password is stored although remember_password is false"
      failures=$((failures + 1))
    fi
  else
    config_state=broken
    echo "FAIL: config.json is not one valid JSON object"
    failures=$((failures + 1))
  fi
fi
request "action=stop" || true
left=$(clients)
for ((i = 0; i < 200 && ${#left} > 0; i++)); do sleep 0.01; left=$(clients); done
if [ -n "$left" ]; then
  echo "FAIL: $(echo "$left" | wc -l) client(s) outlived the stop"
  failures=$((failures + 1))
fi

echo "storm: $requests requests ($parallel at once, $killed killed) in ${elapsed}s;" \
  "clients before the final stop: $before_stop; config.json: $config_state;" \
  "clients after the stop: $(echo -n "$left" | grep -c . || true)"
[ "$failures" = 0 ]
