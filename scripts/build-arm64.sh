#!/usr/bin/env bash
# Builds Quorvelan for arm64 NAS boxes on this x86-64 machine, with Debian's
# cross compiler and the :arm64 -dev packages installed beside the machine's
# own (multiarch). Installs what it needs first; like scripts/setup.sh, a
# second run installs nothing new.
#
#   scripts/build-arm64.sh          the release program, the supervisor and the
#                                   fake npc (build-release-arm64/, with
#                                   cmake/release.cmake)
#   scripts/build-arm64.sh --tests  the test build (build-arm64/, loopback
#                                   settings) with the unit and process-level
#                                   tests, which run under qemu-user (ctest
#                                   --test-dir build-arm64)
# Both take what runs on this machine during the build and the tests (the page
# translator; the stand-ins) from a native build in build-arm64-host/.
#
# The program's libcurl is built for arm64 by scripts/build_curl.sh arm64 into
# /opt/quorvelan-curl-arm64. QUORVELAN_JOBS sets ninja's parallel jobs; the
# CMAKE_<LANG>_COMPILER_LAUNCHER variables of the environment (ccache) apply.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
mode=release
case ${1:-} in
  "") ;;
  --tests) mode=tests ;;
  -h | --help) sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  *) echo "build-arm64: unknown argument $1" >&2; exit 1 ;;
esac

bash scripts/setup.sh

# The cross toolchain, its linker (cmake/toolchain-arm64.cmake) and the
# emulator, then the target's libraries: the :arm64 variants of what the
# program and its tests link (libcurl is our own).
host_pkgs=(g++-aarch64-linux-gnu qemu-user-static lld-16)
arm_pkgs=(libssl-dev libre2-dev libutf8proc-dev libgumbo-dev libctemplate3
  libgtest-dev libgmock-dev libcpp-httplib-dev)
# Packages without "Multi-Arch: same" cannot be installed beside this
# machine's own: apt would replace the x86-64 one. Their arm64 files are
# unpacked into a folder of their own (the toolchain file looks there).
unpacked_pkgs=(libctemplate-dev)
unpacked_root=/opt/quorvelan-arm64-deps
missing=()
for p in "${host_pkgs[@]}" "${arm_pkgs[@]/%/:arm64}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  dpkg --print-foreign-architectures | grep -qx arm64 || dpkg --add-architecture arm64
  apt-get update -qq
  # --no-remove: never at the cost of a package of this machine.
  apt-get install -y -qq --no-install-recommends --no-remove "${missing[@]}"
fi
for p in "${unpacked_pkgs[@]}"; do
  # The same version as this machine's, whose headers the build shares.
  version=$(dpkg-query -W -f='${Version}' "$p:$(dpkg --print-architecture)")
  [ "$(cat "$unpacked_root/.$p" 2>/dev/null)" = "$version" ] && continue
  work=$(mktemp -d)
  (cd "$work" && apt-get download -qq "$p:arm64=$version" 2>/dev/null)
  mkdir -p "$unpacked_root"
  dpkg-deb -x "$work"/*.deb "$unpacked_root"
  rm -rf "$work"
  sed -i "s|^prefix=/usr\$|prefix=$unpacked_root/usr|" "$unpacked_root"/usr/lib/aarch64-linux-gnu/pkgconfig/*.pc
  echo "$version" >"$unpacked_root/.$p"
done

bash scripts/build_curl.sh arm64

jobs=${QUORVELAN_JOBS:-$(nproc)}
# This machine's own build of what runs here rather than on the NAS: the page
# translator that runs during the build, and, for the tests, the tunnel client
# and stand-in service. Under user-mode emulation a process's /proc/<pid>/exe
# is the emulator, so a tunnel client or stand-in that the tests must
# recognise or start from an emulated process is this machine's build of it.
host=(page_compiler)
[ "$mode" = tests ] && host+=(fake_npc standin_service)
cmake -S . -B build-arm64-host -G Ninja -DQUORVELAN_TESTS=OFF >/dev/null
ninja -C build-arm64-host -j "$jobs" "${host[@]}"
cross=(--toolchain "$root/cmake/toolchain-arm64.cmake"
  -DQUORVELAN_PAGE_COMPILER="$root/build-arm64-host/tools/page_compiler/page_compiler")
if [ "$mode" = release ]; then
  cmake -S . -B build-release-arm64 -G Ninja "${cross[@]}" -C cmake/release.cmake \
    -DQUORVELAN_TESTS=OFF >/dev/null
  ninja -C build-release-arm64 -j "$jobs" quorvelan quorvelan_supervisor quorvelan_net fake_npc
  exit 0
fi

# Its tests run as root like the native ones: the application user the
# program then becomes is nobody.
cmake -S . -B build-arm64 -G Ninja "${cross[@]}" -DQUORVELAN_WERROR=ON -DQUORVELAN_APP_USER=nobody \
  -DQUORVELAN_RESOLV_CONF="$root/build-arm64/sandbox/resolv.conf" \
  -DQUORVELAN_HOST_TOOLS="$root/build-arm64-host/tools" >/dev/null
ninja -C build-arm64 -j "$jobs"
