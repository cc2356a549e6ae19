#!/bin/sh
# cmake --install with DESTDIR puts the files where they belong, and the
# Debian package from cpack holds exactly the same files: stripped binaries,
# compressed manual pages, the unit in /lib/systemd/system, the project's
# Maintainer, and maintainer scripts that reload systemd and warn about a
# missing BBS account without enabling or starting anything.
set -eu
build=$1
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
DESTDIR="$tmp/root" cmake --install "$build" --prefix /usr >"$tmp/install.log"
(cd "$tmp/root" && find . -type f | sort) >"$tmp/installed"
cat "$tmp/installed"
for f in ./usr/sbin/larkpost ./usr/sbin/larkpost-queue ./lib/systemd/system/larkpost.service \
         ./usr/share/man/man8/larkpost.8.gz ./usr/share/man/man8/larkpost-queue.8.gz \
         ./usr/share/larkpost/rc.d/larkpost ./usr/share/doc/larkpost/copyright \
         ./usr/share/doc/larkpost/operating.md ./usr/share/doc/larkpost/queue-format.md \
         ./usr/share/doc/larkpost/changelog.Debian.gz; do
  grep -qx "$f" "$tmp/installed" || { echo "not installed: $f"; exit 1; }
done
if grep -E '\.[0-9]$|/share/larkpost/larkpost\.service$' "$tmp/installed"; then
  echo "uncompressed manual page or unit outside the systemd directory"; exit 1
fi
gzip -t "$tmp"/root/usr/share/man/man8/*.gz "$tmp/root/usr/share/doc/larkpost/changelog.Debian.gz"
unit=$tmp/root/lib/systemd/system/larkpost.service
grep -qx 'ExecStart=/usr/bin/stdbuf -oL /usr/sbin/larkpost' "$unit"
grep -qx 'Documentation=file:/usr/share/man/man8/larkpost.8.gz' "$unit"
grep -q 'larkpost_program="/usr/sbin/larkpost"' "$tmp/root/usr/share/larkpost/rc.d/larkpost"
[ -x "$tmp/root/usr/share/larkpost/rc.d/larkpost" ]
# Another prefix: the unit goes where systemd looks for local units.
DESTDIR="$tmp/local" cmake --install "$build" --prefix /usr/local >"$tmp/install.log"
grep -qx 'ExecStart=/usr/bin/stdbuf -oL /usr/local/sbin/larkpost' \
  "$tmp/local/usr/local/lib/systemd/system/larkpost.service"

command -v cpack >/dev/null && command -v dpkg-deb >/dev/null || {
  echo "cpack or dpkg-deb missing: package not checked"; exit 77; }
(cd "$build" && cpack -G DEB -B "$tmp/pkg" >"$tmp/cpack.log" 2>&1) || { cat "$tmp/cpack.log"; exit 1; }
deb=$(ls "$tmp"/pkg/*.deb)
dpkg-deb -c "$deb"
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort >"$tmp/packaged"
diff "$tmp/installed" "$tmp/packaged" || { echo "package and install differ"; exit 1; }
dpkg-deb -f "$deb" Package Version Architecture Maintainer Depends
# The version: the Debian revision, then the site build's revision if any.
revision=$(cache LARKPOST_PACKAGE_REVISION)
version=$(cache CMAKE_PROJECT_VERSION)-$(cache LARKPOST_PACKAGE_RELEASE)${revision:++$revision}
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || { echo "Version is not $version"; exit 1; }
case "$deb" in */larkpost_${version}_*.deb) ;; *) echo "$deb is not named for $version"; exit 1 ;; esac
gzip -dc "$tmp/root/usr/share/doc/larkpost/changelog.Debian.gz" | head -1 | grep -qF "larkpost ($version) " ||
  { echo "the changelog entry is not for $version"; exit 1; }
maintainer=$(cache LARKPOST_PACKAGE_MAINTAINER)
[ "$(dpkg-deb -f "$deb" Maintainer)" = "$maintainer" ] || { echo "Maintainer is not $maintainer"; exit 1; }
dpkg-deb -x "$deb" "$tmp/deb"
# Hardened as Debian's packages are; fortified only where the build optimises
# and runs without the sanitizers.
case "$(cache LARKPOST_SANITIZE):$(cache CMAKE_BUILD_TYPE)" in
  OFF:Release|OFF:RelWithDebInfo|OFF:MinSizeRel) fortify= ;;
  *) fortify=--no-fortify ;;
