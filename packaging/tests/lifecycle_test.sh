#!/usr/bin/env bash
# The lifecycle scripts of the dry-run package (cmd/*), run as the
# application centre runs them, against a fake NAS in a temporary directory:
# root/var/apps/quorvelan/{target,var,etc} are links into root/vol1 as on a
# storage volume, the sudoers directory is root/etc/sudoers.d and visudo is a
# recording fake. The application's user is "nobody". No system file is read
# for writing. Needs root (ownership).
source "$(dirname "$0")/lib.sh"

[ "$(id -u)" = 0 ] || { echo "lifecycle tests need root: skipped"; exit 0; }
fpk=$(dry_run_package) && [ -n "$fpk" ] || exit 1
user=nobody
group=$(id -gn nobody)
uid_gid="$(id -u nobody):$(id -g nobody)"

setup_nas() {
  chmod 0755 "$PKG_TEST_TMP" "$case_dir"  # the application's user walks through
  R=$case_dir/root
  A=$R/var/apps/quorvelan
  T=$R/vol1/@appcenter/quorvelan
  D=$R/vol1/@appdata/quorvelan
  mkdir -p "$T" "$D/var" "$D/etc" "$A" "$R/etc/sudoers.d"
  tar -xzOf "$fpk" app.tgz | tar -xzf - -C "$T"
  ln -s "$T" "$A/target"
  ln -s "$D/var" "$A/var"
  ln -s "$D/etc" "$A/etc"
  mkdir -p "$case_dir/pkg"
  tar -xzf "$fpk" -C "$case_dir/pkg"
  printf '%s\n' "#!/bin/sh" \
    "printf '%s\n' \"\$*\" >>'$case_dir/visudo.calls'" \
    "stat -c '%a %u:%g' \"\$2\" >>'$case_dir/visudo.calls'" \
    "exit \$(cat '$case_dir/visudo.status' 2>/dev/null || echo 0)" >"$case_dir/visudo"
  chmod 0755 "$case_dir/visudo"
  echo 11111111-aaaa-bbbb-cccc-000000000001 >"$case_dir/boot_id"
  export TRIM_APPNAME=quorvelan TRIM_APPDEST=$A/target TRIM_PKGVAR=$A/var TRIM_PKGETC=$A/etc
  export TRIM_USERNAME=$user TRIM_TEMP_LOGFILE=$case_dir/message
  export QUORVELAN_APPS_ROOT=$R/var/apps QUORVELAN_SUDOERS_DIR=$R/etc/sudoers.d
  export QUORVELAN_VISUDO=$case_dir/visudo QUORVELAN_BOOT_ID_FILE=$case_dir/boot_id QUORVELAN_RUN_DIR=$case_dir/run
  export QUORVELAN_SUPERVISE_INTERVAL=1
  # The supervisor's start requests must stay on loopback whatever the build
  # (port 9 refuses at once): the clients then come from the recorded nodes.
  export QUORVELAN_API_BASES=http://127.0.0.1:9 QUORVELAN_SKIP_PUBLIC_IP=1
  unset wizard_delete_data
}

# Runs one cmd/ entry from the package's own folder, as the platform does.
lc() {
  local entry=$1
  shift
  (cd "$case_dir/pkg" && timeout 60 "./cmd/$entry" "$@")
}

rule=
expected_rule() {
  cat <<RULE
# Written by the quorvelan application; removed when it is uninstalled.
# Its user may run its DNS helper as root, without arguments and
# without a password, and nothing else.
$user ALL=(root) NOPASSWD: $A/target/bin/config_dns.sh ""
RULE
}

write_account() {  # an account whose nodes and key were recorded while up
  printf '{\n  "username": "alice",\n  "password": "secret",\n  "client_id": "42",\n  "server": "10.0.0.5:8024",\n  "verify_key": "k1",\n  "remember_password": true,\n  "auto_start": true,\n  "auto_daemon": true\n}' >"$D/etc/config.json"
  printf 'alice\n10.0.0.5:8024\n' >"$D/var/npc_nodes"
  chown -R "$user:$group" "$D"
}

client_pid() {
  local pid
  pid=$(cat "$D/var/npc_pids/npc_10_0_0_5_8024.pid" 2>/dev/null) || return 1
  [ "$(readlink -f "/proc/$pid/exe" 2>/dev/null)" = "$T/bin/npc" ] && echo "$pid"
}
client_down() { ! client_pid >/dev/null; }
supervisor_up() { [ -n "$(supervisor_pids "$A/target/bin/quorvelan-supervisor")" ]; }
supervisor_down() { ! supervisor_up; }

