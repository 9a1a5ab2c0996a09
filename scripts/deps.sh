#!/usr/bin/env bash
# Installs what building, running and testing tarnwick needs on Debian 12.
# This script owns the package list; the run and test scripts both call it.
# Usage: scripts/deps.sh [--test]   (--test adds what the browser, interop, mail and fuzz tests need)
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config ccache mold curl ca-certificates tzdata git
  libboost-dev libboost-filesystem-dev libcurl4-openssl-dev libssl-dev zlib1g-dev nlohmann-json3-dev
  libtomlplusplus-dev libsqlite3-dev libsqlitecpp-dev libre2-dev libfmt-dev libmd4c-dev
  libmd4c-html0-dev libutf8proc-dev libedit-dev libhowardhinnant-date-dev
  libgtest-dev libgmock-dev libbenchmark-dev libseccomp-dev bubblewrap
)
test_packages=(chromium tmux python3-aiosmtpd python3-websockets python3-trustme python3-protobuf protobuf-compiler python3-grpcio sqlite3 clang libclang-rt-14-dev openssl)

if [[ "${1:-}" == "--test" ]]; then
  packages+=("${test_packages[@]}")
fi
# Node.js comes with the machine; Debian's package would replace a newer one.
if ! command -v node >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo=""
  if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The browser libraries the binary embeds come from npm, pinned by the lock file.
root=$(cd "$(dirname "$0")/.." && pwd)
web="$root/webclient"
if [[ ! -f "$web/node_modules/.package-lock.json" || "$web/package-lock.json" -nt "$web/node_modules/.package-lock.json" ]]; then
  (cd "$web" && npm ci --no-audit --no-fund --loglevel=error)
fi
