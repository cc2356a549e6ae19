#!/bin/sh
# cmake --install with DESTDIR puts the files where they belong, and the
# Debian package from cpack holds exactly the same files.
set -eu
build=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
DESTDIR="$tmp/root" cmake --install "$build" --prefix /usr >"$tmp/install.log"
(cd "$tmp/root" && find . -type f | sort) >"$tmp/installed"
cat "$tmp/installed"
for f in ./usr/sbin/larkpost ./usr/share/man/man8/larkpost.8 \
         ./usr/share/larkpost/larkpost.service ./usr/share/larkpost/rc.d/larkpost; do
  grep -qx "$f" "$tmp/installed" || { echo "not installed: $f"; exit 1; }
done
grep -qx 'ExecStart=/usr/bin/stdbuf -oL /usr/sbin/larkpost' "$tmp/root/usr/share/larkpost/larkpost.service"
grep -q 'larkpost_program="/usr/sbin/larkpost"' "$tmp/root/usr/share/larkpost/rc.d/larkpost"
[ -x "$tmp/root/usr/share/larkpost/rc.d/larkpost" ]

command -v cpack >/dev/null && command -v dpkg-deb >/dev/null || {
  echo "cpack or dpkg-deb missing: package not checked"; exit 77; }
(cd "$build" && cpack -G DEB -B "$tmp/pkg" >"$tmp/cpack.log" 2>&1) || { cat "$tmp/cpack.log"; exit 1; }
deb=$(ls "$tmp"/pkg/*.deb)
dpkg-deb -c "$deb"
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort >"$tmp/packaged"
diff "$tmp/installed" "$tmp/packaged" || { echo "package and install differ"; exit 1; }
dpkg-deb -f "$deb" Package Version Architecture Depends
echo "package holds the installed files"
