#!/usr/bin/env bash
# Installs every Debian package the project needs. Idempotent: when everything is present it
# only checks and returns, so `make test` can call it on every run.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache mold
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  libcurl4-openssl-dev nlohmann-json3-dev libssl-dev
  libsecret-1-dev gnome-keyring dbus-daemon dbus-x11
  libgtk-3-dev libwebkit2gtk-4.1-dev webkit2gtk-driver
  libcpp-httplib-dev libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth chromium
  clang-14 libclang-rt-14-dev clang-format-14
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

# The page and the end-to-end suites share one npm project, installed from its lock file; skipped
# when already installed.
root=$(cd "$(dirname "$0")/.." && pwd)
frontend="$root/frontend"
stamp="$frontend/node_modules/.package-lock.json"
if [[ ! -f "$stamp" || "$frontend/package-lock.json" -nt "$stamp" ]]; then
  echo "Installing npm packages in frontend"
  (cd "$frontend" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
fi
