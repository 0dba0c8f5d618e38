#!/usr/bin/env bash
# The service script and the supervisor behind it (bin/quorvelan-supervisor)
# with the real program as CGI, the stand-in tunnel service on loopback and
# the fake tunnel client, in a temporary install directory per case, with
# intervals shortened through the environment.
source "$(dirname "$0")/lib.sh"

for f in quorvelan quorvelan-supervisor tools/fake_npc tools/standin_service; do
  [ -x "$build/$f" ] || { echo "missing $build/$f: build first" >&2; exit 1; }
done

export QUORVELAN_SUPERVISE_INTERVAL=0.3 QUORVELAN_SUPERVISE_BACKOFF_MAX=2 QUORVELAN_SUPERVISE_STABLE=1
export QUORVELAN_SKIP_PUBLIC_IP=1

# $1: the data directory's place (default install/var).
setup() {
  I=$case_dir/install
  V=${1:-$I/var}
  mkdir -p "$I/bin" "$I/scripts" "$I/ui" "$I/conf" "$V"
  cp "$build/tools/fake_npc" "$I/bin/npc"
  cp "$build/quorvelan-supervisor" "$I/bin/quorvelan-supervisor"
  cp "$root/scripts/service" "$I/scripts/service"
  cp "$build/quorvelan" "$I/ui/index.cgi"
  cp "$build/quorvelan-net.so" "$I/ui/quorvelan-net.so"
  coproc STANDIN { exec "$build/tools/standin_service" --port 0 --log "$case_dir/standin.log"; }
  read -r STANDIN_PORT <&"${STANDIN[0]}"
  echo "$(cat /proc/sys/kernel/random/boot_id)" >"$case_dir/boot_id"
  export QUORVELAN_INSTALL_DIR=$I QUORVELAN_VAR_DIR=$V QUORVELAN_API_BASES=http://127.0.0.1:$STANDIN_PORT
  export QUORVELAN_BOOT_ID_FILE=$case_dir/boot_id QUORVELAN_RUN_DIR=$case_dir/run
}

teardown() {
  [ -n "${STANDIN_PID:-}" ] && kill "$STANDIN_PID" 2>/dev/null && wait "$STANDIN_PID" 2>/dev/null
  return 0
}

