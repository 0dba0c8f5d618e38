#!/usr/bin/env bash
# The package build: a dry-run package's layout, manifest, archive contents,
# JSON files and icons, and the build's refusals.
source "$(dirname "$0")/lib.sh"

fpk=$(dry_run_package) && [ -n "$fpk" ] || exit 1
version=$(QUORVELAN_INSTALL_DIR=/nonexistent run_built "$build/quorvelan" --version)
# The ELF machine of the platform's executables, and of the other platform.
case $platform in
  arm) machine=b700 other=x86 ;;
  *) machine=3e00 other=arm ;;
esac

# "mode owner name" of every entry of a gzip tar.
listing() { tar -tvzf "$1" | awk '{print $1, $2, $NF}'; }
app_tgz() { tar -xzOf "$fpk" app.tgz; }
manifest_value() { tar -xzOf "$fpk" manifest | sed -n "s/^$1 *= *//p"; }
json_ok() { node -e 'JSON.parse(require("fs").readFileSync(0, "utf8"))'; }
# What of an ELF file runs: its build ID and the bytes of its code, which
# stripping must leave as they are.
code_of() {
  local offset size
  read -r offset size < <(readelf -W -S "$1" | sed 's/^ *\[ *[0-9]*\]//' | awk '$1 == ".text" { print $4, $5 }')
  [ -n "$size" ] || { echo "no code in $1"; return; }
  echo "$(build_id "$1") $(tail -c +$((0x$offset + 1)) "$1" | head -c $((0x$size)) | md5sum | cut -d' ' -f1)"
}
build_id() { readelf -n "$1" 2>/dev/null | awk '/Build ID:/ { print $3 }'; }
# Section names of an ELF file, one a line.
sections() { readelf -W -S "$1" 2>/dev/null | sed -n 's/^ *\[ *[0-9]*\] \([^ ]*\).*/\1/p'; }

test_layout() {
  case_begin "the package has the platform's layout, every entry owned by 0:0"
  expect_eq "file name" "$(basename "$fpk")" "quorvelan-$version-$platform-dryrun.fpk"
  expect_eq "entries" "$(listing "$fpk")" "$(cat <<'LIST'
-rw-r--r-- 0/0 manifest
-rw-r--r-- 0/0 ICON.PNG
-rw-r--r-- 0/0 ICON_256.PNG
-rw-r--r-- 0/0 app.tgz
drwxr-xr-x 0/0 cmd/
-rwxr-xr-x 0/0 cmd/config_callback
-rwxr-xr-x 0/0 cmd/config_init
-rwxr-xr-x 0/0 cmd/install_callback
-rwxr-xr-x 0/0 cmd/install_init
-rwxr-xr-x 0/0 cmd/main
-rwxr-xr-x 0/0 cmd/uninstall_callback
-rwxr-xr-x 0/0 cmd/uninstall_init
-rwxr-xr-x 0/0 cmd/upgrade_callback
-rwxr-xr-x 0/0 cmd/upgrade_init
drwxr-xr-x 0/0 config/
-rw-r--r-- 0/0 config/privilege
-rw-r--r-- 0/0 config/resource
drwxr-xr-x 0/0 wizard/
-rw-r--r-- 0/0 wizard/uninstall
LIST
)"
  expect_eq "app.tgz entries" "$(listing <(app_tgz))" "$(cat <<'LIST'
drwxr-xr-x 0/0 bin/
-rwxr-xr-x 0/0 bin/config_dns.sh
-rwxr-xr-x 0/0 bin/npc
-rwxr-xr-x 0/0 bin/quorvelan-supervisor
drwxr-xr-x 0/0 scripts/
-rwxr-xr-x 0/0 scripts/service
drwxr-xr-x 0/0 ui/
-rw-r--r-- 0/0 ui/config
drwxr-xr-x 0/0 ui/images/
-rw-r--r-- 0/0 ui/images/icon_256.png
-rw-r--r-- 0/0 ui/images/icon_64.png
-rwxr-xr-x 0/0 ui/index.cgi
-rw-r--r-- 0/0 ui/quorvelan-net.so
LIST
)"
  mkdir -p "$case_dir/app"
  app_tgz | tar -xzf - -C "$case_dir/app"
  local packed built
  while read -r packed built; do
    expect_eq "$packed is $built, stripped" "$(code_of "$case_dir/app/$packed")" "$(code_of "$build/$built")"
  done <<'TABLE'
