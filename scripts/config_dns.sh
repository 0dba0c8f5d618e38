#!/bin/sh
# Quorvelan DNS helper, installed as bin/config_dns.sh and run as root
# (directly, or by the application's user through "sudo -n" with a
# password-less rule for exactly this path). It makes the resolver file
# name the AliDNS servers 223.5.5.5 and 223.6.6.6.
#
# - The two servers come first and replace the file's other "nameserver"
#   lines: the C library consults at most three, in order, and the user
#   asked to switch away from servers that do not work. Every other line
#   (search, domain, options, sortlist, comments) is kept in its order.
# - The file as it was before the first run is kept next to it as
#   <file>.quorvelan.bak. Later runs leave that backup alone, so it always
#   holds the system's own setting, never one of ours.
# - A symbolic link (systemd-resolved's stub-resolv.conf, a NetworkManager
#   or resolvconf file under /run) is replaced by a regular file rather than
#   written through: the file it points to belongs to a daemon that rewrites
#   it, and changing it would change what that daemon serves to everyone
#   else. The link itself is what the backup keeps, so moving the backup
#   back restores the old arrangement.
# - The new file is written next to the old one and renamed over it, so a
#   reader sees the old file or the new one, never half of one.
#
# QUORVELAN_RESOLV_CONF names another resolver file; only tests set it.
# sudo's env_reset drops it, so the application's user cannot point a root
# run at another file.
#
# Exit status 0 on success. On failure one short line on the output (the
# page shows it after "DNS 配置失败: ") and a non-zero status.

PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH
umask 022

conf=${QUORVELAN_RESOLV_CONF:-/etc/resolv.conf}
backup=$conf.quorvelan.bak

fail() {
  printf '%s\n' "$1"
  exit 1
}

case $conf in
  */*) dir=${conf%/*} ;;
  *) dir=. ;;
esac
[ -n "$dir" ] || dir=/

# A directory here would swallow the new file on the final rename.
[ -d "$conf" ] && fail "$conf 是目录，无法写入 DNS 配置"

if [ ! -e "$backup" ] && [ ! -L "$backup" ]; then
  if [ -L "$conf" ] || [ -e "$conf" ]; then
    # -P copies a link as a link; -p keeps a regular file's mode and owner.
    cp -P -p "$conf" "$backup" 2>/dev/null || fail "无法备份 $conf"
  fi
fi

tmp=$dir/.${conf##*/}.quorvelan.$$
rm -f "$tmp"
# noclobber: the temporary name must be ours, not a link planted there.
if ! (set -C && : >"$tmp") 2>/dev/null; then
  fail "无法在 $dir 中写入临时文件"
fi

if ! {
  printf 'nameserver 223.5.5.5\nnameserver 223.6.6.6\n'
  # A dangling link contributes nothing.
  if [ -e "$conf" ]; then awk '$1 != "nameserver"' "$conf"; fi
} >>"$tmp" 2>/dev/null; then
  rm -f "$tmp"
  fail "无法生成新的 $conf"
fi

chmod 0644 "$tmp" 2>/dev/null || {
  rm -f "$tmp"
  fail "无法设置 $tmp 的权限"
}
# rename(2) replaces a symbolic link itself, not the file it points to.
mv -f "$tmp" "$conf" 2>/dev/null || {
  rm -f "$tmp"
  fail "无法替换 $conf"
}
exit 0
