#!/usr/bin/env bash
# Builds the fnOS application package quorvelan-<version>-<arch>.fpk.
#
#   packaging/build-fpk.sh --npc PATH [options]   the package to install
#   packaging/build-fpk.sh --dry-run [options]    a test package carrying the
#                                                 fake tunnel client, named
#                                                 quorvelan-<version>-<arch>-dryrun.fpk
# Options:
#   --arch x86|arm     the NAS platform (default x86; arm: arm64 boxes, see
#                      scripts/build-arm64.sh)
#   --program PATH     the program. Default: for --dry-run the test build
#                      build/quorvelan (arm: build-arm64/quorvelan);
#                      otherwise a release build, made here in build-release
#                      (cmake -C cmake/release.cmake; arm: build-release-arm64
#                      by scripts/build-arm64.sh). A program whose service
#                      addresses are loopback (a test build) is refused
#                      unless --dry-run.
#   --supervisor PATH  the supervisor (default quorvelan-supervisor beside the
#                      program)
#   --network-module PATH  the program's network module, libcurl and the TLS
#                      library, which it loads from its own directory on its
#                      first network call (default quorvelan-net.so beside
#                      the program)
#   --dns-helper PATH  the DNS helper (default scripts/config_dns.sh)
#   --service PATH     the service script (default scripts/service)
#   --out DIR          output directory (default dist)
#
# The package: manifest, ICON.PNG, ICON_256.PNG, cmd/, config/, wizard/ and
# app.tgz, whose contents become target/ on the NAS:
#   bin/npc              the tunnel client
#   bin/config_dns.sh    the DNS helper, run as root through sudo
#   bin/quorvelan-supervisor  the supervisor, run through scripts/service
#   scripts/service      the service script
#   ui/index.cgi         the program, run by the NAS's web front end as CGI
#   ui/quorvelan-net.so  its network module
#   ui/config            the desktop entry
#   ui/images/icon_{64,256}.png
# The program, the supervisor and the network module go in stripped; their
# symbols stay beside the package, in <package>.debug.tgz (ui/index.cgi.debug,
# ui/quorvelan-net.so.debug, bin/quorvelan-supervisor.debug), which each of
# them names (.gnu_debuglink): unpacked into target/, a debugger finds them.
# Every entry is owned by 0:0 with its mode as set here. The archives are
# reproducible: sorted names, fixed times, gzip without a name or time.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
src=$root/packaging/fpk

die() {
  echo "build-fpk: $*" >&2
  exit 1
}

usage() {
  sed -n '2,43p' "$0" | sed 's/^# \{0,1\}//'
  exit "${1:-1}"
}

program=
supervisor=
net_module=
dns_helper=$root/scripts/config_dns.sh
service=$root/scripts/service
npc=
arch=
dry_run=0
out=$root/dist
while (($#)); do
  case $1 in
    --npc) npc=${2:?--npc needs a path}; shift 2 ;;
    --dry-run) dry_run=1; shift ;;
    --arch) arch=${2:?--arch needs x86 or arm}; shift 2 ;;
    --program) program=${2:?}; shift 2 ;;
    --supervisor) supervisor=${2:?}; shift 2 ;;
    --network-module) net_module=${2:?}; shift 2 ;;
    --dns-helper) dns_helper=${2:?}; shift 2 ;;
    --service) service=${2:?}; shift 2 ;;
    --out) out=${2:?}; shift 2 ;;
    -h | --help) usage 0 ;;
    *) echo "build-fpk: unknown argument $1" >&2; usage ;;
  esac
done

case $arch in
  "" | x86 | arm) ;;
  *) die "unknown architecture $arch: x86 or arm" ;;
esac

if [ -z "$program" ] && [ "$dry_run" = 1 ]; then
  program=$root/build/quorvelan
  [ "$arch" = arm ] && program=$root/build-arm64/quorvelan
