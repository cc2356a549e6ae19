#!/bin/sh
# A site build that differs from the defaults in every setting, TLS, AUTH
# and its own ports included, configured in a directory of its own: the
# build section of its larkpost(8), as mandoc renders it, shows each value
# the configure step was given (a port left empty the one it takes, an empty
# value "none"), the run's description names its ports, TLS and greeting,
# and the package version carries the site's revision. Exit 77 (skipped)
# without mandoc or OpenSSL's headers.
set -eu
src=$1
dir=$2
command -v mandoc >/dev/null || { echo "mandoc not installed: manual page not rendered"; exit 77; }
rm -rf "$dir"
trap 'rm -rf "$dir"' EXIT
if ! cmake -S "$src" -B "$dir" -DLARKPOST_TESTS=OFF -DLARKPOST_BENCH=OFF \
     -DLARKPOST_HOME_DIR=/srv/bbs/home/ -DLARKPOST_MAIL_DOMAIN=mail.site.test \
     -DLARKPOST_PRIMARY_RELAY=192.0.2.25 -DLARKPOST_SECONDARY_RELAY=198.51.100.25 \
     -DLARKPOST_PRIMARY_LABEL=campus -DLARKPOST_SECONDARY_LABEL=isp \
     '-DLARKPOST_PRIMARY_ROUTES=.ac.test;.net.test;twin.site.test;mail.site.test' \
     -DLARKPOST_SMTP_PORT=2525 -DLARKPOST_PRIMARY_PORT=2587 \
     -DLARKPOST_STANDARD_SMTP=ON -DLARKPOST_PRIMARY_TLS=starttls -DLARKPOST_SECONDARY_TLS=tls \
     -DLARKPOST_PRIMARY_NAME=relay.site.test -DLARKPOST_SECONDARY_NAME=smtp.isp.test \
     -DLARKPOST_PRIMARY_AUTH_FILE=/etc/larkpost/campus -DLARKPOST_SECONDARY_AUTH_FILE= \
     -DLARKPOST_TLS_CA_FILE=/etc/larkpost/ca.pem -DLARKPOST_CHARSET=UTF-8 -DLARKPOST_REPORT_SENT=ON -DLARKPOST_NOTICES=ON \
     -DLARKPOST_SEND_INTERVAL=60 -DLARKPOST_CONNECT_TIMEOUT=7 -DLARKPOST_REPLY_TIMEOUT=70 \
     -DLARKPOST_DATA_END_TIMEOUT=700 -DLARKPOST_WRITE_TIMEOUT=77 -DLARKPOST_QUEUE_LIFETIME=86400 \
     -DLARKPOST_DELETIONS_IN_FLIGHT=3 -DLARKPOST_SYSLOG=ON -DLARKPOST_SYSLOG_PATH=/run/systemd/journal/dev-log \
     -DLARKPOST_USER=bbsuser -DLARKPOST_GROUP=bbsgroup -DLARKPOST_PACKAGE_REVISION=site2 \
     >"$dir.log" 2>&1; then
  if grep -q OpenSSL "$dir.log"; then echo "no OpenSSL for a TLS site"; rm -f "$dir.log"; exit 77; fi
  cat "$dir.log"; rm -f "$dir.log"; exit 1
fi
rm -f "$dir.log"
page=$dir/dist/larkpost.8
mandoc -T lint -W warning "$page"
if command -v groff >/dev/null; then
  out=$(groff -ww -z -mandoc "$page" 2>&1)
  [ -z "$out" ] || { echo "$out"; exit 1; }
fi
mandoc -T ascii "$page" | col -bx >"$dir/page.txt"

# The table's rows by their first word, the value from the "This build"
# column on; a setting of several rows (the routes) joined by its rows.
awk '
  /^ +Variable +Default +This build$/ { at = index($0, "This build"); next }
  at && /^ *$/ { exit }
  at { name = $1; if (substr($0, 1, at - 1) ~ /^ *$/) name = last
       value = substr($0, at); sub(/ +$/, "", value)
       row[name] = row[name] value; if (!(name in seen)) { seen[name] = 1; order[++n] = name }
       last = name }
  END { for (i = 1; i <= n; i++) print order[i] "=" row[order[i]] }
