#!/usr/bin/env bash
# The service script (scripts/service) with the fake tunnel client, a fake
# program (fake_program.sh) in the program's place and intervals of one
# second, in a temporary install directory per case.
source "$(dirname "$0")/lib.sh"

fake_npc=$build/tools/fake_npc
[ -x "$fake_npc" ] || { echo "missing $fake_npc: build first" >&2; exit 1; }

export QUORVELAN_SUPERVISE_INTERVAL=1 QUORVELAN_SUPERVISE_BACKOFF_MAX=4
export FAKE_NODES="10.0.0.5:8024 relay.example:8025"

# install dir as the program sees it with QUORVELAN_INSTALL_DIR set:
# var/ for state, conf/config.json for the account.
setup() {
  I=$case_dir/install
  mkdir -p "$I/bin" "$I/scripts" "$I/ui" "$I/conf" "$I/var"
  cp "$fake_npc" "$I/bin/npc"
  cp "$root/scripts/service" "$I/scripts/service"
  cp "$root/packaging/tests/fake_program.sh" "$I/ui/index.cgi"
  export QUORVELAN_INSTALL_DIR=$I FAKE_DIR=$case_dir
  V=$I/var
}

# user, password, client_id, auto_start, auto_daemon: the program's format.
write_config() {
  printf '{\n  "username": "%s",\n  "password": "%s",\n  "client_id": "%s",\n  "server": "10.0.0.5:8024",\n  "verify_key": "fetched-key",\n  "remember_password": true,\n  "auto_start": %s,\n  "auto_daemon": %s\n}' \
    "$1" "$2" "$3" "$4" "$5" >"$I/conf/config.json"
}