esac
sh "$(dirname "$0")/check_hardening.sh" $fortify "$tmp/deb/usr/sbin/larkpost" "$tmp/deb/usr/sbin/larkpost-queue"
if command -v readelf >/dev/null; then
  for b in larkpost larkpost-queue; do
    if readelf -S "$tmp/deb/usr/sbin/$b" | grep -q -e '\.symtab' -e '\.debug_'; then
      echo "usr/sbin/$b is not stripped"; exit 1
    fi
  done
fi

# The maintainer scripts, run against stand-ins for the tools they call,
# once as on a host without systemd and once as on one where it runs (the
# scripts look for /run/systemd/system). The BBS account is missing here:
# postinst warns and still succeeds.
dpkg-deb -e "$deb" "$tmp/control"
for s in postinst prerm postrm; do
  [ -x "$tmp/control/$s" ] || { echo "$s missing or not executable"; exit 1; }
  sh -n "$tmp/control/$s"
  grep -q /run/systemd/system "$tmp/control/$s" || { echo "$s does not look for systemd"; exit 1; }
  sed "s:/run/systemd/system:$tmp/systemd:g" "$tmp/control/$s" >"$tmp/$s"
done
mkdir "$tmp/bin"
for tool in deb-systemd-helper deb-systemd-invoke systemctl; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$tool" "$tmp/calls" >"$tmp/bin/$tool"
done
printf '#!/bin/sh\nexit 2\n' >"$tmp/bin/getent"
chmod +x "$tmp"/bin/*
run() {  # script, arguments...: its stderr in $tmp/stderr
  script=$1; shift
  PATH="$tmp/bin:$PATH" sh "$tmp/$script" "$@" 2>"$tmp/stderr" ||
    { cat "$tmp/stderr"; echo "$script $* failed"; exit 1; }
}
user=$(cache LARKPOST_USER)
queue=$(cache LARKPOST_HOME_DIR | sed 's:/*$::')/out
if [ -d "$queue" ]; then q=0; else q=1; fi
for systemd in no yes; do
  rm -rf "$tmp/systemd" "$tmp/calls"
  [ $systemd = no ] || mkdir "$tmp/systemd"
  : >"$tmp/calls"
  run postinst configure
  cat "$tmp/stderr"
  grep -q "warning: no user $user" "$tmp/stderr" || { echo "no warning about user $user"; exit 1; }
  [ "$(grep -c "warning: $queue is not a directory" "$tmp/stderr")" = $q ] || {
    echo "warning about $queue wrong (expected $q)"; exit 1; }
  run postinst configure 1.0.0-1
  run prerm upgrade 1.0.0-1
  run prerm remove
  run postrm remove
  run postrm purge
  echo "calls with systemd running: $systemd"
  cat "$tmp/calls"
  for call in 'deb-systemd-helper update-state larkpost.service' 'deb-systemd-helper purge larkpost.service'; do
    grep -qxF "$call" "$tmp/calls" || { echo "no call: $call"; exit 1; }
  done
  if grep -E ' (enable|start|restart|reenable|unmask)( |$)' "$tmp/calls"; then
    echo "a maintainer script enables or starts the service"; exit 1
  fi
  if [ $systemd = yes ]; then
    # a reload after each configure and after the removal; one try-restart,
    # for the upgrade; one stop, for the removal
    for want in '3 systemctl --system daemon-reload' '1 deb-systemd-invoke try-restart larkpost.service' \
                '1 deb-systemd-invoke stop larkpost.service'; do
      [ "$(grep -cxF "${want#* }" "$tmp/calls")" = "${want%% *}" ] || {
        echo "expected ${want%% *} times: ${want#* }"; exit 1; }
    done
  elif grep -e systemctl -e deb-systemd-invoke "$tmp/calls"; then
    echo "systemd is not running, but a script talked to it"; exit 1
  fi
done
echo "package holds the installed files; maintainer scripts behave"
