#!/bin/sh
# Installs the build into a temporary prefix and checks what a desktop expects there: both programs,
# a valid .desktop entry, valid AppStream metainfo, the icon, and a user unit that starts the
# installed headless program.
#
#   install.test.sh BUILD_DIR
set -eu
build=$1
prefix=$(mktemp -d "${TMPDIR:-/tmp}/veldrin-install-XXXXXX")
trap 'rm -rf "$prefix"' EXIT INT TERM

cmake --install "$build" --prefix "$prefix" >/dev/null

fail() {
  echo "install test: $*" >&2
  exit 1
}
for b in veldrin veldrin-headless; do
  [ -x "$prefix/bin/$b" ] || fail "bin/$b missing"
done
desktop="$prefix/share/applications/io.veldrin.Veldrin.desktop"
meta="$prefix/share/metainfo/io.veldrin.Veldrin.metainfo.xml"
icon="$prefix/share/icons/hicolor/scalable/apps/io.veldrin.Veldrin.svg"
unit="$prefix/lib/systemd/user/veldrin-headless.service"
for f in "$desktop" "$meta" "$icon" "$unit"; do
  [ -f "$f" ] || fail "${f#"$prefix"/} missing"
done

desktop-file-validate "$desktop" || fail "desktop-file-validate refused the entry"
appstreamcli validate --no-net --pedantic "$meta" || fail "appstreamcli refused the metainfo"
xmllint --noout "$icon" || fail "the icon is not well-formed SVG"
grep -qx "ExecStart=$prefix/bin/veldrin-headless" "$unit" || fail "ExecStart does not name the installed program"
grep -q '^WantedBy=default.target$' "$unit" || fail "the unit cannot be enabled"
if grep -q '^StandardOutput=journal' "$unit"; then fail "the page address with its token would reach the journal"; fi
if command -v systemd-analyze >/dev/null 2>&1; then
  # Checks the unit's syntax and that ExecStart exists, without a running systemd.
  SYSTEMD_LOG_LEVEL=err systemd-analyze verify --man=no "$unit" || fail "systemd-analyze refused the unit"
fi
echo "installed and validated under a temporary prefix"
