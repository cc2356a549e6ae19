#!/bin/sh
# lintian, Debian's package checker, finds no error and no warning in the
# package that cpack builds. Exit 77 (skipped) without lintian or cpack.
set -eu
build=$1
command -v lintian >/dev/null || { echo "lintian not installed: package not linted"; exit 77; }
command -v cpack >/dev/null && command -v dpkg-deb >/dev/null || {
  echo "cpack or dpkg-deb missing: no package to lint"; exit 77; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
(cd "$build" && cpack -G DEB -B "$tmp" >"$tmp/cpack.log" 2>&1) || { cat "$tmp/cpack.log"; exit 1; }
# --allow-root: CI runs as root. Information tags are shown, not judged.
lintian --allow-root --fail-on error,warning --display-info "$tmp"/*.deb
echo "lintian: no error, no warning"
