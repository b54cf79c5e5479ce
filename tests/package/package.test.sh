#!/bin/sh
# Builds the Debian package of the tree under test into a temporary folder (cpack from the existing
# build: nothing is compiled), unpacks it with dpkg-deb and checks what a machine would get: the
# name, version and architecture, Depends computed from the programs' libraries, exactly the
# expected files, a user unit that starts the packaged program, and a program that runs from there.
#
#   package.test.sh BUILD_DIR SOURCE_DIR
set -eu
build=$1
src=$2
tmp=$(mktemp -d "${TMPDIR:-/tmp}/veldrin-package-XXXXXX")
trap 'rm -rf "$tmp"' EXIT INT TERM

fail() {
  echo "package test: $*" >&2
  exit 1
}

version=$(sed -n 1p "$src/VERSION")
arch=$(dpkg --print-architecture)
# gzip instead of xz: the same package, made quicker.
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/out" -D CPACK_DEBIAN_COMPRESSION_TYPE=gzip >"$tmp/cpack.log" 2>&1 ||
  { cat "$tmp/cpack.log" >&2; fail "cpack failed"; }
deb="$tmp/out/veldrin_${version}_${arch}.deb"
[ -f "$deb" ] || fail "no veldrin_${version}_${arch}.deb; cpack made: $(ls "$tmp/out")"

[ "$(dpkg-deb -f "$deb" Package)" = veldrin ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "version $(dpkg-deb -f "$deb" Version), VERSION says $version"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "architecture"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libwebkit2gtk-4.1-0 libgtk-3-0 libsecret-1-0; do
  case "$depends" in
    *"$lib "* | *"$lib," | *"$lib") ;;
    *) fail "Depends lacks $lib (shlibdeps): $depends" ;;
  esac
done

dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort >"$tmp/files"
sort >"$tmp/expected" <<FILES
./usr/bin/veldrin
./usr/bin/veldrin-headless
./usr/lib/systemd/user/veldrin-headless.service
./usr/share/applications/io.veldrin.Veldrin.desktop
./usr/share/doc/veldrin/changelog.gz
./usr/share/doc/veldrin/copyright
./usr/share/icons/hicolor/scalable/apps/io.veldrin.Veldrin.svg
./usr/share/metainfo/io.veldrin.Veldrin.metainfo.xml
FILES
diff -u "$tmp/expected" "$tmp/files" >&2 || fail "the package's files differ from the expected list"

dpkg-deb -x "$deb" "$tmp/root"
grep -qx "ExecStart=/usr/bin/veldrin-headless" "$tmp/root/usr/lib/systemd/user/veldrin-headless.service" ||
  fail "the unit does not start /usr/bin/veldrin-headless"
grep -q "<release version=\"$version\"" "$tmp/root/usr/share/metainfo/io.veldrin.Veldrin.metainfo.xml" ||
  fail "the metainfo does not describe release $version"
out=$("$tmp/root/usr/bin/veldrin-headless" --version) || fail "the packaged veldrin-headless --version failed"
[ "$out" = "veldrin-headless $version" ] || fail "the packaged veldrin-headless --version printed: $out"
echo "veldrin_${version}_${arch}.deb built, unpacked and checked"