ui/index.cgi quorvelan
ui/quorvelan-net.so quorvelan-net.so
bin/quorvelan-supervisor quorvelan-supervisor
TABLE
  expect_true "bin/npc is the fake client" cmp -s "$case_dir/app/bin/npc" "$build/tools/fake_npc"
  expect_true "bin/config_dns.sh is the DNS helper" cmp -s "$case_dir/app/bin/config_dns.sh" "$root/scripts/config_dns.sh"
  expect_true "scripts/service is the service script" cmp -s "$case_dir/app/scripts/service" "$root/scripts/service"
  # A NAS runs only code of its own processor; ELF header: class 64-bit,
  # little-endian, an executable or shared object, the machine. Every ELF
  # file of the package counts, a loadable module as much as a program.
  local f
  for f in ui/index.cgi bin/quorvelan-supervisor bin/npc; do
    [ "$(head -c 4 "$case_dir/app/$f" | od -An -c | tr -d ' ')" = '177ELF' ] || fail "$f is not an ELF file"
  done
  while IFS= read -r f; do
    [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
    expect_eq "${f#"$case_dir/app/"} is a 64-bit ELF for $platform" \
      "$(od -An -tx1 -N6 "$f" | tr -d ' \n') $(od -An -tx1 -j16 -N4 "$f" | tr -d ' \n' | sed 's/^0[23]00/elf-/')" \
      "7f454c460201 elf-$machine"
  done < <(find "$case_dir/app" -type f)
}

test_debug_symbols() {
  case_begin "the executables are stripped, their symbols beside the package where each names them"
  local symbols=${fpk%.fpk}.debug.tgz
  expect_eq "symbols' entries" "$(listing "$symbols")" "$(cat <<'LIST'
drwxr-xr-x 0/0 bin/
-rw-r--r-- 0/0 bin/quorvelan-supervisor.debug
drwxr-xr-x 0/0 ui/
-rw-r--r-- 0/0 ui/index.cgi.debug
-rw-r--r-- 0/0 ui/quorvelan-net.so.debug
LIST
)"
  mkdir -p "$case_dir/app" "$case_dir/debug"
  app_tgz | tar -xzf - -C "$case_dir/app"
  tar -xzf "$symbols" -C "$case_dir/debug"
  local f
  for f in ui/index.cgi ui/quorvelan-net.so bin/quorvelan-supervisor; do
    expect_false "$f has no symbol table" grep -qx .symtab <(sections "$case_dir/app/$f")
    expect_false "$f has no debugging information" grep -qx .debug_info <(sections "$case_dir/app/$f")
    expect_eq "$f names its symbols" \
      "$(readelf -W --string-dump=.gnu_debuglink "$case_dir/app/$f" | sed -n 's/^ *\[ *0\] *//p')" "$(basename "$f").debug"
    expect_true "$f.debug has the symbol table" grep -qx .symtab <(sections "$case_dir/debug/$f.debug")
    expect_true "$f.debug has the debugging information" grep -qx .debug_info <(sections "$case_dir/debug/$f.debug")
    expect_eq "$f.debug is of the same build" "$(build_id "$case_dir/debug/$f.debug")" "$(build_id "$case_dir/app/$f")"
  done
}

