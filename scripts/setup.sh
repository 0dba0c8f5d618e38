#!/usr/bin/env bash
# Installs every Debian package the project needs. Idempotent: a second run
# installs nothing new. Used by both README commands and by CI.
set -euo pipefail
pkgs=(
  build-essential cmake ninja-build pkg-config
  libcurl4-openssl-dev nlohmann-json3-dev libre2-dev libutf8proc-dev
  libctemplate-dev libgumbo-dev libcpp-httplib-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  lighttpd curl ca-certificates sudo python3
  # The real-tunnel tests cut a line inside a network namespace of their own.
  nftables iproute2
  clang clang-16 libclang-rt-16-dev hyperfine time
  chromium
  # Chinese text and emoji in the browser tests' screenshots.
  fonts-wqy-microhei fonts-noto-color-emoji
)
# A machine may carry its own Node.js build (with npm inside); only add
# Debian's when there is none.
command -v npm >/dev/null 2>&1 || pkgs+=(nodejs npm)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The program's own small static libcurl (see the script).
bash "$(dirname "$0")/build_curl.sh"
