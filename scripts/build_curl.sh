#!/usr/bin/env bash
# Builds the program's libcurl: Debian's own curl source package (the same
# version and patches as the installed libcurl4-openssl-dev), configured
# with only what the program uses -- HTTP and HTTPS over OpenSSL, proxies
# from the environment, the threaded resolver, IPv6, Debian's CA bundle and
# directory -- as a static library. Debian's shared libcurl loads 33 further
# shared libraries (GnuTLS, Kerberos, LDAP, SSH, RTMP...) in every process,
# and the program is one process per page view.
#
#   scripts/build_curl.sh [ARCH]
# ARCH is a Debian architecture (default: this machine's). A foreign one is
# cross-compiled with Debian's cross toolchain against that architecture's
# multiarch OpenSSL (libssl-dev:ARCH); scripts/build-arm64.sh installs both.
# Installs into $QUORVELAN_CURL_PREFIX (default /opt/quorvelan-curl, or
# /opt/quorvelan-curl-ARCH for a foreign ARCH), where CMake looks for it;
# skips the work when that prefix already holds a build of the same version
# with the same options. Run by scripts/setup.sh.
set -euo pipefail
native="$(dpkg --print-architecture)"
arch="${1:-$native}"
if [[ $arch == "$native" ]]; then
  prefix="${QUORVELAN_CURL_PREFIX:-/opt/quorvelan-curl}"
else
  prefix="${QUORVELAN_CURL_PREFIX:-/opt/quorvelan-curl-$arch}"
fi

# The source is the same for every architecture: the version of this
# machine's own -dev package (named with its architecture, as a foreign one
# may be installed beside it).
version="$(dpkg-query -W -f='${Version}' "libcurl4-openssl-dev:$native")"
options=(
  --disable-shared --enable-static --with-pic
  --with-openssl --with-ca-bundle=/etc/ssl/certs/ca-certificates.crt --with-ca-path=/etc/ssl/certs
  --enable-http --enable-proxy --enable-threaded-resolver --enable-ipv6
  --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp --disable-dict
  --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smb --disable-smtp
  --disable-gopher --disable-mqtt --disable-manual --disable-ntlm --disable-ntlm-wb --disable-websockets
  --without-zlib --without-brotli --without-zstd --without-libpsl --without-librtmp --without-libidn2
  --without-nghttp2 --without-libssh2 --without-libssh --without-gssapi
  --disable-dependency-tracking
)
if [[ $arch != "$native" ]]; then
  host="$(dpkg-architecture -a "$arch" -qDEB_HOST_GNU_TYPE 2>/dev/null)"
  options+=(--host="$host")
  # Only the target's libraries: configure finds OpenSSL through pkg-config.
  export PKG_CONFIG_LIBDIR="/usr/lib/$host/pkgconfig:/usr/share/pkgconfig"
  export DEB_HOST_ARCH="$arch"
fi
stamp="$version ${options[*]}"
if [[ -f "$prefix/lib/libcurl.a" && "$(cat "$prefix/.stamp" 2>/dev/null)" == "$stamp" ]]; then
  exit 0
fi

# The source package comes from the same archive as the binaries; this
# machine's sources list may name binaries only.
if ! apt-get source --print-uris curl >/dev/null 2>&1; then
  src=/etc/apt/sources.list.d/quorvelan-src.sources
  if [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
    sed -e 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources >"$src"
  else
    grep -h '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' >"${src%.sources}.list"
  fi
  apt-get update -qq
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"
echo "building the program's libcurl ($version, $arch) in $work" >&2
apt-get source -qq "curl=$version" >/dev/null 2>&1 || apt-get source -qq curl >/dev/null
cd curl-*/
# The last two patches of Debian's series rename the library for its GnuTLS
# and NSS builds; the OpenSSL build is made without them.
for p in 99_nss.patch 90_gnutls.patch; do
  if [[ -f "debian/patches/$p" ]] && patch -R -p1 -s --dry-run <"debian/patches/$p" >/dev/null 2>&1; then
    patch -R -p1 -s <"debian/patches/$p"
  fi
done
CFLAGS="$(dpkg-buildflags --get CFLAGS)" CPPFLAGS="$(dpkg-buildflags --get CPPFLAGS)" \
  ./configure -q --prefix="$prefix" "${options[@]}" >/dev/null
make -s -C lib -j "$(nproc)" >/dev/null
rm -rf "$prefix"
make -s -C lib install >/dev/null
make -s -C include install >/dev/null
# For pkg-config in a cross build, which has no Debian libcurl of its own.
make -s install-pkgconfigDATA >/dev/null
echo "$stamp" >"$prefix/.stamp"
