#!/bin/sh
# Stands in for the management program as CGI (ui/index.cgi) in the service
# script's tests, doing what the program does around the script:
#   action=start  needs a stored user name and password; then runs
#                 "service connect" and, unless that exits 0, starts one
#                 client per node in $FAKE_NODES (pid files as the program
#                 writes them). With the file $FAKE_DIR/fail present the
#                 service "cannot be reached": nothing is started.
#   action=stop   runs "service stop" and, unless that exits 0, stops every
#                 recorded client.
# Every request is appended to $FAKE_DIR/requests, one line:
#   supervised=<QUORVELAN_SUPERVISED> method=<method> body=<body>
install=$QUORVELAN_INSTALL_DIR
var=$install/var
config=$install/conf/config.json
pid_dir=$var/npc_pids

body=$(head -c "${CONTENT_LENGTH:-0}")
echo "supervised=${QUORVELAN_SUPERVISED:-} method=${REQUEST_METHOD:-} body=$body" >>"$FAKE_DIR/requests"
printf 'Status: 200 OK\r\nContent-Type: text/html\r\n\r\n<p>page</p>\n'

case "&$body&" in
  *'&action=start&'*)
    grep -q '"username": "[^"]' "$config" && grep -q '"password": "[^"]' "$config" || exit 0
    /bin/sh "$install/scripts/service" connect && exit 0
    [ -e "$FAKE_DIR/fail" ] && exit 0
    mkdir -p "$pid_dir"
    for node in $FAKE_NODES; do
      f=$pid_dir/npc_$(printf '%s' "$node" | tr -c 'A-Za-z0-9' '_').pid
      if [ -f "$f" ] && [ "$(readlink -f /proc/$(cat "$f")/exe 2>/dev/null)" = "$(readlink -f "$install/bin/npc")" ]; then
        continue
      fi
      setsid "$install/bin/npc" "-server=$node" -vkey=fetched-key -type=tcp </dev/null >/dev/null 2>&1 &
      echo $! >"$f"
    done
    ;;
  *'&action=stop&'*)
    /bin/sh "$install/scripts/service" stop && exit 0
    for f in "$pid_dir"/npc_*.pid; do
      [ -f "$f" ] || continue
      kill "$(cat "$f")" 2>/dev/null
      rm -f "$f"
    done
    ;;
esac
exit 0
