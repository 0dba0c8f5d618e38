#!/usr/bin/env bash
# The service script with the real program: the page's login and stop as CGI
# requests, the stand-in tunnel service on loopback and the fake tunnel
# client, in a temporary install directory with intervals of one second.
source "$(dirname "$0")/lib.sh"

export QUORVELAN_SUPERVISE_INTERVAL=1 QUORVELAN_SKIP_PUBLIC_IP=1

setup() {
  I=$case_dir/install
  V=$I/var
  mkdir -p "$I/bin" "$I/scripts" "$I/ui" "$V"
  cp "$build/tools/fake_npc" "$I/bin/npc"
  cp "$build/quorvelan-supervisor" "$I/bin/quorvelan-supervisor"
  cp "$root/scripts/service" "$I/scripts/service"
  cp "$build/quorvelan" "$I/ui/index.cgi"
  cp "$build/quorvelan-net.so" "$I/ui/quorvelan-net.so"
  coproc STANDIN { exec "$build/tools/standin_service" --port 0 --log "$case_dir/standin.log"; }
  local port
  read -r port <&"${STANDIN[0]}"
  export QUORVELAN_INSTALL_DIR=$I QUORVELAN_API_BASES=http://127.0.0.1:$port
}

teardown() {
  [ -n "${STANDIN_PID:-}" ] && kill "$STANDIN_PID" 2>/dev/null && wait "$STANDIN_PID" 2>/dev/null
  return 0
}

# A page request as the web server sends it.
page() {
  local body=$1
  hand_to_app_user "$case_dir"
  printf '%s' "$body" | timeout 60 env REQUEST_METHOD=POST CONTENT_LENGTH=${#body} \
    CONTENT_TYPE=application/x-www-form-urlencoded QUERY_STRING= SERVER_PROTOCOL=HTTP/1.1 \
    SERVER_NAME=127.0.0.1 SERVER_PORT=8080 SCRIPT_NAME=/cgi/ThirdParty/quorvelan/index.cgi \
    REQUEST_URI=/cgi/ThirdParty/quorvelan/index.cgi/ REMOTE_ADDR=127.0.0.1 \
    "$I/ui/index.cgi" >"$case_dir/page.html"
}

clients() {  # pids of the live tunnel clients
  local f pid
  for f in "$V"/npc_pids/npc_*.pid; do
    pid=$(cat "$f" 2>/dev/null) || continue
    [ "$(readlink -f "/proc/$pid/exe" 2>/dev/null)" = "$I/bin/npc" ] && echo "$pid"
  done
}
client_count() { clients | wc -l; }
two_clients() { [ "$(client_count)" = 2 ]; }
no_client() { [ "$(client_count)" = 0 ]; }
supervisor_up() { [ -n "$(supervisor_pids "$I/bin/quorvelan-supervisor")" ]; }
supervisor_down() { ! supervisor_up; }
fetches() { local n; n=$(grep -c $'^GET\t/api/smartdnsclientservers' "$case_dir/standin.log" 2>/dev/null); echo "${n:-0}"; }
fetched_more_than() { [ "$(fetches)" -gt "$1" ]; }
gone() { ! kill -0 "$1" 2>/dev/null; }

test_remembered_password() {
  case_begin "login, a killed client restarted by the program's start action, stop keeps it down"
  setup
  page 'action=login&username=demo&password=demo123&remember_password=1&auto_start=1'
  expect_true "two clients after the login" wait_until 60 two_clients
  expect_true "a supervisor" wait_until 60 supervisor_up
  local before victim
  before=$(fetches)
  victim=$(clients | head -n 1)
  kill "$victim"
  expect_true "the client is gone" wait_until 60 gone "$victim"
  expect_true "the nodes are fetched again" wait_until 60 fetched_more_than "$before"
  expect_true "two clients again" wait_until 60 two_clients
  page 'action=stop'
  expect_true "the page says stopped" grep -q '客户端已停止' "$case_dir/page.html"
  expect_true "supervisor ended" wait_until 60 supervisor_down
  expect_true "clients stopped" wait_until 60 no_client
  before=$(fetches)
  sleep 4
  expect_true "still down" no_client
  expect_eq "no fetch after the stop" "$(fetches)" "$before"
  teardown
}

test_password_not_remembered() {
  case_begin "login without remembering the password: the recorded nodes are restarted"
  setup
  page 'action=login&username=demo&password=demo123&auto_start=1'
  expect_true "two clients after the login" wait_until 60 two_clients
  expect_true "nodes recorded" wait_until 60 test -s "$V/npc_nodes"
  local before victim
  before=$(fetches)
  victim=$(clients | head -n 1)
  kill "$victim"
  expect_true "the client is gone" wait_until 60 gone "$victim"
  expect_true "two clients again" wait_until 60 two_clients
  expect_eq "no fetch: there is no password to fetch with" "$(fetches)" "$before"
  page 'action=stop'
  expect_true "clients stopped" wait_until 60 no_client
  teardown
}

run_tests