# A page request as the web server runs it; its output is captured, so a
# script that left the pipe open would hang it (bounded by timeout).
page() {
  local body="action=$1"
  printf '%s' "$body" | timeout 30 env REQUEST_METHOD=POST CONTENT_LENGTH=${#body} \
    CONTENT_TYPE=application/x-www-form-urlencoded "$I/ui/index.cgi" | cat >/dev/null
}

service() { timeout 30 /bin/sh "$I/scripts/service" "$@"; }

npc_pid() {  # node -> pid of its live client, from its pid file
  local f=$V/npc_pids/npc_$(printf '%s' "$1" | tr -c 'A-Za-z0-9' '_').pid pid
  pid=$(cat "$f" 2>/dev/null) || return 1
  [ "$(readlink -f "/proc/$pid/exe" 2>/dev/null)" = "$(readlink -f "$I/bin/npc")" ] || return 1
  echo "$pid"
}
clients_running() { npc_pid 10.0.0.5:8024 >/dev/null && npc_pid relay.example:8025 >/dev/null; }
no_client_running() { ! npc_pid 10.0.0.5:8024 >/dev/null && ! npc_pid relay.example:8025 >/dev/null; }
supervisors() { supervisor_pids "$I/scripts/service"; }
supervisor_count() { supervisors | wc -l; }
one_supervisor() { [ "$(supervisor_count)" = 1 ]; }
no_supervisor() { [ "$(supervisor_count)" = 0 ]; }
supervised_requests() { grep -c '^supervised=1 ' "$case_dir/requests" 2>/dev/null; }
failed_at_least() { [ "$(grep -c 'reconnect failed' "$V/npc.log" 2>/dev/null)" -ge "$1" ] 2>/dev/null; }
pid_changed() { local now; now=$(npc_pid "$1") && [ "$now" != "$2" ]; }

test_connect_supervises_and_restarts() {
  case_begin "connect starts one supervisor; a killed client comes back through the start action"
  setup
  write_config alice secret 42 true true
  page start
  expect_true "clients run after the page connect" clients_running
  expect_true "one supervisor runs" wait_until 10 one_supervisor
  old=$(npc_pid 10.0.0.5:8024)
  kill "$old"
  expect_true "the killed client is started again" wait_until 20 pid_changed 10.0.0.5:8024 "$old"
  expect_true "the other client was left alone" npc_pid relay.example:8025
  expect_eq "the page's request" "$(sed -n 1p "$case_dir/requests")" "supervised= method=POST body=action=start"
  expect_eq "the supervisor's request" "$(grep -m1 '^supervised=1' "$case_dir/requests")" \
    "supervised=1 method=POST body=action=start&auto_start=1&auto_daemon=1"
  expect_eq "supervisors" "$(supervisor_count)" 1
  expect_true "running nodes recorded" wait_until 5 test -s "$V/last_vkey"
  expect_eq "last_servers" "$(cat "$V/last_servers")" $'10.0.0.5:8024\nrelay.example:8025'
  expect_eq "last_vkey" "$(cat "$V/last_vkey")" fetched-key
  expect_eq "last_vkey mode" "$(mode_of "$V/last_vkey")" 600
}

test_request_carries_stored_flags() {
  case_begin "the supervisor's request carries the stored flags, auto_start off included"
  setup
  write_config alice secret 42 false true
  page start
  expect_true "one supervisor runs" wait_until 10 one_supervisor
  old=$(npc_pid relay.example:8025)
  kill "$old"
  expect_true "the killed client is started again" wait_until 20 pid_changed relay.example:8025 "$old"
  expect_eq "the supervisor's request" "$(grep -m1 '^supervised=1' "$case_dir/requests")" \
    "supervised=1 method=POST body=action=start&auto_daemon=1"
}

test_stop_keeps_tunnel_down() {
  case_begin "stop from the page keeps the tunnel down until the next connect"
  setup
  write_config alice secret 42 true true
  page start
  expect_true "one supervisor runs" wait_until 10 one_supervisor
  page stop
  expect_true "stop mark written" test -f "$V/auto_start_disabled"
  expect_true "supervisor ended" wait_until 10 no_supervisor
  expect_true "clients stopped" no_client_running
  before=$(wc -l <"$case_dir/requests")
  sleep 4
  expect_true "still down after several intervals" no_client_running
  expect_eq "requests after the stop" "$(wc -l <"$case_dir/requests")" "$before"
  expect_eq "boot after a stop" "$(service boot; echo $?)" 0
  sleep 3
  expect_true "boot does not override the owner's stop" no_client_running
  expect_true "no supervisor after boot" no_supervisor
  page start
  expect_false "connect clears the stop mark" test -e "$V/auto_start_disabled"
  expect_true "clients run again" clients_running
  expect_true "supervision resumes" wait_until 10 one_supervisor
}

test_auto_daemon_off_never_restarts() {
  case_begin "auto_daemon off: no supervisor, a killed client stays down"
  setup
  write_config alice secret 42 true false
  page start
  expect_true "clients run" clients_running
  kill "$(npc_pid 10.0.0.5:8024)"
  sleep 4
  expect_false "the killed client was not restarted" npc_pid 10.0.0.5:8024
  expect_true "no supervisor" no_supervisor
  expect_eq "supervised requests" "$(supervised_requests)" 0
}

test_auto_daemon_turned_off_ends_supervisor() {
  case_begin "turning auto_daemon off at a connect ends the running supervisor"
  setup
  write_config alice secret 42 true true
  page start
  expect_true "one supervisor runs" wait_until 10 one_supervisor
  write_config alice secret 42 true false
  page start
  expect_true "supervisor ended" wait_until 10 no_supervisor
}

test_never_two_supervisors() {
  case_begin "never two supervisors, however many connects and boots arrive together"
  setup
  write_config alice secret 42 true true
  for i in 1 2 3 4 5 6; do service connect & service boot & done
  wait
  expect_true "a supervisor runs" wait_until 10 one_supervisor
  for i in 1 2 3 4 5; do
    sleep 0.5
    [ "$(supervisor_count)" -le 1 ] || fail "$(supervisor_count) supervisors at once"
  done
  expect_eq "supervisors" "$(supervisor_count)" 1
}

test_supervised_connect_starts_no_supervisor() {
  case_begin "a connect inside the supervisor's own request starts no supervisor"
  setup
  write_config alice secret 42 true true
  expect_eq "status" "$(QUORVELAN_SUPERVISED=1 service connect; echo $?)" 3
  sleep 2
  expect_true "no supervisor" no_supervisor
  touch "$V/auto_start_disabled"
  expect_eq "status once the owner stopped the tunnel (handled: start nothing)" \
    "$(QUORVELAN_SUPERVISED=1 service connect; echo $?)" 0
}

test_script_ends_and_closes_output() {
  case_begin "the script ends at once and does not hold the caller's output open"
  setup
  write_config alice secret 42 true true
  expect_eq "connect's status under captured output" "$(timeout 20 bash -c "out=\$(/bin/sh '$I/scripts/service' connect 2>&1); echo \$?")" 3
  expect_true "the supervisor outlived the script" wait_until 10 one_supervisor
  expect_eq "stop's status under captured output" "$(timeout 20 bash -c "out=\$(/bin/sh '$I/scripts/service' stop 2>&1); echo \$?")" 3
  expect_eq "an unknown command" "$(service restart 2>/dev/null; echo $?)" 2
}

test_recorded_nodes_without_password() {
  case_begin "without a stored password the recorded nodes are restarted directly"
  setup
  write_config alice secret 42 true true
  page start
  expect_true "running nodes recorded" wait_until 10 test -s "$V/last_vkey"
  # What a login without "remember password" leaves behind.
  write_config alice "" 42 true true
  old=$(npc_pid relay.example:8025)
  # A node that no longer exists, whose client died long ago.
  sh -c 'echo $$ >"$1"' sh "$V/npc_pids/npc_retired_node_9000.pid"
  kill "$old"
  expect_true "the killed client is started again" wait_until 20 pid_changed relay.example:8025 "$old"
  expect_true "the dead client's pid file is dropped" wait_until 5 test ! -e "$V/npc_pids/npc_retired_node_9000.pid"
  new=$(npc_pid relay.example:8025)
  expect_eq "its arguments" "$(tr '\0' ' ' </proc/$new/cmdline)" "$I/bin/npc -server=relay.example:8025 -vkey=fetched-key -type=tcp "
  expect_eq "its pid file" "$(cat "$V/npc_pids/npc_relay_example_8025.pid")" "$new"
  expect_eq "supervised requests (they would fail without a password)" "$(supervised_requests)" 0
  expect_true "connect time recorded" wait_until 5 test -s "$V/connect_time"
}

test_backoff_on_failures() {
  case_begin "repeated failures back off, and a later success resets"
  setup
  write_config alice secret 42 true true
  touch "$case_dir/fail"
  page start
  expect_true "four failures" wait_until 30 failed_at_least 4
  expect_eq "announced waits" "$(grep -o 'next attempt in [0-9]* s' "$V/npc.log" | head -n 4 | tr '\n' ';')" \
    "next attempt in 1 s;next attempt in 2 s;next attempt in 4 s;next attempt in 4 s;"
  rm "$case_dir/fail"
  expect_true "reconnected once the service answers" wait_until 20 clients_running
  expect_true "logged" wait_until 5 grep -q 'service: tunnel reconnected' "$V/npc.log"
}

test_boot_follows_settings() {
  case_begin "application start connects only as the stored settings say"
  # auto_start auto_daemon stop-mark -> tunnel up after boot, supervisor stays
  while read -r as ad marked want_up want_sup; do
    setup
    write_config alice secret 42 "$as" "$ad"
    [ "$marked" = yes ] && touch "$V/auto_start_disabled"
    expect_eq "boot status [$as $ad $marked]" "$(service boot; echo $?)" 0
    if [ "$want_up" = yes ]; then
      expect_true "tunnel up [$as $ad $marked]" wait_until 20 clients_running
    else
      sleep 3
      expect_true "tunnel down [$as $ad $marked]" no_client_running
    fi
    if [ "$want_sup" = 1 ]; then
      sleep 2
      expect_eq "supervisors [$as $ad $marked]" "$(supervisor_count)" 1
    else
      expect_true "no supervisor remains [$as $ad $marked]" wait_until 10 no_supervisor
    fi
    reap_case_processes
    rm -rf "$I" "$case_dir/requests"
  done <<'TABLE'
  true true no yes 1
  true false no yes 0
  false true no no 0
  true true yes no 0
TABLE
}

test_config_read_like_the_program() {
  case_begin "config.json is read the way the program reads it"
  # file body -> does boot connect?
  while IFS='|' read -r what body want; do
    setup
    printf '%b' "$body" >"$I/conf/config.json"
    service boot
    if [ "$want" = yes ]; then
      expect_true "connects: $what" wait_until 20 clients_running
    else
      sleep 3
      expect_true "stays down: $what" no_client_running
    fi
    reap_case_processes
    rm -rf "$I" "$case_dir/requests"
  done <<'TABLE'
  missing flags default to true|{\n  "username": "alice",\n  "password": "secret",\n  "client_id": "42"\n}|yes
  a quoted flag is the wrong type, so it stays true|{\n  "username": "alice",\n  "password": "secret",\n  "client_id": "42",\n  "auto_start": "false"\n}|yes
  a later duplicate wins|{\n  "username": "alice",\n  "password": "secret",\n  "client_id": "42",\n  "auto_start": true,\n  "auto_start": false\n}|no
  a numeric client_id is no sub-client|{\n  "username": "alice",\n  "password": "secret",\n  "client_id": 42\n}|no
  an empty user name is no account|{\n  "username": "",\n  "password": "secret",\n  "client_id": "42"\n}|no
  no file|{|no
TABLE
}

test_account_switch_ends_supervisor() {
  case_begin "an account switch ends the supervisor"
  setup
  write_config alice secret 42 true true
  page start
  expect_true "one supervisor runs" wait_until 10 one_supervisor
  rm "$I/conf/config.json"
  expect_true "supervisor ended" wait_until 10 no_supervisor
  expect_true "reason logged" grep -q 'supervisor ended: no account with a sub-client is stored' "$V/npc.log"
}

test_halt_without_stop_mark() {
  case_begin "application stop ends clients and supervisor without the owner's stop mark"
  setup
  write_config alice secret 42 true true
  page start
  expect_true "one supervisor runs" wait_until 10 one_supervisor
  expect_eq "halt status" "$(service halt; echo $?)" 0
  expect_true "clients stopped" no_client_running
  expect_true "no supervisor" no_supervisor
  expect_false "no stop mark" test -e "$V/auto_start_disabled"
  expect_false "no pid files" compgen -G "$V/npc_pids/npc_*.pid"
  expect_true "disconnect time recorded" test -s "$V/disconnect_time"
  expect_false "connect time removed" test -e "$V/connect_time"
  service boot
  expect_true "the next application start reconnects" wait_until 20 clients_running
}

run_tests
