#!/bin/sh
# Runs a test binary against a real gnome-keyring on a private D-Bus session, with a throw-away
# home and keyring password, so keyring tests never touch the developer's own keyring.
#
#   run-with-keyring.sh BINARY [ARGS...]
#
# Without dbus-run-session or gnome-keyring-daemon the binary still runs and skips its keyring
# tests with the reason, except in CI (CI=true), where that is a failure.
set -u

if [ "${1:-}" = "--inside-session" ]; then
  shift
  password=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  printf '%s' "$password" | gnome-keyring-daemon --unlock --components=secrets >/dev/null || {
    echo "run-with-keyring: gnome-keyring-daemon failed to start" >&2
    exit 1
  }
  unset password

  owner() {
    dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
      org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null |
      awk '/uint32/ { print $2 }'
  }
  pid=""
  tries=0
  while [ -z "$pid" ]; do
    pid=$(owner)
    [ -n "$pid" ] && break
    tries=$((tries + 1))
    if [ "$tries" -ge 100 ]; then
      echo "run-with-keyring: the keyring did not appear on the session bus within 10 s" >&2
      exit 1
    fi
    sleep 0.1
  done

  VELDRIN_KEYRING=1 "$@"
  rc=$?

  # Stop the daemon we started before the home it writes to is removed.
  kill "$pid" 2>/dev/null
  tries=0
  while kill -0 "$pid" 2>/dev/null && [ "$tries" -lt 100 ]; do
    tries=$((tries + 1))
    sleep 0.1
  done
  exit "$rc"
fi

missing=""
for tool in dbus-run-session dbus-send gnome-keyring-daemon; do
  command -v "$tool" >/dev/null 2>&1 || missing="$missing $tool"
done
if [ -n "$missing" ]; then
  if [ "${CI:-}" = "true" ]; then
    echo "run-with-keyring: not installed:$missing" >&2
    exit 1
  fi
  VELDRIN_KEYRING_UNAVAILABLE="not installed:$missing" exec "$@"
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/veldrin-keyring-XXXXXX") || exit 1
trap 'rm -rf "$tmp"' EXIT INT TERM
mkdir -p "$tmp/home" "$tmp/config" "$tmp/data" "$tmp/cache" "$tmp/run"
chmod 700 "$tmp/run"

env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u GNOME_KEYRING_CONTROL \
  HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/config" XDG_DATA_HOME="$tmp/data" XDG_CACHE_HOME="$tmp/cache" \
  XDG_RUNTIME_DIR="$tmp/run" VELDRIN_KEYRING_HOME="$tmp" \
  dbus-run-session -- sh "$0" --inside-session "$@"
exit $?
