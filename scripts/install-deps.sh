#!/usr/bin/env bash
# Installs every Debian package the project needs. Idempotent: when everything is present it
# only checks and returns, so `make test` can call it on every run.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  libcurl4-openssl-dev nlohmann-json3-dev libssl-dev
  libsecret-1-dev gnome-keyring dbus-daemon dbus-x11
  libgtk-3-dev libwebkit2gtk-4.1-dev webkit2gtk-driver
  libcpp-httplib-dev libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth chromium
  clang-14 libclang-rt-14-dev
  nginx
  fonts-noto-cjk
  desktop-file-utils appstream libxml2-utils
  dpkg-dev lintian
)

missing=()
for p in "${PACKAGES[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]} > 0)); then
  echo "Installing missing packages: ${missing[*]}"
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Front-end and end-to-end test packages, from their lock files; skipped when already installed.
root=$(cd "$(dirname "$0")/.." && pwd)
for dir in "$root/frontend" "$root/tests/e2e"; do
  [[ -f "$dir/package-lock.json" ]] || continue
  stamp="$dir/node_modules/.package-lock.json"
  if [[ ! -f "$stamp" || "$dir/package-lock.json" -nt "$stamp" ]]; then
    echo "Installing npm packages in ${dir#$root/}"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  fi
done
