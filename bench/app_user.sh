# shellcheck shell=bash
# Sourced by the benchmarks. Started as root, the program becomes the
# application user it was built for before it touches a file; a sandbox that
# user cannot enter or write, or a user missing here, turns every request
# into the 503 page, which would then be what the figures time. So, as root,
# the sandbox is handed to that user, the tunnel clients a script starts
# itself run as that user, and a first answer that is the 503 page stops the
# script. Not root: the program keeps its caller's identity and all of this
# leaves things as they are.

# bench_app_user PROGRAM: the user PROGRAM was built for, as its build
# directory's CMakeCache.txt names it; BENCH_APP_USER (default nobody) for a
# program without one beside it.
bench_app_user() {
  local cache
  cache="$(dirname "$(realpath "$1")")/CMakeCache.txt"
  if [[ -f "$cache" ]] && grep -q '^QUORVELAN_APP_USER:' "$cache"; then
    sed -n 's/^QUORVELAN_APP_USER:[A-Z]*=//p' "$cache" | head -n1
  else
    echo "${BENCH_APP_USER:-nobody}"
  fi
}

# bench_hand_over USER PATH...: as root, each PATH and everything below it
# become USER's (links themselves, never what they name); a directory given
# becomes searchable by all, so that USER reaches what lies below it.
bench_hand_over() {
  local user="$1" path
  shift
  [[ "$(id -u)" == 0 ]] || return 0
  id -u "$user" >/dev/null 2>&1 || { echo "the application user $user does not exist here" >&2; exit 1; }
  for path in "$@"; do
    [[ -d "$path" && ! -L "$path" ]] && chmod 0755 "$path"
  done
  chown -hR "$user:$(id -gn "$user")" "$@"
}

# bench_as USER: the words that run a command as USER when root (none
# otherwise), for a command whose process id must be the command's own:
#   read -r -a as_user <<<"$(bench_as nobody)"; setsid "${as_user[@]}" cmd &
bench_as() {
  [[ "$(id -u)" == 0 ]] || return 0
  echo "setpriv --reuid=$(id -u "$1") --regid=$(id -g "$1") --clear-groups --"
}

# bench_real_page PROGRAM [ARG...]: one request as the environment describes
# it; stops the script when its answer is the 503 page.
bench_real_page() {
  local head
  head="$("$@" </dev/null 2>&1 | head -c 2048 | tr -d '\r' || true)"
  if grep -q '^Status: 503' <<<"$head"; then
    echo "the program answers 503, not the page to measure:" >&2
    sed -n '/^$/,$p' <<<"$head" | sed -n '2,3p' >&2
    exit 1
  fi
}
