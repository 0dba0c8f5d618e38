#!/usr/bin/env bash
# A storm of page actions against one install, some of them killed at random
# moments, then the checks that must hold whatever happened:
#   - config.json is missing or one valid JSON object;
#   - a stored record with remember_password false holds no password once a
#     plain page view has run;
#   - after one stop, no process of the install's bin/npc is left, nor a
#     supervisor, and none comes back within a few supervision intervals;
#   - the settings of a last login survive (account, password kept as asked,
#     sub-client).
# It also counts, while the storm runs, every time two clients of one node
# were seen in two samples 0.1 s apart (duplicates), and after it the clients
# that no pid file names (orphans, which the next start or stop must end).
# The program runs as CGI processes (no web server) against the stand-in
# service on 127.0.0.1, with a copy of the fake tunnel client. With
# STORM_SUPERVISOR=1 the install has the service script and the supervisor
# (interval 0.3 s), which is killed every 3 s; otherwise there is no service
# script, and every start and stop is the program's own.
#   bench/storm.sh [build-dir]
# Settings: STORM_REQUESTS (default 200), STORM_PARALLEL (default 8),
# STORM_KILL_PERCENT (default 10), STORM_SUPERVISOR (default 0). Bounded:
# every request is killed after 60 s at the latest. Run as root, the program
# becomes the application user it was built for (bench/app_user.sh), to whom
# the install is handed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/app_user.sh
source "$root/bench/app_user.sh"
build=$(cd "${1:-$root/build}" && pwd)
requests=${STORM_REQUESTS:-200}
parallel=${STORM_PARALLEL:-8}
kill_percent=${STORM_KILL_PERCENT:-10}
with_supervisor=${STORM_SUPERVISOR:-0}
for f in quorvelan quorvelan-supervisor tools/fake_npc tools/standin_service; do
  [ -x "$build/$f" ] || { echo "missing $build/$f: build first" >&2; exit 1; }
done

dir=$(mktemp -d /tmp/quorvelan-storm.XXXXXX)
install=$dir/install
mkdir -p "$install/bin" "$install/scripts" "$install/var"
cp "$build/tools/fake_npc" "$install/bin/npc"
npc=$(readlink -f "$install/bin/npc")
service_script=$dir/no-service-script
if [ "$with_supervisor" = 1 ]; then
  cp "$build/quorvelan-supervisor" "$install/bin/quorvelan-supervisor"
  cp "$root/scripts/service" "$install/scripts/service"
  service_script=$install/scripts/service
  cat /proc/sys/kernel/random/boot_id >"$dir/boot_id"
  cp "$dir/boot_id" "$install/var/app_enabled"
fi
supervisor_exe=$install/bin/quorvelan-supervisor
bench_hand_over "$(bench_app_user "$build/quorvelan")" "$dir"

of_exe() {  # live, non-zombie processes whose executable is $1
  local p
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/exe" 2>/dev/null)" = "$1" ] && echo "${p#/proc/}"
  done
  return 0
}
clients() { of_exe "$npc"; }
supervisors() { of_exe "$supervisor_exe"; }