test_lean_start() {
  case_begin "the executables start lean: only the C library, relocations packed, hardened"
  mkdir -p "$case_dir/app"
  app_tgz | tar -xzf - -C "$case_dir/app"
  local f dynamic
  for f in ui/index.cgi ui/quorvelan-net.so bin/quorvelan-supervisor; do
    dynamic=$(readelf -W -d "$case_dir/app/$f")
    expect_eq "$f loads" "$(sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' <<<"$dynamic" | grep -v '^ld-linux-' | tr '\n' ' ')" "libc.so.6 "
    # A search path of the build machine would be searched for the C library at every start.
    expect_false "$f has no search path of its own" grep -Eq '\((RPATH|RUNPATH)\)' <<<"$dynamic"
    expect_true "$f has its relative relocations packed" grep -q '(RELR)' <<<"$dynamic"
    expect_true "$f is bound at start" grep -Eq '\(FLAGS\).*BIND_NOW' <<<"$dynamic"
    expect_true "$f has a read-only area after relocation" grep -q GNU_RELRO <(readelf -W -l "$case_dir/app/$f")
    expect_true "$f has the stack protector" grep -q ' __stack_chk_fail' <(readelf -W --dyn-syms "$case_dir/app/$f")
  done
  for f in ui/index.cgi bin/quorvelan-supervisor; do
    expect_true "$f is position-independent" grep -Eq '\(FLAGS_1\).*PIE' <(readelf -W -d "$case_dir/app/$f")
  done
}

test_manifest() {
  case_begin "the manifest names the application and the checksum of app.tgz"
  local key want
  while read -r key want; do
    expect_eq "manifest $key" "$(manifest_value "$key")" "$want"
  done <<TABLE
appname quorvelan
version $version
source thirdparty
platform $platform
desktop_uidir ui
desktop_applaunchname quorvelan.main
checkport false
ctl_stop true
checksum $(app_tgz | md5sum | cut -d' ' -f1)
TABLE
  for key in display_name desc maintainer distributor os_min_version; do
    [ -n "$(manifest_value "$key")" ] || fail "manifest $key is empty"
  done
  expect_eq "every line is key = value" "$(tar -xzOf "$fpk" manifest | grep -cv '^[a-z_]* *= .')" 0
}

test_json_files() {
  case_begin "the JSON files parse and the desktop entry opens the CGI page"
  local f
  for f in config/privilege config/resource wizard/uninstall; do
    tar -xzOf "$fpk" "$f" | json_ok || fail "$f is not valid JSON"
  done
  expect_eq "privilege" "$(tar -xzOf "$fpk" config/privilege)" '{"defaults":{"run-as":"root"}}'
  expect_eq "resource" "$(tar -xzOf "$fpk" config/resource)" '{"data-share":{"shares":[]}}'
  expect_eq "the wizard's question is the one the uninstall acts on" \
    "$(tar -xzOf "$fpk" wizard/uninstall | node -e '
      const w = JSON.parse(require("fs").readFileSync(0, "utf8"));
      const q = w.flatMap(s => s.items).find(i => i.field);
      console.log(q.field, q.options.map(o => o.value).join(","))')" "wizard_delete_data false,true"
  expect_eq "ui/config" "$(app_tgz | tar -xzOf - ui/config | node -e '
    const c = JSON.parse(require("fs").readFileSync(0, "utf8"));
    const keys = Object.keys(c[".url"]);
    const e = c[".url"]["quorvelan.main"];
    console.log(keys.join(","), e.icon, e.type, JSON.stringify(e.protocol), e.url, e.allUsers,
                e.control.accessPerm, e.title.length > 0)')" \
    'quorvelan.main images/icon_{0}.png iframe "" /cgi/ThirdParty/quorvelan/index.cgi/ false readonly true'
}