page() {  # a page request as the web server sends it; $1: the form body
  local body=$1
  hand_to_app_user "$case_dir"
  printf '%s' "$body" | timeout 60 env REQUEST_METHOD=POST CONTENT_LENGTH=${#body} \
    CONTENT_TYPE=application/x-www-form-urlencoded QUERY_STRING= SERVER_PROTOCOL=HTTP/1.1 \
    SERVER_NAME=127.0.0.1 SERVER_PORT=8080 SCRIPT_NAME=/cgi/ThirdParty/quorvelan/index.cgi \
    REQUEST_URI=/cgi/ThirdParty/quorvelan/index.cgi/ REMOTE_ADDR=127.0.0.1 HTTP_COOKIE=desktop-session \
    "$I/ui/index.cgi" >"$case_dir/page.html"
}
view() { page ''; }
login() { page 'action=login&username=demo&password=demo123&remember_password=1&auto_start=1&auto_daemon=1'; }
service() { hand_to_app_user "$case_dir"; timeout 30 /bin/sh "$I/scripts/service" "$@"; }

# Every live tunnel client of this install, recorded or not.
all_clients() {
  local p
  for p in $(pids_with_arg -x "$I/bin/npc"); do
    [ "$(readlink -f "/proc/$p/exe" 2>/dev/null)" = "$I/bin/npc" ] && echo "$p"
  done
}
recorded_clients() {
  local f pid
  for f in "$V"/npc_pids/npc_*.pid; do
    pid=$(cat "$f" 2>/dev/null) || continue
    [ "$(readlink -f "/proc/$pid/exe" 2>/dev/null)" = "$I/bin/npc" ] && echo "$pid"
  done
}
client_count() { all_clients | wc -l; }
two_clients() { [ "$(recorded_clients | wc -l)" = 2 ] && [ "$(client_count)" = 2 ]; }
no_client() { [ "$(client_count)" = 0 ]; }
supervisors() { supervisor_pids "$I/bin/quorvelan-supervisor"; }
one_supervisor() { [ "$(supervisors | wc -l)" = 1 ]; }
no_supervisor() { [ -z "$(supervisors)" ]; }
fetches() { local n; n=$(grep -c $'^GET\t/api/smartdnsclientservers' "$case_dir/standin.log" 2>/dev/null); echo "${n:-0}"; }
gone() { ! kill -0 "$1" 2>/dev/null || [ "$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)" = Z ]; }
logged() { grep -c -- "$1" "$V/npc.log" 2>/dev/null || true; }
sets_password() {  # the stored password, as a login without the page would
  sed -i "s/\"password\": \"[^\"]*\"/\"password\": \"$1\"/" "$I/conf/config.json"
}

test_page_connect_supervises_and_restarts() {
  case_begin "a login starts one supervisor; a killed client comes back with a fresh node list"
  setup
  login
  expect_true "two clients after the login" wait_until 60 two_clients
  expect_true "one supervisor" wait_until 60 one_supervisor
  local before victim
  before=$(fetches)
  victim=$(recorded_clients | head -n 1)
  kill "$victim"
  expect_true "two clients again" wait_until 60 two_clients
  expect_true "through the service's node list" test "$(fetches)" -gt "$before"
  expect_true "recorded for a restart without the service" test -s "$V/npc_nodes"
  expect_eq "supervisors" "$(supervisors | wc -l)" 1
  teardown
}

test_watchdog_restarts_a_killed_supervisor() {
  case_begin "supervisor and clients killed with -9: a page view or the watchdog command brings them back"
  local how
  for how in view watchdog; do
    setup
    login
    expect_true "supervised [$how]" wait_until 60 one_supervisor
    kill -KILL $(supervisors) $(all_clients)
    expect_true "all gone [$how]" wait_until 60 no_supervisor
    sleep 1
    expect_true "nothing comes back by itself [$how]" no_supervisor
    expect_eq "a page view while the app is not enabled starts nothing [$how]" "$(view; supervisors | wc -l)" 0
    cp "$case_dir/boot_id" "$V/app_enabled"
    # Descriptor 7 stands for a web server's pipe that leaked into the request.
    if [ "$how" = view ]; then view 7>"$case_dir/leaked"; else service watchdog 7>"$case_dir/leaked"; fi
    expect_true "a supervisor again [$how]" wait_until 60 one_supervisor
    expect_eq "the supervisor keeps none of the request's variables [$how]" \
      "$(tr '\0' '\n' <"/proc/$(supervisors)/environ" | grep -c '^HTTP_COOKIE=')" 0
    expect_eq "the supervisor keeps none of the request's descriptors [$how]" \
      "$(ls -l "/proc/$(supervisors)/fd" | grep -c "$case_dir/leaked")" 0
    expect_true "clients again [$how]" wait_until 60 two_clients
    if [ "$how" = view ]; then view; else service watchdog; fi
    sleep 0.5
    expect_eq "still one supervisor [$how]" "$(supervisors | wc -l)" 1
    teardown
    reap_case_processes
    rm -rf "$I" "$case_dir/standin.log"
  done
}

test_full_volume_leaks_no_client() {
  case_begin "a full data volume leaks no tunnel client, and a stop afterwards ends them all"
  local vol=$case_dir/vol
  mkdir -p "$vol"
  mount -t tmpfs -o size=512k tmpfs "$vol" 2>/dev/null || { echo "     (no tmpfs mount here: skipped)"; return 0; }
  setup "$vol/var"
  login
  expect_true "two clients" wait_until 60 two_clients
  expect_true "supervised" wait_until 60 one_supervisor
  dd if=/dev/zero of="$vol/filler" bs=4k 2>/dev/null
  kill $(all_clients)
  sleep 4
  local unrecorded
  unrecorded=$(comm -23 <(all_clients | sort) <(recorded_clients | sort))
  expect_eq "clients without a pid file" "$unrecorded" ""
  expect_true "at most the two nodes run" test "$(client_count)" -le 2
  rm -f "$vol/filler"
  page 'action=stop'
  expect_true "the stop ends every client" wait_until 60 no_client
  expect_true "and the supervisor" no_supervisor
  teardown
  reap_case_processes
  umount "$vol"
}

test_root_becomes_the_app_user() {
  case_begin "started as root, the program and the supervisor act as the application's user"
  [ "$(id -u)" = 0 ] || { echo "     (needs root: skipped)"; return 0; }
  setup
  login
  expect_true "two clients" wait_until 60 two_clients
  expect_eq "config.json" "$(stat -c '%U %a' "$I/conf/config.json")" "$app_user 600"
  local p
  for p in $(all_clients) $(supervisors); do
    expect_eq "process $p runs as" "$(awk '/^Uid:/ {print $2} /^Groups:/ {print "groups:" $2}' "/proc/$p/status")" \
      "$(id -u "$app_user")"$'\n'"groups:"
  done
  expect_eq "files as root in the data directory" "$(find "$V" -uid 0 | wc -l)" 0
  service halt
  expect_true "the application's stop ends them" wait_until 60 no_client
  expect_true "and the supervisor" no_supervisor
  teardown
}

test_ignored_sigterm_is_not_inherited() {
  case_begin "started with SIGTERM ignored: the stop still ends the supervisor, and the clients stay down"
  setup
  page 'action=login&username=demo&password=demo123&remember_password=1&auto_start=1'
  expect_true "two clients" wait_until 60 two_clients
  service stop >/dev/null
  expect_true "no supervisor" wait_until 60 no_supervisor
  # The web server's way: the program and everything it starts inherit an
  # ignored SIGTERM.
  (trap '' TERM && page 'action=start&auto_start=1&auto_daemon=1')
  expect_true "supervised" wait_until 60 one_supervisor
  local sup ignored
  sup=$(supervisors)
  ignored=$(awk '/^SigIgn/ {print $2}' "/proc/$sup/status")
  expect_eq "SIGTERM ignored by the supervisor" "$(( 0x$ignored >> 14 & 1 ))" 0
  for p in $(all_clients); do
    expect_eq "SIGTERM ignored by client $p" "$(( 0x$(awk '/^SigIgn/ {print $2}' "/proc/$p/status") >> 14 & 1 ))" 0
  done
  (trap '' TERM && page 'action=stop')
  expect_true "the supervisor is gone" gone "$sup"
  expect_true "clients stopped" wait_until 60 no_client
  sleep 2
  expect_true "and stay down" no_client
  teardown
}

test_stepped_clock_does_not_silence() {
  case_begin "a connect time in the future (a clock stepped back) does not silence the supervisor"
  setup
  login
  expect_true "supervised" wait_until 60 one_supervisor
  echo $(( $(date +%s) + 3600 )) >"$V/connect_requested"
  echo "$(date -d '+1 hour' '+%Y-%m-%d %H:%M:%S')" >"$V/connect_time"
  kill $(recorded_clients | head -n 1)
  expect_true "restarted" wait_until 60 two_clients
  teardown
}

test_stop_ends_a_reconnect_under_way() {
  case_begin "the owner's stop ends a reconnect that waits on a hanging service, at once"
  setup
  login
  expect_true "supervised" wait_until 60 one_supervisor
  # An API base that accepts and never answers, first in the list.
  python3 -c 'import socket,sys
s=socket.socket(); s.bind(("127.0.0.1",0)); s.listen(8); print(s.getsockname()[1], flush=True)
conns=[]
while True: conns.append(s.accept())' >"$case_dir/hang.port" &
  local hang_pid=$! hang_port
  wait_until 60 test -s "$case_dir/hang.port"
  hang_port=$(cat "$case_dir/hang.port")
  export QUORVELAN_API_BASES=http://127.0.0.1:$hang_port,http://127.0.0.1:$STANDIN_PORT
  service halt
  sed -i 's/"auto_start": false/"auto_start": true/' "$I/conf/config.json"
  service boot
  expect_true "supervised" wait_until 60 one_supervisor
  sleep 1.5  # the reconnect now waits on the hanging base
  # The script's part of the page's stop (the page itself then asks the
  # service for the account view, which hangs the same way).
  local start=$SECONDS
  expect_eq "stop" "$(service stop; echo $?)" 3
  # The hanging base would hold a request for the attempt's 18 s: a stop
  # that waited for it would take that long, one that ends it does not.
  expect_true "the stop returned in seconds, not after the service's time limits" test $((SECONDS - start)) -le 12
  expect_true "no supervisor" no_supervisor
  expect_true "the mark is set" test -e "$V/auto_start_disabled"
  kill "$hang_pid" 2>/dev/null
  wait "$hang_pid" 2>/dev/null
  teardown
}

test_compact_config_is_read() {
  case_begin "a valid compact config.json keeps supervision on"
  setup
  login
  expect_true "two clients" wait_until 60 two_clients
  service halt
  node -e 'const f=process.argv[1];require("fs").writeFileSync(f,JSON.stringify(JSON.parse(require("fs").readFileSync(f,"utf8"))))' \
    "$I/conf/config.json"
  expect_eq "one line" "$(wc -l <"$I/conf/config.json")" 0
  service boot
  expect_true "boot connects" wait_until 60 two_clients
  expect_true "and supervises" wait_until 60 one_supervisor
  teardown
}

test_simultaneous_start_and_stop() {
  case_begin "a start and a stop at the same moment end in one consistent state"
  setup
  login
  expect_true "two clients" wait_until 60 two_clients
  consistent_state() {
    if [ -e "$V/auto_start_disabled" ]; then
      no_client && no_supervisor
    else
      two_clients && one_supervisor
    fi
  }
  local i consistent=0
  for i in 1 2 3 4 5; do
    page 'action=start&auto_start=1&auto_daemon=1' &
    local a=$!
    page 'action=stop' &
    wait "$a" "$!"  # not the stand-in
    # A supervisor started by the connect may still have to bring the
    # clients back that the stop ended before the start launched its own.
    wait_until 60 consistent_state && consistent=$((consistent + 1))
  done
  expect_eq "consistent runs" "$consistent" 5
  teardown
}

test_refused_login_is_shown() {
  case_begin "a refused password is logged once, shown on the page, and not bypassed with the recorded key"
  setup
  login
  expect_true "two clients" wait_until 60 two_clients
  expect_true "recorded" test -s "$V/npc_nodes"
  sets_password wrong
  kill $(all_clients)
  expect_true "refused" wait_until 60 test -e "$V/reconnect_refused"
  sleep 3
  expect_eq "logged once" "$(logged '自动重连失败：账号或密码错误')" 1
  expect_true "no client from the recorded key" no_client
  expect_eq "no reconnect claimed" "$(logged '已自动重新连接')" 0
  view
  expect_true "the page shows it" grep -q 'class="reconnect-note" role="alert">自动重连失败：账号或密码错误' "$case_dir/page.html"
  login
  expect_true "clients after a new login" wait_until 60 two_clients
  view
  expect_false "the note is gone" grep -q 'class="reconnect-note" role="alert">' "$case_dir/page.html"
  teardown
}

control() { curl -s -o /dev/null -d '' "http://127.0.0.1:$STANDIN_PORT/control/$1"; }
client_pids() { recorded_clients | sort | tr '\n' ' '; }

test_refused_key_is_fetched_again_then_left_to_the_owner() {
  case_begin "a refused key: fetched again a few times, then the page says what to do; a node that accepts it clears that"
  setup
  export QUORVELAN_FAKE_NPC_RETRY_MS=300
  control nodes/0/refuse-key
  control nodes/1/refuse-key
  login
  expect_true "two clients" wait_until 60 two_clients
  # The client never ends for a refused key; the supervisor must see it.
  expect_true "left to the owner" wait_until 60 test -e "$V/key_refused"
  local fetched
  fetched=$(fetches)
  expect_true "fetched again before giving up" test "$fetched" -ge 4
  sleep 3
  expect_eq "no more fetches" "$(fetches)" "$fetched"
  view
  expect_true "the page says what to do" grep -q 'class="reconnect-note" role="alert">连接密钥被拒绝，已停止自动重连' "$case_dir/page.html"
  expect_true "the rows say why" grep -q 'class="link-reason">连接密钥被拒绝' "$case_dir/page.html"
  # The clients go on trying by themselves; once the nodes take the key
  # their sessions work and the note goes.
  control nodes/0/up
  control nodes/1/up
  note_gone() { ! test -e "$V/key_refused"; }
  expect_true "the note clears itself" wait_until 60 note_gone
  view
  expect_false "the page no longer says it" grep -q 'class="reconnect-note" role="alert">' "$case_dir/page.html"
  unset QUORVELAN_FAKE_NPC_RETRY_MS
  teardown
}

test_live_client_without_a_session_is_restarted() {
  case_begin "a live client whose node never answers is restarted with a fresh node list, and the history says why"
  setup
  export QUORVELAN_SUPERVISE_STUCK=2
  login
  expect_true "two clients" wait_until 60 two_clients
  local before
  before=$(client_pids)
  local fetched
  fetched=$(fetches)
  control nodes/1/down
  restarted() { [ "$(client_pids)" != "$before" ] && two_clients; }
  expect_true "restarted" wait_until 60 restarted
  expect_true "with a fresh node list" test "$(fetches)" -gt "$fetched"
  expect_true "the history says why" grep -q $'\treconnect\tno working session with 127.0.0.1:' "$V/link_history"
  unset QUORVELAN_SUPERVISE_STUCK
  teardown
}

test_each_reconnect_has_a_budget_of_its_own() {
  case_begin "a supervisor older than one request budget still asks the service at every reconnect, and a refusal stays one"
  export QUORVELAN_SUPERVISE_REQUEST_BUDGET=1
  setup
  login
  expect_true "two clients" wait_until 60 two_clients
  expect_true "supervised" wait_until 60 one_supervisor
  local round before victim
  for round in 1 2 3; do
    before=$(fetches)
    victim=$(recorded_clients | head -n 1)
    kill "$victim"
    wait_until 60 gone "$victim"
    expect_true "two clients again [$round]" wait_until 60 two_clients
    expect_true "from a fresh node list [$round]" test "$(fetches)" -gt "$before"
    sleep 1.5  # past the budget of the supervisor's request in this round
  done
  expect_eq "the service was never taken for out of reach" "$(logged '无法连接服务')" 0
  sets_password wrong
  kill $(all_clients)
  expect_true "refused" wait_until 60 test -e "$V/reconnect_refused"
  sleep 4  # attempts long past the first one's budget
  expect_true "no client from the recorded key" no_client
  expect_true "the note stays" test -e "$V/reconnect_refused"
  expect_true "asked again, and refused again" test "$(logged '自动重连被拒绝')" -ge 2
  # A service out of reach says nothing new about the password.
  teardown
  sleep 3
  expect_true "no client while the service is away" no_client
  expect_true "the note stays while the service is away" test -e "$V/reconnect_refused"
  expect_eq "no return of the login claimed" "$(logged '服务已重新接受账号登录')" 0
  unset QUORVELAN_SUPERVISE_REQUEST_BUDGET
}

test_simultaneous_views_start_one_supervisor() {
  case_begin "ten simultaneous page views with no supervisor start one"
  setup
  login
  expect_true "supervised" wait_until 60 one_supervisor
  cp "$case_dir/boot_id" "$V/app_enabled"
  local round i starts viewers
  for round in 1 2 3; do
    kill -KILL $(supervisors)
    wait_until 60 no_supervisor
    starts=$(logged '未在运行，已重新启动')
    viewers=()
    for i in 1 2 3 4 5 6 7 8 9 10; do
      view &
      viewers+=($!)
    done
    wait "${viewers[@]}"
    expect_eq "supervisors started [$round]" "$(($(logged '未在运行，已重新启动') - starts))" 1
    expect_true "one runs [$round]" wait_until 60 one_supervisor
  done
  teardown
}

test_stop_keeps_tunnel_down_and_boot_follows_settings() {
  case_begin "the owner's stop keeps the tunnel down; boot follows the stored settings"
  setup
  login
  expect_true "supervised" wait_until 60 one_supervisor
  page 'action=stop'
  expect_true "stop mark" test -f "$V/auto_start_disabled"
  expect_true "no supervisor" no_supervisor
  expect_true "no client" wait_until 60 no_client
  local before
  before=$(fetches)
  expect_eq "boot status" "$(service boot; echo $?)" 0
  sleep 2
  expect_true "boot does not override the owner's stop" no_client
  expect_eq "no fetch after the stop" "$(fetches)" "$before"
  expect_eq "an unknown command" "$(service restart 2>/dev/null; echo $?)" 2
  expect_eq "connect and stop say: not handled" "$(service stop; echo $?) $(QUORVELAN_SERVICE_SCRIPT= service connect; echo $?)" "3 3"
  service halt
  teardown
  reap_case_processes
  # auto_start auto_daemon -> up after boot, supervisor stays
  local as ad want_up want_sup
  while read -r as ad want_up want_sup; do
    rm -rf "$I" "$case_dir/standin.log"
    setup
    login
    expect_true "two clients [$as $ad]" wait_until 60 two_clients
    service halt
    sed -i -e "s/\"auto_start\": [a-z]*/\"auto_start\": $as/" -e "s/\"auto_daemon\": [a-z]*/\"auto_daemon\": $ad/" \
      "$I/conf/config.json"
    service boot
    if [ "$want_up" = yes ]; then
      expect_true "up [$as $ad]" wait_until 60 two_clients
    else
      sleep 2
      expect_true "down [$as $ad]" no_client
    fi
    sleep 2
    # A supervisor that has no reason to stay ends once its one round is
    # done, which a loaded machine may take a while to reach.
    if [ "$want_sup" = 1 ]; then
      expect_true "supervisors [$as $ad]" wait_until 60 one_supervisor
    else
      expect_true "supervisors [$as $ad]" wait_until 60 no_supervisor
    fi
    teardown
    reap_case_processes
  done <<'TABLE'
true true yes 1
true false yes 0
false true no 0
TABLE
}

test_owners_stop_and_start_without_the_script() {
  case_begin "the owner's stop and start hold when the service script cannot run"
  setup
  login
  expect_true "two clients" wait_until 60 two_clients
  expect_true "supervised" wait_until 60 one_supervisor
  # Half an upgrade: the executable behind the script is not executable.
  chmod -x "$I/bin/quorvelan-supervisor"
  page 'action=stop'
  expect_true "the page says stopped" grep -q '客户端已停止' "$case_dir/page.html"
  expect_true "stop mark" test -e "$V/auto_start_disabled"
  expect_true "no supervisor" no_supervisor
  expect_true "no client" no_client
  sleep 3  # ten supervision intervals
  expect_true "nothing comes back" no_client
  page 'action=start&auto_start=1&auto_daemon=1'
  expect_true "the page says started" grep -q '连接已启动并同步' "$case_dir/page.html"
  expect_true "the start lifted the mark" test ! -e "$V/auto_start_disabled"
  expect_true "and launched the clients" two_clients
  chmod +x "$I/bin/quorvelan-supervisor"
  page 'action=stop'
  teardown
}

test_stop_without_free_inodes() {
  case_begin "a stop whose mark cannot be written ends everything, says so, and starts no supervisor"
  local vol=$case_dir/vol
  mkdir -p "$vol"
  mount -t tmpfs -o size=4m,nr_inodes=64 tmpfs "$vol" 2>/dev/null || { echo "     (no tmpfs mount here: skipped)"; return 0; }
  setup "$vol/var"
  login
  expect_true "two clients" wait_until 60 two_clients
  expect_true "supervised" wait_until 60 one_supervisor
  # The supervisor's end gives inodes back before the program writes its
  # mark: a filler takes every inode that comes free until the stop is over.
  python3 -c 'import os,sys,itertools
for n in itertools.count():
    if os.path.exists(sys.argv[2]): break
    try: os.close(os.open(os.path.join(sys.argv[1], "inode.%d" % n), os.O_CREAT | os.O_WRONLY))
    except OSError: pass' "$vol" "$case_dir/stop-done" &
  local filler=$! n=0
  while touch "$vol/inode.x$((++n))" 2>/dev/null; do :; done
  page 'action=stop'
  touch "$case_dir/stop-done"
  wait "$filler"
  # Whether an inode came free for the mark is a race with the filler; the
  # page must tell which way it went.
  if [ -e "$V/auto_start_disabled" ]; then
    expect_true "the page says stopped" grep -q '客户端已停止' "$case_dir/page.html"
  else
    expect_true "the page says the stop may not last" grep -q '已停止，但未能保存停止状态：' "$case_dir/page.html"
  fi
  expect_true "no supervisor" no_supervisor
  expect_true "no client" no_client
  sleep 3
  expect_true "still no supervisor" no_supervisor
  expect_true "still no client" no_client
  rm -f "$vol"/inode.*
  teardown
  reap_case_processes
  umount "$vol"
}

run_tests