' "$dir/page.txt" >"$dir/table"
cache() { sed -n "s/^$1:[A-Z]*=//p" "$dir/CMakeCache.txt"; }
shown() { v=$(cache "$1"); [ -n "$v" ] && echo "$v" || echo none; }
{
  echo "LARKPOST_HOME_DIR=$(cache LARKPOST_HOME_DIR | sed 's:/*$::')"
  for v in MAIL_DOMAIN PRIMARY_ROUTES PRIMARY_RELAY SECONDARY_RELAY PRIMARY_LABEL SECONDARY_LABEL SMTP_PORT; do
    echo "LARKPOST_$v=$(cache LARKPOST_$v)"
  done
  for r in PRIMARY SECONDARY; do
    p=$(cache LARKPOST_${r}_PORT); echo "LARKPOST_${r}_PORT=${p:-$(cache LARKPOST_SMTP_PORT)}"
  done
  for v in PRIMARY_TLS SECONDARY_TLS PRIMARY_NAME SECONDARY_NAME PRIMARY_AUTH_FILE SECONDARY_AUTH_FILE \
           TLS_CA_FILE; do
    echo "LARKPOST_$v=$(shown LARKPOST_$v)"
  done
  echo "LARKPOST_STANDARD_SMTP=on"
  echo "LARKPOST_CHARSET=$(shown LARKPOST_CHARSET)"
  echo "LARKPOST_REPORT_SENT=on"
  echo "LARKPOST_NOTICES=on"
  echo "LARKPOST_SYSLOG=on"
  echo "LARKPOST_SYSLOG_PATH=$(cache LARKPOST_SYSLOG_PATH)"
  for v in SEND_INTERVAL CONNECT_TIMEOUT REPLY_TIMEOUT DATA_END_TIMEOUT WRITE_TIMEOUT QUEUE_LIFETIME \
           DELETIONS_IN_FLIGHT USER GROUP; do
    echo "LARKPOST_$v=$(cache LARKPOST_$v)"
  done
} >"$dir/expected"
diff "$dir/expected" "$dir/table" || { echo "the build section does not show what configure was given"; exit 1; }
echo "build section: $(wc -l <"$dir/table") settings as configured"

# The run as this build makes it: each relay's port and TLS, the greeting,
# the bracketed commands of standard framing.
tr -s ' \n' '  ' <"$dir/page.txt" >"$dir/flat"
for want in "Connects to the primary relay on TCP port 2587 with STARTTLS and AUTH, then to the secondary relay on TCP port 2525 with TLS from the first byte, and greets each with \`ehlo mail.site.test'." \
            "lower-case commands \`mail from:<sender>', \`rcpt to:<recipient>' and \`data'" \
            "Subject:, Date: and Message-ID:"; do
  grep -qF "$want" "$dir/flat" || { echo "not in the page: $want"; exit 1; }
done
if grep -qF "both on TCP port" "$dir/flat"; then echo "the page says both relays share a port"; exit 1; fi

# The package version: the revision after the Debian revision, in the
# changelog entry and in the version cpack gives the package.
head -1 "$dir/dist/debian/changelog.Debian" | grep -qxF 'larkpost (1.0.0-1+site2) unstable; urgency=medium' || {
  head -1 "$dir/dist/debian/changelog.Debian"; echo "changelog without the revision"; exit 1; }
grep -qxF 'set(CPACK_DEBIAN_PACKAGE_RELEASE "1+site2")' "$dir/CPackConfig.cmake" || {
  grep CPACK_DEBIAN_PACKAGE_RELEASE "$dir/CPackConfig.cmake"; echo "package release without the revision"; exit 1; }
echo "package version 1.0.0-1+site2"

# A revision that cannot follow the "+" of a Debian version is refused.
for bad in 'site 2' '+site2' 'site_2'; do
  if out=$(cmake -S "$src" -B "$dir" "-DLARKPOST_PACKAGE_REVISION=$bad" 2>&1) ||
     ! echo "$out" | grep -q 'LARKPOST_PACKAGE_REVISION="'"$bad"'"'; then
    echo "$out"; echo "revision \"$bad\" taken, or refused without its name"; exit 1
  fi
done
echo "bad revisions refused"