standin=
sampler=
supervisor_killer=
cleanup() {
  local pid
  for pid in $sampler $supervisor_killer; do kill "$pid" 2>/dev/null || true; done
  for pid in $(supervisors); do kill -9 -- "-$pid" 2>/dev/null || kill -9 "$pid" 2>/dev/null || true; done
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
    QUORVELAN_SERVICE_SCRIPT="$service_script" \
    QUORVELAN_API_BASES="http://127.0.0.1:$api_port" \
    QUORVELAN_BOOT_ID_FILE="$dir/boot_id" QUORVELAN_SUPERVISE_INTERVAL=0.3 \
    QUORVELAN_SUPERVISE_BACKOFF_MAX=2 QUORVELAN_SUPERVISE_STABLE=1 \
    GATEWAY_INTERFACE=CGI/1.1 REQUEST_METHOD=POST SERVER_PROTOCOL=HTTP/1.1 \
    SERVER_NAME=127.0.0.1 SERVER_PORT=8080 REMOTE_ADDR=127.0.0.1 \
    SCRIPT_NAME=/index.cgi REQUEST_URI=/index.cgi HTTP_COOKIE=desktop-session \
    CONTENT_TYPE=application/x-www-form-urlencoded CONTENT_LENGTH=${#1} \
    timeout -s KILL 60 "$build/quorvelan" >"$dir/last.html" 2>&1
}

request "action=" || true
if grep -q '^Status: 503' "$dir/last.html"; then
  echo "the program answers 503, not the pages to storm: $(sed -n '/^\r\{0,1\}$/,$p' "$dir/last.html" | sed -n 2p)" >&2
  exit 1
fi

# Every 0.1 s: the nodes that have two or more clients; a node seen so in
# two samples in a row counts once as a duplicate.
sample_duplicates() {
  local prev="" now p node
  while :; do
    now=$(for p in $(clients); do
      tr '\0' '\n' <"/proc/$p/cmdline" 2>/dev/null | grep -m1 '^-server=' || true
    done | sort | uniq -d)
    for node in $now; do
      grep -qxF -- "$node" <<<"$prev" && echo "$node" >>"$dir/duplicates"
    done
    prev=$now
    sleep 0.1
  done
}
: >"$dir/duplicates"
sample_duplicates &
sampler=$!
if [ "$with_supervisor" = 1 ]; then
  (while :; do sleep 3; for p in $(supervisors); do kill -9 "$p" 2>/dev/null || true; done; done) &
  supervisor_killer=$!
fi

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
helpers=$((1 + (with_supervisor == 1 ? 1 : 0)))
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
  # The sampler and the supervisor killer run as jobs too and never end, so
  # this polls rather than waits for "the next" job, which might be one of them.
  while (($(jobs -rp | wc -l) >= parallel + helpers)); do sleep 0.02; done
done
wait_storm() {
  local j
  for j in $(jobs -rp); do
    case " $standin $sampler $supervisor_killer " in *" $j "*) continue ;; esac
    wait "$j" 2>/dev/null || true
  done
}
wait_storm 2>/dev/null
elapsed=$(($(date +%s) - started_at))
kill "$sampler" 2>/dev/null || true
[ -n "$supervisor_killer" ] && kill "$supervisor_killer" 2>/dev/null
wait "$sampler" $supervisor_killer 2>/dev/null || true
sampler= supervisor_killer=
duplicates=$(sort -u "$dir/duplicates" | wc -l)

failures=0
before_stop=$(clients | wc -l)
recorded=$(cat "$install"/var/npc_pids/npc_*.pid 2>/dev/null | sort -u || true)
orphans=0
for p in $(clients); do grep -qx "$p" <<<"$recorded" || orphans=$((orphans + 1)); done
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
request "action=" || true  # a page view's watchdog must not undo the stop
sleep 2
came_back=$(( $(clients | wc -l) + $(supervisors | wc -l) ))
if [ "$came_back" != 0 ]; then
  echo "FAIL: $came_back process(es) came back after the stop"
  failures=$((failures + 1))
fi

# The settings of a last, undisturbed login stay as they were given.
request "action=login&username=demo&password=demo123&remember_password=on&auto_start=on" || true
lost_settings=0
python3 - "$config" <<'PY' || lost_settings=1
import json, sys
d = json.load(open(sys.argv[1]))
assert d.get("username") == "demo" and d.get("password") == "demo123", d.get("username")
assert d.get("remember_password") is True and d.get("auto_start") is True and d.get("client_id")
PY
request "action=login&username=demo&password=demo123" || true
python3 - "$config" <<'PY' || lost_settings=$((lost_settings + 1))
import json, sys
d = json.load(open(sys.argv[1]))
assert d.get("username") == "demo" and d.get("password") == "" and d.get("remember_password") is False
PY
if [ "$lost_settings" != 0 ]; then
  echo "FAIL: a last login's settings were not kept as given ($lost_settings)"
  failures=$((failures + 1))
fi
request "action=stop" || true

echo "storm: $requests requests ($parallel at once, $killed killed, supervisor: $with_supervisor) in ${elapsed}s;" \
  "clients before the final stop: $before_stop, orphans among them: $orphans;" \
  "duplicates seen: $duplicates; config.json: $config_state;" \
  "clients after the stop: $(echo -n "$left" | grep -c . || true); back after it: $came_back;" \
  "lost settings: $lost_settings"
[ "$failures" = 0 ]
