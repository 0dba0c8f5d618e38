#!/usr/bin/env bash
# The read-only status view and the link history, measured as whole CGI
# processes (see bench/README.md, "Status view and link history"):
#   - the logged-out page, the yardstick the status view is held to;
#   - the status view and the logged-in page (no password stored, so no
#     service call) with two live tunnel clients and a day of ordinary
#     history, then with seven days of a node flapping every minute.
# Median wall time of BENCH_RUNS runs (hyperfine) and the largest peak RSS of
# 10 runs (/usr/bin/time). Everything stays on 127.0.0.1.
#
# Environment: BENCH_RUNS (default 200), BENCH_BUILD_DIR (default
# build-bench, built here in a release configuration unless it holds the
# program, the stand-in and the fake client already).
#
# Run as root, the program becomes the application user it was built for
# (bench/app_user.sh; the build made here: nobody): the sandbox is handed to
# that user, and the clients run as that user, as the program's own would.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=bench/app_user.sh
source "$root/bench/app_user.sh"
build="${BENCH_BUILD_DIR:-$root/build-bench}"
runs="${BENCH_RUNS:-200}"

if [[ ! -x "$build/quorvelan" || ! -x "$build/tools/standin_service" || ! -x "$build/tools/fake_npc" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVELAN_BENCH=ON -DQUORVELAN_TESTS=OFF \
    -DQUORVELAN_APP_USER=nobody >/dev/null
  ninja -C "$build" quorvelan standin_service fake_npc >/dev/null
fi
program="$build/quorvelan"
app_user="$(bench_app_user "$program")"
read -r -a as_app_user <<<"$(bench_as "$app_user")"
sandbox="$(mktemp -d)"
groups=()
cleanup() {
  for g in "${groups[@]}"; do kill -- "-$g" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$sandbox"
}
trap cleanup EXIT

# Two nodes that accept connections, and a client of ours for each.
setsid "$build/tools/standin_service" --port 0 --node-ports 0,0 >"$sandbox/standin.out" 2>/dev/null &
groups+=("$!")
for _ in $(seq 100); do
  [[ $(wc -l <"$sandbox/standin.out") -ge 2 ]] && break
  sleep 0.05
done
nodes="$(sed -n 's/^nodes //p' "$sandbox/standin.out")"
[[ -n "$nodes" ]] || { echo "stand-in service did not start" >&2; exit 1; }
install="$sandbox/install"
mkdir -p "$install/bin" "$sandbox/out" "$sandbox/in/npc_pids"
cp "$build/tools/fake_npc" "$install/bin/npc"
bench_hand_over "$app_user" "$sandbox"
for node in ${nodes//,/ }; do
  setsid "${as_app_user[@]}" "$install/bin/npc" "-server=$node" -vkey=demo-vkey-0001 -type=tcp </dev/null >/dev/null 2>&1 &
  groups+=("$!")
  echo "$!" >"$sandbox/in/npc_pids/npc_${node//[^A-Za-z0-9]/_}.pid"
done
first="${nodes%%,*}"
printf '{"username":"demo","password":"","client_id":"101","server":"%s","verify_key":"k","remember_password":false,"auto_start":false,"auto_daemon":true}' \
  "$first" >"$sandbox/in/config.json"
chmod 600 "$sandbox/in/config.json"
bench_hand_over "$app_user" "$sandbox"

now=$(date +%s)
day_history() {  # a day: up, a 13-minute drop, up again, restated every 10 min
  awk -v now="$now" -v a="$first" 'BEGIN {
    printf "%d\tsampling\t5\n", now - 86400
    for (t = now - 86400; t < now; t += 600) {
      s = (t > now - 40000 && t < now - 39220) ? "connecting" : "up"
      printf "%d\t%s\t%s\n", t, s, a
    }
  }'
}
week_flapping() {  # seven days of a node dropping for 30 s every minute
  awk -v now="$now" -v a="$first" 'BEGIN {
    printf "%d\tsampling\t5\n", now - 7 * 86400
    for (t = now - 7 * 86400; t < now; t += 60) printf "%d\tup\t%s\n%d\tdown\t%s\n", t, a, t + 30, a
  }'
}

export REQUEST_METHOD=GET SERVER_PROTOCOL=HTTP/1.1 SERVER_NAME=127.0.0.1 SERVER_PORT=8080 \
  SCRIPT_NAME=/cgi/ThirdParty/quorvelan/index.cgi REMOTE_ADDR=127.0.0.1 \
  QUORVELAN_INSTALL_DIR="$install" QUORVELAN_API_BASES="http://127.0.0.1:9" QUORVELAN_SKIP_PUBLIC_IP=1 TZ=Asia/Shanghai

mib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }
row() {  # name, data directory, query
  export QUORVELAN_VAR_DIR="$2" QUORVELAN_CONFIG_FILE="$2/config.json" QUERY_STRING="$3" \
    REQUEST_URI="/cgi/ThirdParty/quorvelan/index.cgi${3:+?$3}"
  local bytes rss=0 r
  bench_hand_over "$app_user" "$2"
  bench_real_page "$program"
  bytes="$("$program" </dev/null | wc -c)"
  hyperfine -N --warmup 10 --runs "$runs" --style none --export-csv "$sandbox/h.csv" "$program" >/dev/null 2>&1
  for _ in $(seq 10); do
    r="$( { /usr/bin/time -f '%M' "$program" </dev/null >/dev/null; } 2>&1 | tail -n1)"
    (( r > rss )) && rss=$r
  done
  printf '%-44s %8.2f ms %12s %9s bytes\n' "$1" "$(awk -F, 'NR == 2 { print $4 * 1000 }' "$sandbox/h.csv")" \
    "$(mib "$rss")" "$bytes"
}

printf '\n== Status view and link history (median of %s runs, peak RSS of 10)\n' "$runs"
printf '%-44s %11s %12s %15s\n' request time "peak RSS" answer
row "logged-out page" "$sandbox/out" ""
day_history >"$sandbox/in/link_history"
row "status view, a day of history" "$sandbox/in" "view=status"
row "logged-in page, a day of history" "$sandbox/in" ""
week_flapping >"$sandbox/in/link_history"
printf '(seven days flapping: %s lines, %s bytes)\n' "$(wc -l <"$sandbox/in/link_history")" \
  "$(wc -c <"$sandbox/in/link_history")"
row "status view, 7 days flapping every minute" "$sandbox/in" "view=status"
row "logged-in page, 7 days flapping every minute" "$sandbox/in" ""
rm -f "$sandbox/in/link_history"
row "logged-in page, no history" "$sandbox/in" ""
