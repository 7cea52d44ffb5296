#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and the local stack need.
# Idempotent: a second run only checks that everything is there.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libgrpc++-dev protobuf-compiler-grpc protobuf-compiler libprotobuf-dev
  libhiredis-dev
  libpqxx-dev libpq-dev
  libexpected-dev libcli11-dev
  zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  prometheus-cpp-dev python3-prometheus-client
  redis-server postgresql
  python3
  dpkg-dev
  nodejs node-ws chromium
)
# Some Node.js builds bring npm along; Debian's own needs its package.
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