elif [ -z "$program" ] && [ -n "$npc" ] && [ "$arch" = arm ]; then
  echo "build-fpk: building the arm64 release program in build-release-arm64" >&2
  bash "$root/scripts/build-arm64.sh" >&2 || die "the arm64 release build failed"
  program=$root/build-release-arm64/quorvelan
elif [ -z "$program" ] && [ -n "$npc" ]; then
  echo "build-fpk: building the release program in build-release" >&2
  cmake -S "$root" -B "$root/build-release" -G Ninja -C "$root/cmake/release.cmake" \
    -DQUORVELAN_TESTS=OFF >&2 || die "configuring the release build failed"
  ninja -C "$root/build-release" quorvelan quorvelan_supervisor >&2 || die "the release build failed"
  program=$root/build-release/quorvelan
fi

if [ "$dry_run" = 1 ]; then
  [ -z "$npc" ] || die "--dry-run carries the fake tunnel client; leave out --npc"
  npc=$(dirname "$program")/tools/fake_npc
  [ -f "$npc" ] || die "no fake tunnel client at $npc (build it: ninja -C build fake_npc)"
elif [ -z "$npc" ]; then
  die "no tunnel client given. The real npc is not part of this repository: pass its path with --npc PATH, or build a test package with --dry-run"
fi

[ -n "$supervisor" ] || supervisor=$(dirname "$program")/quorvelan-supervisor
[ -n "$net_module" ] || net_module=$(dirname "$program")/quorvelan-net.so

for f in "$program" "$supervisor" "$net_module" "$dns_helper" "$service" "$npc"; do
  [ -f "$f" ] || die "missing input: $f"
done

# The architecture of an ELF executable, as fnOS names it; fails for
# anything else (a script, for example).
elf_platform() {
  [ "$(head -c 4 "$1" | od -An -c | tr -d ' ')" = '177ELF' ] || return 1
  case $(od -An -tx1 -j18 -N2 "$1" | tr -d ' \n') in
    3e00) echo x86 ;;
    b700) echo arm ;;
    *) return 1 ;;
  esac
}

platform=$(elf_platform "$program") || die "$program is not an x86-64 or arm64 executable"
# The program recognises its tunnel clients by /proc/<pid>/exe: a script run
# by an interpreter would never count as running.
npc_platform=$(elf_platform "$npc") || die "$npc is not an x86-64 or arm64 executable (the tunnel client must be a binary, not a script)"
[ "$npc_platform" = "$platform" ] || die "$npc is built for $npc_platform, the program for $platform"
[ "$(elf_platform "$supervisor")" = "$platform" ] || die "$supervisor is not built for $platform like the program"
[ "$(elf_platform "$net_module")" = "$platform" ] || die "$net_module is not built for $platform like the program"
[ -z "$arch" ] || [ "$arch" = "$platform" ] || die "$program is built for $platform, not $arch"

# The program tells its version; an arm64 one is run under the emulator on an
# x86-64 machine.
run_program() {
  if [ "$platform" = arm ] && [ "$(uname -m)" != aarch64 ]; then
    "$root/scripts/run-arm64.sh" "$@"
  else
    "$@"
  fi
}

if [ "$dry_run" = 0 ]; then
  cache=$(dirname "$program")/CMakeCache.txt
  if [ -f "$cache" ] && grep -Eq '^QUORVELAN_(SITE_HOST:STRING=localhost|API_IPV4:STRING=127\.)' "$cache"; then
    die "$program was built with loopback service addresses (tests and demo only); leave out --program to build a release, or pass a build made with cmake -C cmake/release.cmake"
  fi
  # Started as root, the program becomes the user compiled into it; the
  # application centre runs the package as its app name.
  appname=$(sed -n 's/^appname *= *//p' "$root/packaging/fpk/manifest.in")
  app_user=
  [ -f "$cache" ] && app_user=$(sed -n 's/^QUORVELAN_APP_USER:STRING=//p' "$cache")
  if [ -n "$app_user" ] && [ "$app_user" != "$appname" ]; then
    die "$program was built for the application user $app_user, not the package's $appname (tests and demo only); leave out --program to build a release"
  fi
