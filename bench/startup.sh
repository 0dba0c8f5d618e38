#!/usr/bin/env bash
# Start-up figures of whole CGI requests, interleaved in one run (see
# bench/README.md), against what an application author could write instead:
# a minimal C program printing a page of the same size (bench/min_cgi.c), a
# shell script that `cat`s the program's own answer, and a Go net/http/cgi
# program answering the same page (bench/go_cgi; skipped when `go` is absent).
#
#   bench/startup.sh [program [other-program]]
#
# program: the quorvelan executable (default: the release build in
# build-bench/, made here). other-program: a second build to compare with the
# first, e.g. one of an older commit, measured in the same rounds.
#
# Each round runs every command STARTUP_RUNS times (hyperfine, default 20)
# one after the other; STARTUP_ROUNDS rounds (default 10) interleave them, so
# a load that comes and goes on the shared machine falls on all of them. The
# table shows the median over all runs and their fastest and slowest (ms),
# the ratio of the medians against the C program, the
# median of minor page faults and the largest peak RSS of 10 runs
# (/usr/bin/time), and the instructions of one run (callgrind; not for Go,
# whose runtime does not run under valgrind). Instructions and page faults
# hardly depend on the load; compare wall times only within one run.
#
# Run as root, the programs become the application user they were built for
# (bench/app_user.sh; the build made here: nobody), to whom the sandbox is
# handed.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=bench/app_user.sh
source "$root/bench/app_user.sh"
build="${BENCH_BUILD_DIR:-$root/build-bench}"
rounds="${STARTUP_ROUNDS:-10}"
runs="${STARTUP_RUNS:-20}"
if [[ $# -eq 0 ]]; then
  # shellcheck disable=SC2086
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVELAN_BENCH=ON \
    -DQUORVELAN_TESTS=OFF -DQUORVELAN_APP_USER=nobody ${BENCH_CMAKE_ARGS:-} >/dev/null
  ninja -C "$build" quorvelan min_cgi >/dev/null
fi
programs=("$(realpath "${1:-$build/quorvelan}")")
[[ $# -ge 2 ]] && programs+=("$(realpath "$2")")
yardstick="${BENCH_MIN_CGI:-$build/bench/min_cgi}"
[[ -x "$yardstick" ]] || { echo "no minimal C program at $yardstick (ninja -C $build min_cgi)" >&2; exit 1; }

sandbox="$(mktemp -d)"
trap 'rm -rf "$sandbox"' EXIT

go_cgi=""
if command -v go >/dev/null; then
  if GOCACHE="$sandbox/gocache" GOPATH="$sandbox/gopath" \
    go build -o "$sandbox/go_cgi" "$root/bench/go_cgi/main.go" 2>"$sandbox/go.err"; then
    go_cgi="$sandbox/go_cgi"
  else
    echo "go build failed, Go skipped: $(cat "$sandbox/go.err")" >&2
  fi
else
  echo "no go (Debian: apt-get install golang-go): Go skipped" >&2
fi

mkdir -p "$sandbox/install/bin" "$sandbox/var" "$sandbox/in"
# Logged in without a stored password (no service call), a day of ordinary
# history: up, a 13-minute drop, up again, restated every 10 minutes.
printf '{"username":"demo","password":"","client_id":"101","server":"127.0.0.1:9","verify_key":"k","remember_password":false,"auto_start":false,"auto_daemon":false}' \
  >"$sandbox/in/config.json"
chmod 600 "$sandbox/in/config.json"
awk -v now="$(date +%s)" 'BEGIN {
  printf "%d\tsampling\t5\n", now - 86400
  for (t = now - 86400; t < now; t += 600) {
    s = (t > now - 40000 && t < now - 39220) ? "connecting" : "up"
    printf "%d\t%s\t127.0.0.1:9\n", t, s
  }
}' >"$sandbox/in/link_history"
bench_hand_over "$(bench_app_user "${programs[0]}")" "$sandbox"
export REQUEST_METHOD=GET SERVER_PROTOCOL=HTTP/1.1 SERVER_NAME=127.0.0.1 SERVER_PORT=8080 \
  SCRIPT_NAME=/cgi/ThirdParty/quorvelan/index.cgi REMOTE_ADDR=127.0.0.1 \
  QUORVELAN_INSTALL_DIR="$sandbox/install" QUORVELAN_VAR_DIR="$sandbox/var" \
  QUORVELAN_CONFIG_FILE="$sandbox/var/config.json" QUORVELAN_SKIP_PUBLIC_IP=1 \
  QUORVELAN_API_BASES=http://127.0.0.1:9

for program in "${programs[@]}"; do
  QUERY_STRING='' REQUEST_URI=/cgi/ThirdParty/quorvelan/index.cgi bench_real_page "$program"
done

mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

# faults_rss CMD...: median minor faults and largest peak RSS (KiB) of 10 runs.
faults_rss() {
  local i out
  for i in $(seq 10); do
    out="$( { /usr/bin/time -f 'TIME %R %M' "$@" </dev/null >/dev/null; } 2>&1 | grep '^TIME' | tail -n1)"
    echo "${out#TIME }"
  done | sort -n | awk '{ f[NR] = $1; if ($2 > m) m = $2 } END { print f[int((NR + 1) / 2)], m }'
}

# instructions CMD...: instructions of one run, children included.
instructions() {
  command -v valgrind >/dev/null || { echo "-"; return; }
  valgrind --tool=callgrind --trace-children=yes --callgrind-out-file=/dev/null "$@" </dev/null 2>&1 >/dev/null |
    awk '/Collected :/ { s += $NF } END { if (s) print s; else print "-" }'
}

# scenario: name, query, goal text, data directory (var: none; in: logged in)
scenarios=("logged-out page||<= 2.0x min C, < sh, <= 6 MiB")
scenarios+=("logged-in page, a day of history||<= 2.0x min C, <= 12 KB|in")
# The page's stylesheet, as the page names it (a browser fetches it once).
stylesheet="$(QUERY_STRING='' "${programs[0]}" </dev/null 2>/dev/null | grep -o 'asset=app\.[0-9a-f]*\.css' | head -n1 || true)"
if [[ -n "$stylesheet" ]]; then
  scenarios+=("page stylesheet|$stylesheet|the fastest path: <= --version")
else
  echo "the page names no stylesheet (?asset=): that row is skipped" >&2
fi
status_out="$(QUERY_STRING=view=status REQUEST_URI='/cgi/ThirdParty/quorvelan/index.cgi?view=status' \
  "${programs[0]}" </dev/null 2>/dev/null | head -c 4096 || true)"
if grep -qi '^content-type: application/json' <<<"$status_out"; then
  scenarios+=("status view|view=status|<= 2.0x min C, < sh, <= 6 MiB")
else
  echo "the program has no status view (?view=status): that row is skipped" >&2
fi
scenarios+=("--version|--version|-")

for s in "${scenarios[@]}"; do
  IFS='|' read -r name query goal dir <<<"$s"
  export QUORVELAN_VAR_DIR="$sandbox/${dir:-var}" QUORVELAN_CONFIG_FILE="$sandbox/${dir:-var}/config.json"
  args=()
  if [[ "$query" == --* ]]; then
    args=("$query")
    query=""
  fi
  export QUERY_STRING="$query" REQUEST_URI="/cgi/ThirdParty/quorvelan/index.cgi${query:+?$query}"
  "${programs[0]}" "${args[@]}" </dev/null >"$sandbox/page.out"
  bytes="$(wc -c <"$sandbox/page.out")"
  # The shell script answers the program's own bytes; Go the same body.
  printf '#!/bin/sh\nexec cat %q\n' "$sandbox/page.out" >"$sandbox/cat.sh"
  chmod +x "$sandbox/cat.sh"
  python3 - "$sandbox/page.out" "$sandbox/body.out" "$sandbox/ctype" <<'PY'
import sys
data = open(sys.argv[1], 'rb').read()
head, sep, body = data.partition(b'\r\n\r\n')
if not sep:
    head, sep, body = data.partition(b'\n\n')
ctype = b'text/plain'
for line in head.splitlines():
    if line.lower().startswith(b'content-type:'):
        ctype = line.split(b':', 1)[1].strip()
open(sys.argv[2], 'wb').write(body if sep else data)
open(sys.argv[3], 'wb').write(ctype)
PY
  labels=() commands=()
  for i in "${!programs[@]}"; do
    labels+=("quorvelan$( ((${#programs[@]} == 1)) || echo " #$((i + 1))")")
    commands+=("${programs[$i]}${args[*]:+ ${args[*]}}")
  done
  labels+=("minimal C" "shell cat")
  commands+=("$yardstick $bytes" "$sandbox/cat.sh")
  if [[ -n "$go_cgi" && -z "${args[*]}" ]]; then
    labels+=("Go net/http/cgi")
    commands+=("$go_cgi $sandbox/body.out $(cat "$sandbox/ctype")")
  fi
  rm -f "$sandbox"/round-*.json
  for r in $(seq "$rounds"); do
    hyperfine -N --warmup 3 --runs "$runs" --style none --export-json "$sandbox/round-$r.json" \
      "${commands[@]}" >/dev/null 2>&1
  done
  printf '\n== %s (%s bytes; %s rounds of %s runs, interleaved)  goal: %s\n' "$name" "$bytes" "$rounds" "$runs" "$goal"
  printf '%-20s %10s %15s %9s %13s %10s %14s\n' command "median" "min-max" "vs min C" "minor faults" "peak RSS" \
    "instructions"
  medians="$(python3 - "$sandbox" "${#commands[@]}" <<'PY'
import json, glob, statistics, sys
d, n = sys.argv[1], int(sys.argv[2])
times = [[] for _ in range(n)]
for f in sorted(glob.glob(d + '/round-*.json')):
    for i, r in enumerate(json.load(open(f))['results']):
        times[i].extend(r['times'])
print(' '.join('%.6f' % statistics.median(t) for t in times))
print(' '.join('%.2f-%.2f' % (min(t) * 1000, max(t) * 1000) for t in times))
PY
)"
  read -r -a med <<<"$(head -n 1 <<<"$medians")"
  read -r -a spread <<<"$(tail -n 1 <<<"$medians")"
  base="${med[${#programs[@]}]}"
  for i in "${!commands[@]}"; do
    read -r -a cmd <<<"${commands[$i]}"
    read -r faults rss <<<"$(faults_rss "${cmd[@]}")"
    ins="-"
    [[ "${labels[$i]}" != Go* ]] && ins="$(instructions "${cmd[@]}")"
    printf '%-20s %7.2f ms %15s %8.2fx %13s %6s MiB %14s\n' "${labels[$i]}" \
      "$(awk -v t="${med[$i]}" 'BEGIN { print t * 1000 }')" "${spread[$i]} ms" \
      "$(awk -v a="${med[$i]}" -v b="$base" 'BEGIN { print a / b }')" "$faults" "$(mib "$rss")" "$ins"
  done
done