# Every process running a file of this case's application folder, with the
# file as the kernel names it: "(deleted)" after the file was replaced; for
# the supervisor's executable also its command (supervise, or drain-log for
# the small process between a client and its log).
ours() {
  local p exe
  for p in $(case_processes); do
    exe=$(readlink "/proc/$p/exe" 2>/dev/null) || continue
    case $exe in
      "$T"/*/quorvelan-supervisor* | "$T.old"/*/quorvelan-supervisor*)
        echo "$p $exe $(tr '\0' '\n' <"/proc/$p/cmdline" 2>/dev/null | sed -n 2p)" ;;
      "$T"/* | "$T.old"/*) echo "$p $exe" ;;
    esac
  done
}
ours_running() { ours | awk '{ sub(/^[0-9]+ /, ""); print }' | sort | uniq -c | awk '{ $1 = $1; print }'; }
nothing_of_ours() { [ -z "$(ours)" ]; }

# A page view as the NAS's web server makes it (as root: the program becomes
# the data owner itself).
view() {
  env REQUEST_METHOD=GET QUERY_STRING= SERVER_PROTOCOL=HTTP/1.1 SERVER_NAME=127.0.0.1 SERVER_PORT=8080 \
    SCRIPT_NAME=/cgi/ThirdParty/quorvelan/index.cgi REQUEST_URI=/cgi/ThirdParty/quorvelan/index.cgi/ \
    REMOTE_ADDR=127.0.0.1 QUORVELAN_INSTALL_DIR=$A/target QUORVELAN_VAR_DIR=$A/var \
    QUORVELAN_CONFIG_FILE=$A/etc/config.json timeout 60 "$A/target/ui/index.cgi" >/dev/null 2>&1
}

unpack_new_release() {  # what the application centre does to target/ in an upgrade
  rm -rf "$T" && mkdir -p "$T" && tar -xzOf "$fpk" app.tgz | tar -xzf - -C "$T"
}

test_install() {
  case_begin "install sets owners and modes, writes the sudo rule after visudo passed it"
  setup_nas
  chmod 0775 "$T/bin" && chown "$user" "$T/ui/config"  # as an unpacker might leave them
  expect_eq "status" "$(lc install_callback; echo $?)" 0
  expect_eq "target owners" "$(find "$T" ! -uid 0 -o ! -gid 0 | wc -l)" 0
  expect_eq "writable by others in target" "$(find "$T" -perm /022 | wc -l)" 0
  expect_eq "program mode" "$(mode_of "$T/ui/index.cgi")" 755
  expect_eq "helper mode" "$(mode_of "$T/bin/config_dns.sh")" 755
  local d
  for d in var etc; do
    expect_eq "$d owner" "$(owner_of "$D/$d")" "$uid_gid"
    expect_eq "$d mode" "$(mode_of "$D/$d")" 750
  done
  expect_eq "rule" "$(cat "$R/etc/sudoers.d/quorvelan")" "$(expected_rule)"
  expect_eq "rule mode and owner" "$(stat -c '%a %u:%g' "$R/etc/sudoers.d/quorvelan")" "440 0:0"
  expect_eq "visudo saw the rule before it was in place" "$(cat "$case_dir/visudo.calls")" \
    "-cf $R/etc/sudoers.d/.quorvelan.new
440 0:0"
  expect_eq "only the rule in the sudoers directory" "$(ls -A "$R/etc/sudoers.d")" quorvelan
  expect_false "no message" test -s "$case_dir/message"
  if command -v visudo >/dev/null 2>&1; then
    expect_true "the real visudo accepts the rule" visudo -cf "$R/etc/sudoers.d/quorvelan"
  else
    echo "     (visudo is not installed here: the rule's syntax was not checked by sudo itself)"
  fi
}

test_visudo_refusal() {
  case_begin "a rule that visudo refuses is not installed, and the install fails with a message"
  setup_nas
  echo 1 >"$case_dir/visudo.status"
  expect_eq "status" "$(lc install_callback 2>/dev/null; echo $?)" 1
  expect_eq "message" "$(cat "$case_dir/message")" "sudo 规则未通过 visudo 检查，未安装"
  expect_eq "sudoers directory" "$(ls -A "$R/etc/sudoers.d")" ""
}

test_unsafe_helper_path() {
  case_begin "no sudo rule when the application's user could replace the helper; the install goes on"
  local what
  while IFS='|' read -r what change; do
    setup_nas
    echo "stale rule" >"$R/etc/sudoers.d/quorvelan"
    eval "$change"
    expect_eq "status [$what]" "$(lc install_callback 2>"$case_dir/stderr"; echo $?)" 0
    expect_true "says so [$what]" grep -q "未安装 sudo 规则：$A/target/bin/config_dns.sh" "$case_dir/stderr"
    expect_true "and logs it [$what]" grep -q 'no sudo rule for the DNS helper' "$D/var/npc.log"
    expect_eq "sudoers directory [$what]" "$(ls -A "$R/etc/sudoers.d")" ""
    expect_eq "data directory still handed over [$what]" "$(owner_of "$D/var")" "$uid_gid"
    rm -rf "$R" "$case_dir/pkg" "$case_dir/message"
  done <<'TABLE'
a volume directory writable by the user's group|chgrp "$group" "$R/vol1" && chmod 0775 "$R/vol1"
the volume's application folder owned by the user|chown "$user" "$R/vol1/@appcenter"
the target link owned by the user|chown -h "$user" "$A/target"
the application directory writable by all|chmod 0777 "$A"
TABLE
}

test_root_group_writable_folder() {
  case_begin "a volume folder of mode 0775 root:root keeps the sudo rule"
  setup_nas
  chown 0:0 "$R/vol1" && chmod 0775 "$R/vol1"
  expect_eq "status" "$(lc install_callback; echo $?)" 0
  expect_eq "rule" "$(cat "$R/etc/sudoers.d/quorvelan")" "$(expected_rule)"
}

test_account_survives_keep_data_uninstall_and_upgrade() {
  case_begin "the login survives a keep-data uninstall and an upgrade that resets etc/"
  local how
  for how in uninstall upgrade; do
    setup_nas
    lc install_callback
    write_account
    if [ "$how" = uninstall ]; then
      lc uninstall_init && rm -rf "$T" && lc uninstall_callback
    else
      lc upgrade_init && rm -rf "$T"
    fi
    rm -rf "$D/etc" && mkdir "$D/etc"  # what the platform does to etc/
    mkdir -p "$T" && tar -xzOf "$fpk" app.tgz | tar -xzf - -C "$T"
    if [ "$how" = uninstall ]; then lc install_callback; else lc upgrade_callback; fi
    expect_eq "account back [$how]" "$(grep -o '"username": "alice"\|"client_id": "42"\|"password": "secret"' "$D/etc/config.json" 2>/dev/null | sort | tr '\n' ' ')" \
      '"client_id": "42" "password": "secret" "username": "alice" '
    expect_eq "its owner and mode [$how]" "$(stat -c '%u:%g %a' "$D/etc/config.json" 2>/dev/null)" "$uid_gid 600"
    expect_false "the kept copy is gone [$how]" test -e "$D/var/legacy_config"
    rm -rf "$R" "$case_dir/pkg"
  done
}

test_upgrade_init_follows_no_link() {
  case_begin "upgrade_init as root writes nothing through links the application's user planted"
  setup_nas
  lc install_callback
  mkdir -p "$T/conf" "$R/rootdir"
  printf '{"username": "old"}' >"$T/conf/config.json"
  chmod 0755 "$R/rootdir"
  echo root-owned >"$R/rootdir/config.json"
  chmod 0644 "$R/rootdir/config.json"
  # The user links its kept-config folder, and a folder inside it, to root's.
  ln -s "$R/rootdir" "$D/var/legacy_config"
  chown -h "$user" "$D/var/legacy_config"
  expect_eq "upgrade_init" "$(lc upgrade_init; echo $?)" 0
  expect_eq "root's file" "$(cat "$R/rootdir/config.json")" root-owned
  expect_eq "root's folder" "$(stat -c '%a %u' "$R/rootdir")" "755 0"
  expect_eq "root's folder holds nothing new" "$(ls -A "$R/rootdir")" config.json
  expect_eq "the old configuration kept, as the user" "$(stat -c %U "$D/var/legacy_config/conf/config.json" 2>/dev/null)" "$user"
}

test_status_reads_a_bounded_prefix() {
  case_begin "status reads only a prefix of app_enabled"
  setup_nas
  lc install_callback
  truncate -s 1G "$D/var/app_enabled"
  chown "$user" "$D/var/app_enabled"
  local start=$SECONDS
  expect_eq "status" "$(lc main status; echo $?)" 3
  expect_true "in moments" test $((SECONDS - start)) -le 5
}

test_status_restarts_a_dead_supervisor() {
  case_begin "status, polled by the platform, restarts a supervisor killed with its clients"
  setup_nas
  lc install_callback
  write_account
  lc main start
  expect_true "the tunnel client runs" wait_until 60 client_pid
  expect_true "a supervisor runs" wait_until 60 supervisor_up
  kill -KILL $(supervisor_pids "$A/target/bin/quorvelan-supervisor") $(client_pid)
  expect_true "gone" wait_until 60 supervisor_down
  expect_eq "status" "$(lc main status; echo $?)" 0
  expect_true "a supervisor again" wait_until 60 supervisor_up
  expect_true "as the application's user" test "$(stat -c %U "/proc/$(supervisor_pids "$A/target/bin/quorvelan-supervisor")")" = "$user"
  expect_true "the client again" wait_until 60 client_pid
  lc main stop
}

test_upgrade_starts_nothing_of_the_old_release() {
  case_begin "status polls and page views during an upgrade start nothing; the new start runs one of each, all new"
  setup_nas
  lc install_callback
  write_account
  lc main start
  expect_true "the tunnel client runs" wait_until 60 client_pid
  expect_true "a supervisor runs" wait_until 60 supervisor_up
  lc upgrade_init
  lc main status
  view & view & view
  wait
  lc main status
  sleep 2  # two supervision intervals
  expect_eq "running during the upgrade" "$(ours_running)" ""
  unpack_new_release
  lc upgrade_callback
  lc main status
  view
  expect_eq "running before the new start" "$(ours_running)" ""
  lc main start
  expect_true "the tunnel client runs again" wait_until 60 client_pid
  expect_true "a supervisor runs again" wait_until 60 supervisor_up
  sleep 2
  expect_eq "running after the new start" "$(ours_running)" "1 $T/bin/npc
1 $T/bin/quorvelan-supervisor drain-log
1 $T/bin/quorvelan-supervisor supervise"
  lc main stop
}

test_stop_ends_processes_of_replaced_files() {
  case_begin "main stop ends the supervisor and clients of files replaced under them, without their pid file"
  local how
  while IFS='|' read -r how replace; do
    setup_nas
    lc install_callback
    write_account
    lc main start
    expect_true "the tunnel client runs [$how]" wait_until 60 client_pid
    expect_true "a supervisor runs [$how]" wait_until 60 supervisor_up
    eval "$replace"
    rm -f "$D/var/supervisor.pid"
    expect_eq "main stop [$how]" "$(lc main stop; echo $?)" 0
    expect_true "no supervisor of ours [$how]" \
      wait_until 60 eval '! ours | grep -q "quorvelan-supervisor supervise"'
    if [ "$how" = "files replaced in place" ]; then
      expect_true "no client of ours [$how]" wait_until 60 nothing_of_ours
    fi
    reap_case_processes
    rm -rf "$R" "$case_dir/pkg"
  done <<'TABLE'
files replaced in place|unpack_new_release
the application folder moved, the old one kept|mv "$T" "$T.old" && unpack_new_release
TABLE
}

test_stop_racing_page_views() {
  case_begin "main stop racing page views: nothing of ours runs afterwards, in every round"
  setup_nas
  lc install_callback
  write_account
  local round v viewers clean=0
  for round in 1 2 3 4 5 6; do
    lc main start
    wait_until 60 client_pid >/dev/null && wait_until 60 supervisor_up || fail "not up in round $round"
    rm -f "$case_dir/views.stop"
    viewers=()
    for v in 1 2 3 4 5 6; do
      (while [ ! -e "$case_dir/views.stop" ]; do view; done) &
      viewers+=($!)
    done
    sleep 0.3
    lc main stop
    touch "$case_dir/views.stop"
    wait "${viewers[@]}"
    sleep 2  # two supervision intervals: a supervisor started in the race would have launched
    if nothing_of_ours; then
      clean=$((clean + 1))
    else
      echo "     round $round left: $(ours | tr '\n' ';')"
      reap_case_processes
    fi
  done
  expect_eq "rounds with nothing left running" "$clean" 6
}

test_upgrade_migrates_legacy_config() {
  case_begin "an upgrade carries the old release's configuration over to etc/config.json"
  setup_nas
  lc install_callback  # the installed release, whose data belongs to the user
  mkdir -p "$T/config"
  printf '{"username": "old", "password": "pw", "client_id": "7"}' >"$T/config/config.json"
  expect_eq "upgrade_init status" "$(lc upgrade_init; echo $?)" 0
  # The application centre replaces target/ with the new release.
  rm -rf "$T" && mkdir -p "$T" && tar -xzOf "$fpk" app.tgz | tar -xzf - -C "$T"
  expect_eq "upgrade_callback status" "$(lc upgrade_callback; echo $?)" 0
  expect_eq "migrated configuration" "$(cat "$D/etc/config.json" 2>/dev/null)" '{
  "client_id": "7",
  "password": "pw",
  "remember_password": true,
  "username": "old"
}'
  expect_eq "its owner and mode" "$(stat -c '%u:%g %a' "$D/etc/config.json" 2>/dev/null)" "$uid_gid 600"
  expect_false "the kept copy is gone" test -e "$D/var/legacy_config"
  expect_true "the rule is in place" test -f "$R/etc/sudoers.d/quorvelan"
}

test_main_start_stop_status() {
  case_begin "main: start connects as the app user, status follows start and stop, stop leaves no mark"
  setup_nas
  lc install_callback
  write_account
  expect_eq "status before start" "$(lc main status; echo $?)" 3
  expect_eq "start" "$(lc main start; echo $?)" 0
  expect_eq "status after start" "$(lc main status; echo $?)" 0
  expect_true "the tunnel client runs" wait_until 60 client_pid
  expect_eq "as the application's user" "$(stat -c %U "/proc/$(client_pid)")" "$user"
  expect_true "a supervisor runs" wait_until 60 supervisor_up
  expect_eq "stop" "$(lc main stop; echo $?)" 0
  expect_true "client stopped" wait_until 60 client_down
  expect_true "supervisor stopped" wait_until 60 supervisor_down
  expect_false "no stop mark: the next start reconnects" test -e "$D/var/auto_start_disabled"
  expect_eq "status after stop" "$(lc main status; echo $?)" 3
  lc main start
  expect_eq "status after a second start" "$(lc main status; echo $?)" 0
  expect_true "the tunnel client runs again" wait_until 60 client_pid
  echo 11111111-aaaa-bbbb-cccc-000000000002 >"$case_dir/boot_id"
  expect_eq "status after the NAS restarted" "$(lc main status; echo $?)" 3
  lc main stop
}

test_main_start_unmounted() {
  case_begin "main start fails with a message while the storage is not mounted"
  setup_nas
  rm -rf "$R/vol1/@appcenter"
  expect_eq "status" "$(lc main start 2>/dev/null; echo $?)" 1
  expect_eq "message" "$(cat "$case_dir/message")" "应用存储空间尚未挂载或应用目录无效，请在应用中心重新启动"
}

test_uninstall() {
  case_begin "uninstall stops the tunnel, removes the rule, and deletes data only when asked"
  local answer want
  while read -r answer want; do
    setup_nas
    lc install_callback
    write_account
    lc main start
    expect_true "the tunnel client runs [$answer]" wait_until 60 client_pid
    [ "$answer" = unset ] || export wizard_delete_data=$answer
    expect_eq "uninstall_init [$answer]" "$(lc uninstall_init; echo $?)" 0
    expect_true "client stopped [$answer]" wait_until 60 client_down
    expect_true "supervisor stopped [$answer]" wait_until 60 supervisor_down
    expect_eq "rule removed [$answer]" "$(ls -A "$R/etc/sudoers.d")" ""
    rm -rf "$T"  # the application centre removes the application's files
    expect_eq "uninstall_callback [$answer]" "$(lc uninstall_callback; echo $?)" 0
    if [ "$want" = deleted ]; then
      expect_eq "var emptied [$answer]" "$(ls -A "$D/var")" ""
      expect_eq "etc emptied [$answer]" "$(ls -A "$D/etc")" ""
    else
      expect_true "configuration kept [$answer]" test -f "$D/etc/config.json"
      expect_true "data kept [$answer]" test -f "$D/var/npc_nodes"
      expect_true "the account kept beside the data [$answer]" test -f "$D/var/legacy_config/config/config.json"
    fi
    expect_false "no stop mark either way [$answer]" test -e "$D/var/auto_start_disabled"
    reap_case_processes
    rm -rf "$R" "$case_dir/pkg"
    unset wizard_delete_data
  done <<'TABLE'
true deleted
false kept
unset kept
TABLE
}

run_tests