fi

# An install directory from the environment spares the program its check
# that the NAS's application directories exist.
version=$(QUORVELAN_INSTALL_DIR=/nonexistent run_program "$program" --version 2>&1) ||
  die "$program --version failed: $version"
[[ $version =~ ^[0-9][0-9A-Za-z.+~-]*$ ]] || die "unexpected version text from $program: $version"
name=quorvelan-$version-$platform
[ "$dry_run" = 1 ] && name=$name-dryrun

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct 2>/dev/null || echo 0)}

put() {  # mode, source, destination below $stage
  install -D -m "$1" "$2" "$stage/$3"
}

# The target's own objcopy: the machine's may not know arm64.
objcopy=objcopy
if [ "$platform" = arm ] && [ "$(uname -m)" != aarch64 ]; then
  objcopy=aarch64-linux-gnu-objcopy
fi
command -v "$objcopy" >/dev/null || die "no $objcopy (binutils) to strip the executables"
debug=$stage/debug
# mode, source, destination below $stage/app: stripped, its symbols in
# $debug under the same path with .debug appended.
put_stripped() {
  local symbols=$debug/$3.debug
  mkdir -p "$(dirname "$symbols")" "$(dirname "$stage/app/$3")"
  "$objcopy" --only-keep-debug "$2" "$symbols" || die "could not copy the symbols of $2"
  chmod 0644 "$symbols"
  "$objcopy" --strip-unneeded --add-gnu-debuglink="$symbols" "$2" "$stage/app/$3" ||
    die "could not strip $2"
  chmod "$1" "$stage/app/$3"
}

put 0755 "$npc" app/bin/npc
put 0755 "$dns_helper" app/bin/config_dns.sh
put_stripped 0755 "$supervisor" bin/quorvelan-supervisor
put 0755 "$service" app/scripts/service
put_stripped 0755 "$program" ui/index.cgi
put_stripped 0644 "$net_module" ui/quorvelan-net.so
put 0644 "$src/ui/config" app/ui/config
put 0644 "$src/icons/icon_64.png" app/ui/images/icon_64.png
put 0644 "$src/icons/icon_256.png" app/ui/images/icon_256.png
for entry in main install_init install_callback upgrade_init upgrade_callback \
  uninstall_init uninstall_callback config_init config_callback; do
  put 0755 "$src/cmd/lifecycle" "cmd/$entry"
done
put 0644 "$src/config/privilege" config/privilege
put 0644 "$src/config/resource" config/resource
put 0644 "$src/wizard/uninstall" wizard/uninstall
put 0644 "$src/icons/icon_64.png" ICON.PNG
put 0644 "$src/icons/icon_256.png" ICON_256.PNG
find "$stage" -type d -exec chmod 0755 {} +

archive() {  # directory, output, entries...
  local dir=$1 output=$2
  shift 2
  tar -C "$dir" --sort=name --mtime="@$SOURCE_DATE_EPOCH" --owner=0 --group=0 --numeric-owner \
    --format=gnu -cf - "$@" | gzip -9 -n >"$output"
}

archive "$stage/app" "$stage/app.tgz" bin scripts ui
checksum=$(md5sum "$stage/app.tgz" | cut -d' ' -f1)
sed -e "s/@VERSION@/$version/" -e "s/@PLATFORM@/$platform/" -e "s/@CHECKSUM@/$checksum/" \
  "$src/manifest.in" >"$stage/manifest"
chmod 0644 "$stage/manifest"

mkdir -p "$out"
find "$debug" -type d -exec chmod 0755 {} +
archive "$debug" "$out/$name.debug.tgz.tmp" bin ui
mv -f "$out/$name.debug.tgz.tmp" "$out/$name.debug.tgz"
archive "$stage" "$out/$name.fpk.tmp" manifest ICON.PNG ICON_256.PNG app.tgz cmd config wizard
mv -f "$out/$name.fpk.tmp" "$out/$name.fpk"
echo "$out/$name.fpk"