test_icons() {
  case_begin "icons are PNG images of 64 and 256 pixels"
  local file want
  while read -r file want; do
    mkdir -p "$case_dir/x"
    if [[ $file == app/* ]]; then
      app_tgz | tar -xzOf - "${file#app/}" >"$case_dir/x/icon"
    else
      tar -xzOf "$fpk" "$file" >"$case_dir/x/icon"
    fi
    expect_eq "$file signature" "$(od -An -tx1 -N8 "$case_dir/x/icon" | tr -d ' \n')" 89504e470d0a1a0a
    expect_eq "$file size" "$(od -An -tu1 -j16 -N8 "$case_dir/x/icon" |
      awk '{print ($1*16777216 + $2*65536 + $3*256 + $4) "x" ($5*16777216 + $6*65536 + $7*256 + $8)}')" "$want"
  done <<'TABLE'
ICON.PNG 64x64
ICON_256.PNG 256x256
app/ui/images/icon_64.png 64x64
app/ui/images/icon_256.png 256x256
TABLE
}

test_reproducible() {
  case_begin "the same inputs give the same package, byte for byte"
  local again
  again=$("$root/packaging/build-fpk.sh" --dry-run --program "$build/quorvelan" --out "$case_dir/dist")
  expect_true "identical" cmp -s "$fpk" "$again"
  expect_true "the same symbols" cmp -s "${fpk%.fpk}.debug.tgz" "${again%.fpk}.debug.tgz"
}

test_refusals() {
  case_begin "the build stops with a clear message instead of packaging the wrong thing"
  printf '#!/bin/sh\nexit 0\n' >"$case_dir/npc.sh"
  chmod +x "$case_dir/npc.sh"
  mkdir -p "$case_dir/loopback"
  cp "$build/quorvelan" "$case_dir/loopback/quorvelan"
  cp "$build/quorvelan-supervisor" "$case_dir/loopback/quorvelan-supervisor"
  cp "$build/quorvelan-net.so" "$case_dir/loopback/quorvelan-net.so"
  printf 'QUORVELAN_SITE_HOST:STRING=localhost\n' >"$case_dir/loopback/CMakeCache.txt"
  mkdir -p "$case_dir/other-user"
  cp "$build/quorvelan" "$build/quorvelan-supervisor" "$build/quorvelan-net.so" "$case_dir/other-user/"
  printf 'QUORVELAN_SITE_HOST:STRING=example.invalid\nQUORVELAN_API_IPV4:STRING=192.0.2.1\nQUORVELAN_APP_USER:STRING=nobody\n' \
    >"$case_dir/other-user/CMakeCache.txt"
  cp "$build/quorvelan" "$case_dir/release-quorvelan"
  cp "$build/quorvelan-supervisor" "$case_dir/quorvelan-supervisor"
  cp "$build/quorvelan-net.so" "$case_dir/quorvelan-net.so"
  local args want got
  while IFS='|' read -r args want; do
    got=$(eval "\"$root/packaging/build-fpk.sh\" $args --out \"$case_dir/out\"" 2>&1 >/dev/null)
    expect_eq "status for [$args]" "$?" 1
    [[ $got == *"$want"* ]] || fail "message for [$args]: got [$got], want it to contain [$want]"
  done <<TABLE
--program "$case_dir/release-quorvelan"|build-fpk: no tunnel client given. The real npc is not part of this repository: pass its path with --npc PATH, or build a test package with --dry-run
--program "$case_dir/release-quorvelan" --npc "$case_dir/npc.sh"|is not an x86-64 or arm64 executable (the tunnel client must be a binary, not a script)
--program "$case_dir/release-quorvelan" --npc "$case_dir/missing"|build-fpk: missing input: $case_dir/missing
--program "$case_dir/loopback/quorvelan" --npc "$build/tools/fake_npc"|was built with loopback service addresses
--program "$case_dir/other-user/quorvelan" --npc "$build/tools/fake_npc"|was built for the application user nobody, not the package's quorvelan
--program "$case_dir/release-quorvelan" --npc "$build/tools/fake_npc" --supervisor "$case_dir/missing"|build-fpk: missing input: $case_dir/missing
--program "$case_dir/release-quorvelan" --npc "$build/tools/fake_npc" --network-module "$case_dir/missing"|build-fpk: missing input: $case_dir/missing
--program "$case_dir/release-quorvelan" --npc "$build/tools/fake_npc" --network-module "$case_dir/npc.sh"|npc.sh is not built for
--dry-run --npc "$build/tools/fake_npc"|--dry-run carries the fake tunnel client; leave out --npc
--program "$case_dir/release-quorvelan" --npc "$build/tools/fake_npc" --arch $other|is built for $platform, not $other
--dry-run --program "$build/quorvelan" --arch mips|build-fpk: unknown architecture mips: x86 or arm
TABLE
  expect_false "no package written" compgen -G "$case_dir/out/*.fpk"
  "$root/packaging/build-fpk.sh" --program "$case_dir/release-quorvelan" --npc "$build/tools/fake_npc" \
    --out "$case_dir/out" >/dev/null
  expect_true "a release package with a given client" test -f "$case_dir/out/quorvelan-$version-$platform.fpk"
}

run_tests
