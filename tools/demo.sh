#!/usr/bin/env bash
# The program's main job, locally: builds it, starts the stand-in tunnel
# service and serves the page through lighttpd as CGI, the way the NAS's web
# front end does, below the same address. Everything stays on loopback and in
# build/demo (recreated on every run). Stop with Ctrl-C.
#
#   QUORVELAN_DEMO_PORT   page port (default 8080)
#   QUORVELAN_DEMO_NODES  the stand-in's two node ports (default 18024,18025)
#   QUORVELAN_FAKE_NPC_KEY_REFUSED=1 (and _AFTER_MS=<ms>): every client
#                         reports a refused key at each attempt, and runs on
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

port=${QUORVELAN_DEMO_PORT:-8080}
nodes=${QUORVELAN_DEMO_NODES:-18024,18025}
echo_port=18090

# A taken port would leave the demo printing its address and then serving
# nothing (or another program's page), so every port is checked before
# minutes go into installing and building.
port_taken() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
check_port() {
  if port_taken "$1"; then
    echo "demo: port $1 on 127.0.0.1 is already in use ($2); stop what uses it or choose another port." >&2
    exit 1
  fi
}
check_port "$port" "the page; QUORVELAN_DEMO_PORT changes it"
for node_port in ${nodes//,/ }; do
  check_port "$node_port" "a stand-in node; QUORVELAN_DEMO_NODES changes them"
done
check_port "$echo_port" "the stand-in public-address service, also used by the tests; try again once they are done"

bash scripts/setup.sh
# Run as root, the program becomes the build's application user; the demo's
# (like the tests') is nobody, a user every machine has.
cmake -S . -B build -G Ninja -DQUORVELAN_RESOLV_CONF="$root/build/sandbox/resolv.conf" -DQUORVELAN_APP_USER=nobody >/dev/null
ninja -C build quorvelan quorvelan_supervisor fake_npc standin_service
demo="$root/build/demo"
rm -rf "$demo"
mkdir -p "$demo/install/bin" "$demo/install/scripts" "$demo/www/cgi/ThirdParty/quorvelan" "$root/build/sandbox"
# A copy, not a link: a stop ends every process of the install's own bin/npc,
# and the tests run clients of the same build.
cp "$root/build/tools/fake_npc" "$demo/install/bin/npc"
cp "$root/build/quorvelan-supervisor" "$demo/install/bin/quorvelan-supervisor"
ln -s "$root/build/quorvelan" "$demo/www/cgi/ThirdParty/quorvelan/index.cgi"
[ -f scripts/service ] && install -m 0755 scripts/service "$demo/install/scripts/service"
install -m 0755 scripts/config_dns.sh "$demo/install/scripts/config_dns.sh"
# The DNS button edits a resolver file of the demo, never the system's.
printf 'nameserver 127.0.0.53\noptions edns0\n' > "$root/build/sandbox/resolv.conf"
cat > "$demo/install/bin/config_dns.sh" <<SH
#!/bin/sh
QUORVELAN_RESOLV_CONF="$root/build/sandbox/resolv.conf" exec /bin/sh "$demo/install/scripts/config_dns.sh"
SH
chmod 0755 "$demo/install/bin/config_dns.sh"
# The NAS lets the application's user run exactly its DNS helper through
# password-less sudo; the program, never root once started, goes that way.
mkdir -p "$demo/sudo-bin"
printf '#!/bin/sh\n[ "$1" = -n ] && shift\nexec "$@"\n' >"$demo/sudo-bin/sudo"
chmod 0755 "$demo/sudo-bin/sudo"
# Run as root, everything the program and its helpers use becomes the
# application user's (copies, never the build's own files).
if [ "$(id -u)" = 0 ]; then
  chmod 0755 "$demo"
  chown -hR nobody:"$(id -gn nobody)" "$demo" "$root/build/sandbox"
fi

pids=()
cleanup() {
  # The supervisor first, or it would bring the clients back.
  QUORVELAN_INSTALL_DIR="$demo/install" /bin/sh "$demo/install/scripts/service" halt >/dev/null 2>&1 || true
  for f in "$demo"/install/var/npc_pids/npc_*.pid; do
    [ -f "$f" ] && kill "$(cat "$f")" 2>/dev/null || true
  done
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT INT TERM

coproc STANDIN { exec "$root/build/tools/standin_service" --port 0 --node-ports "$nodes" --echo-port "$echo_port" --echo-answer 203.0.113.7 --log "$demo/standin.log"; }
pids+=("$STANDIN_PID")
if ! read -r api_port <&"${STANDIN[0]}"; then
  echo "demo: the stand-in tunnel service did not start (see its message above)." >&2
  exit 1
fi

# The fake client's refused-key switch, when the demo is started with it.
extra_env=""
for v in QUORVELAN_FAKE_NPC_KEY_REFUSED QUORVELAN_FAKE_NPC_KEY_REFUSED_AFTER_MS; do
  if [ -n "${!v:-}" ]; then extra_env+=$',\n'"  \"$v\" => \"${!v//[^0-9]/}\""; fi
done

cat > "$demo/lighttpd.conf" <<CONF
server.modules = ("mod_cgi", "mod_setenv", "mod_redirect")
server.document-root = "$demo/www"
server.bind = "127.0.0.1"
server.port = $port
server.errorlog = "$demo/lighttpd-error.log"
server.follow-symlink = "enable"
url.redirect = ("^/\$" => "/cgi/ThirdParty/quorvelan/index.cgi/")
cgi.assign = (".cgi" => "")
setenv.add-environment = (
  "QUORVELAN_INSTALL_DIR" => "$demo/install",
  "QUORVELAN_API_BASES" => "http://127.0.0.1:$api_port",
  "PATH" => "$demo/sudo-bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
  "TZ" => "${TZ:-Asia/Shanghai}"$extra_env
)
CONF
lighttpd -D -f "$demo/lighttpd.conf" &
lighttpd_pid=$!
pids+=("$lighttpd_pid")
# Served only once the port answers; a lighttpd that ended (the port was
# taken after all, a bad setting) is said so, with its own words.
for _ in $(seq 50); do
  port_taken "$port" && break
  if ! kill -0 "$lighttpd_pid" 2>/dev/null; then
    echo "demo: lighttpd could not serve port $port:" >&2
    cat "$demo/lighttpd-error.log" >&2 2>/dev/null || true
    exit 1
  fi
  sleep 0.1
done
if ! port_taken "$port"; then
  echo "demo: nothing answers on port $port after 5 s; see $demo/lighttpd-error.log" >&2
  exit 1
fi
control="http://127.0.0.1:$api_port/control/nodes"
echo
echo "Quorvelan is served at  http://127.0.0.1:$port/cgi/ThirdParty/quorvelan/index.cgi/"
echo "Stand-in tunnel service http://127.0.0.1:$api_port  (demo account: demo / demo123)"
echo "Data directory          $demo/install/var"
echo
echo "Drop the second node (its client shows 连接中), and bring it back:"
echo "  curl -d '' $control/1/down"
echo "  curl -d '' $control/1/up"
echo "Make it silent (a port check times out) and up again:"
echo "  curl -d '' $control/1/silent"
echo "  curl -d '' $control/1/up"
echo "Freeze it (connections stay open, nothing is answered), or make it refuse the key; up undoes either:"
echo "  curl -d '' $control/1/freeze"
echo "  curl -d '' $control/1/refuse-key"
echo "  curl -d '' $control/1/up"
echo "Have the service say the sub-client is not connected (the page says so beside the badge, and"
echo "under it once that has lasted 5 minutes), and connected again:"
echo "  curl -d false http://127.0.0.1:$api_port/control/is-connect"
echo "  curl -d true http://127.0.0.1:$api_port/control/is-connect"
echo "Press Ctrl-C to stop."
wait "${pids[@]}"
