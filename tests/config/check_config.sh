#!/usr/bin/env bash
# Configure refuses site values that cannot work, naming the variable, and
# takes the ones that can. Each line: expected result, then -D settings.
set -u
here=$(cd "$(dirname "$0")" && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
fails=0
check() {
  local want=$1 var=$2
  shift
  local log
  log=$(cmake "$@" -DOUT="$out/config.h" -P "$here/check_config.cmake" 2>&1)
  local got=$?
  if [ "$want" = ok ] && [ $got -ne 0 ]; then
    echo "FAIL: $* refused: $log"; fails=$((fails + 1))
  elif [ "$want" = no ] && { [ $got -eq 0 ] || ! grep -q "${var#-D}" <<<"$log"; }; then
    echo "FAIL: $* accepted or not named (status $got): $log"; fails=$((fails + 1))
  fi
}
check ok LARKPOST_SMTP_PORT -DLARKPOST_SMTP_PORT=25
check ok LARKPOST_PRIMARY_RELAY -DLARKPOST_PRIMARY_RELAY=192.0.2.25
check ok LARKPOST_HOME_DIR -DLARKPOST_HOME_DIR=/srv/bbs/
check no LARKPOST_PRIMARY_RELAY -DLARKPOST_PRIMARY_RELAY=1.2.3.999
check no LARKPOST_SECONDARY_RELAY -DLARKPOST_SECONDARY_RELAY=1.2.3.04
check ok LARKPOST_PRIMARY_RELAY -DLARKPOST_PRIMARY_RELAY=relay.example.org
check no LARKPOST_PRIMARY_RELAY -DLARKPOST_PRIMARY_RELAY=10.0.0
check no LARKPOST_SMTP_PORT -DLARKPOST_SMTP_PORT=0
check no LARKPOST_SMTP_PORT -DLARKPOST_SMTP_PORT=65536
check no LARKPOST_SMTP_PORT -DLARKPOST_SMTP_PORT=smtp
check no LARKPOST_PRIMARY_LABEL "-DLARKPOST_PRIMARY_LABEL=two words"
check no LARKPOST_SECONDARY_LABEL -DLARKPOST_SECONDARY_LABEL=
check no LARKPOST_PRIMARY_ROUTES "-DLARKPOST_PRIMARY_ROUTES=a|b|c"
check no LARKPOST_PRIMARY_ROUTES "-DLARKPOST_PRIMARY_ROUTES=a|b||d"
check no LARKPOST_HOME_DIR -DLARKPOST_HOME_DIR=home/bbs
check no LARKPOST_HOME_DIR '-DLARKPOST_HOME_DIR=/home/b"bs'
check no LARKPOST_MAIL_DOMAIN -DLARKPOST_MAIL_DOMAIN=bad_domain!
check no LARKPOST_REPLY_TIMEOUT -DLARKPOST_REPLY_TIMEOUT=0
check no LARKPOST_QUEUE_LIFETIME -DLARKPOST_QUEUE_LIFETIME=0
check no LARKPOST_SECONDARY_PORT -DLARKPOST_SECONDARY_PORT=0
check no LARKPOST_CHARSET -DLARKPOST_CHARSET=UTF-8
check no LARKPOST_CHARSET -DLARKPOST_STANDARD_SMTP=ON "-DLARKPOST_CHARSET=utf 8"
check ok LARKPOST_CHARSET -DLARKPOST_STANDARD_SMTP=ON -DLARKPOST_CHARSET=Big5
check no LARKPOST_PRIMARY_TLS -DLARKPOST_STANDARD_SMTP=ON -DLARKPOST_PRIMARY_TLS=ssl -DLARKPOST_PRIMARY_NAME=smtp.example.net
check no LARKPOST_PRIMARY_NAME -DLARKPOST_STANDARD_SMTP=ON -DLARKPOST_PRIMARY_TLS=starttls
check no LARKPOST_PRIMARY_NAME -DLARKPOST_STANDARD_SMTP=ON -DLARKPOST_PRIMARY_TLS=starttls -DLARKPOST_PRIMARY_RELAY=::1
check ok LARKPOST_PRIMARY_NAME -DLARKPOST_STANDARD_SMTP=ON -DLARKPOST_PRIMARY_TLS=starttls -DLARKPOST_PRIMARY_RELAY=smtp.provider.example
if ! grep -qx '#define PRIMARY_NAME "smtp.provider.example"' "$out/config.h"; then
  echo "FAIL: a TLS relay given by name is not checked against that name"; fails=$((fails + 1))
fi
check no LARKPOST_SECONDARY_AUTH_FILE -DLARKPOST_STANDARD_SMTP=ON -DLARKPOST_SECONDARY_AUTH_FILE=relay-auth
check no LARKPOST_STANDARD_SMTP -DLARKPOST_PRIMARY_TLS=tls -DLARKPOST_PRIMARY_NAME=smtp.example.net
check ok LARKPOST_PRIMARY_TLS -DLARKPOST_STANDARD_SMTP=ON -DLARKPOST_PRIMARY_TLS=tls -DLARKPOST_PRIMARY_NAME=smtp.example.net -DLARKPOST_PRIMARY_PORT=465 -DLARKPOST_PRIMARY_AUTH_FILE=relay-auth
check no LARKPOST_TLS_CA_FILE -DLARKPOST_STANDARD_SMTP=ON -DLARKPOST_SECONDARY_TLS=starttls -DLARKPOST_SECONDARY_NAME=smtp.example.net -DLARKPOST_TLS_CA_FILE=certs.pem
check no LARKPOST_QUEUE_LIFETIME -DLARKPOST_QUEUE_LIFETIME=5d
check ok LARKPOST_DELETIONS_IN_FLIGHT -DLARKPOST_DELETIONS_IN_FLIGHT=1
check ok LARKPOST_DELETIONS_IN_FLIGHT -DLARKPOST_DELETIONS_IN_FLIGHT=64
check no LARKPOST_DELETIONS_IN_FLIGHT -DLARKPOST_DELETIONS_IN_FLIGHT=0
check no LARKPOST_DELETIONS_IN_FLIGHT -DLARKPOST_DELETIONS_IN_FLIGHT=65
check ok LARKPOST_SYSLOG_PATH -DLARKPOST_SYSLOG=ON -DLARKPOST_SYSLOG_PATH=/run/systemd/journal/dev-log
check no LARKPOST_SYSLOG_PATH -DLARKPOST_SYSLOG=ON -DLARKPOST_SYSLOG_PATH=dev/log
check no LARKPOST_SYSLOG_PATH -DLARKPOST_SYSLOG=ON -DLARKPOST_SYSLOG_PATH=/$(printf 'l%.0s' $(seq 107))
check ok LARKPOST_MESSAGE_ID_KEY -DLARKPOST_MESSAGE_ID_KEY=00112233445566778899AABBCCDDEEFF
check no LARKPOST_MESSAGE_ID_KEY -DLARKPOST_MESSAGE_ID_KEY=00112233445566778899aabbccddeef
check no LARKPOST_MESSAGE_ID_KEY -DLARKPOST_MESSAGE_ID_KEY=00112233445566778899aabbccddeeffa
check no LARKPOST_MESSAGE_ID_KEY -DLARKPOST_MESSAGE_ID_KEY=00112233445566778899aabbccddeefg

# A relay is a dotted quad, an IPv6 address (kept without its brackets) or a
# host name by RFC 1123. Each row: expected result, the value, and for one
# taken the address that config.h holds when it is not the value.
relay_case() {
  local want=$1 value=$2 kept=${3:-$2} got
  rm -f "$out/config.h"
  check "$want" LARKPOST_SECONDARY_RELAY "-DLARKPOST_SECONDARY_RELAY=$value"
  [ "$want" = ok ] || return 0
  got=$(sed -n 's/^#define SECONDARY_RELAY //p' "$out/config.h")
  if [ "$got" != "\"$kept\"" ]; then
    echo "FAIL: relay $value kept as $got, not \"$kept\""; fails=$((fails + 1))
  fi
}
while read -r want value kept; do
  relay_case "$want" "$value" $kept
done <<'EOF'
ok  ::1
ok  [::1]                    ::1
ok  2001:db8::25
ok  [2001:DB8:0:0:0:0:0:25]  2001:DB8:0:0:0:0:0:25
ok  ::
ok  fe80::1:2
ok  ::ffff:192.0.2.25
ok  64:ff9b::192.0.2.25
ok  smtp.provider.example
ok  localhost
ok  mx-1.example
ok  1e100.example
ok  a.b2
no  [::1
no  ::1]
no  1::2::3
no  1:2:3:4:5:6:7:8:9
no  1:2:3:4:5:6:7
no  1:2:3:4:5:6:7::8
no  12345::1
no  ::g
no  fe80::1%eth0
no  ::ffff:192.0.2.256
no  ::ffff:192.0.2
no  [smtp.provider.example]
no  smtp..provider.example
no  .provider.example
no  provider.example.
no  -smtp.provider.example
no  smtp-.provider.example
no  smtp_relay.example
no  smtp.provider.123
no  12345
no  relay.example:25
EOF
relay_case no "$(printf 'a%.0s' $(seq 64)).example"
relay_case ok "$(printf 'a%.0s' $(seq 63)).example"
relay_case no "$(printf 'abcdefg.%.0s' $(seq 32))example"
relay_case ok "$(printf 'abcdefg.%.0s' $(seq 30))example"

# The fourth route is the site's own domain unless the list is given by hand,
# also when the domain changes on a later configure of the same tree.
routes() {
  sed -n 's/^#define PRIMARY_ROUTES //p' "$out/tree/include/config.h"
}
configure() {
  cmake -S "$here/../.." -B "$out/tree" -DLARKPOST_TESTS=OFF -DLARKPOST_BENCH=OFF "$@" >/dev/null 2>&1
}
expect_routes() {
  local want=$1 got
  got=$(routes)
  if [ "$got" != "$want" ]; then
    echo "FAIL: routes after configure: $got, not $want"; fails=$((fails + 1))
  fi
}
# The Message-ID: key: made at random by a tree's first configure and kept
# by the later ones; a fresh tree makes another; one given is used as given.
key() {
  sed -n 's/^LARKPOST_MESSAGE_ID_KEY:STRING=//p' "$1/CMakeCache.txt"
}
key_bytes() {
  sed -n 's/^#define MESSAGE_ID_KEY //p' "$1/include/config.h"
}
configure -DLARKPOST_MAIL_DOMAIN=bbs.site.example
expect_routes '{ ".edu.example", ".bbsnet.example", "sister.example.net", "bbs.site.example" }'
first_key=$(key "$out/tree")
configure -DLARKPOST_MAIL_DOMAIN=mail.other.example
expect_routes '{ ".edu.example", ".bbsnet.example", "sister.example.net", "mail.other.example" }'
configure "-DLARKPOST_PRIMARY_ROUTES=.a;.b;c.example;d.example"
expect_routes '{ ".a", ".b", "c.example", "d.example" }'
if ! [[ $first_key =~ ^[0-9a-f]{32}$ ]] || [ "$(key "$out/tree")" != "$first_key" ]; then
  echo "FAIL: key $first_key not made at the first configure or not kept: $(key "$out/tree")"; fails=$((fails + 1))
fi
cmake -S "$here/../.." -B "$out/tree2" -DLARKPOST_TESTS=OFF -DLARKPOST_BENCH=OFF >/dev/null 2>&1
if [ "$(key "$out/tree2")" = "$first_key" ]; then
  echo "FAIL: two fresh trees made the same key $first_key"; fails=$((fails + 1))
fi
cmake -S "$here/../.." -B "$out/tree2" -DLARKPOST_MESSAGE_ID_KEY=000102030405060708090A0B0C0D0E0F >/dev/null 2>&1
want='{ 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F }'
if [ "$(key_bytes "$out/tree2")" != "$want" ]; then
  echo "FAIL: the key given is not the one built: $(key_bytes "$out/tree2")"; fails=$((fails + 1))
fi
# A CA file that cannot be read here is a warning, not a failure, in a site
# with TLS (a package may be built on another host); one that can be read,
# a directory (a hashed CA directory, looked up on demand), or a site
# without TLS, says nothing. Each case configures a tree of its own.
ca_case() {
  local want=$1 ca=$2 tls=$3 log status
  rm -rf "$out/ca-tree"
  log=$(cmake -S "$here/../.." -B "$out/ca-tree" -DLARKPOST_TESTS=OFF -DLARKPOST_BENCH=OFF \
        -DLARKPOST_STANDARD_SMTP=ON "-DLARKPOST_SECONDARY_TLS=$tls" -DLARKPOST_SECONDARY_NAME=smtp.example.net \
        "-DLARKPOST_TLS_CA_FILE=$ca" 2>&1)
  status=$?
  # CMake wraps a warning's lines.
  local said=no
  tr -s ' \n' '  ' <<<"$log" | grep -qF "LARKPOST_TLS_CA_FILE=\"$ca\": no readable file on this host" && said=yes
  if [ "$said" != "$want" ]; then
    echo "FAIL: CA file $ca with TLS $tls: warned $said, not $want: $log"; fails=$((fails + 1))
  fi
  # A TLS site needs OpenSSL's headers to configure at all.
  if [ $status -ne 0 ] && ! grep -q OpenSSL <<<"$log"; then
    echo "FAIL: CA file $ca with TLS $tls refused: $log"; fails=$((fails + 1))
  fi
}
printf 'not a certificate, but readable\n' >"$out/ca.pem"
ca_case yes "$out/missing.pem" starttls
ca_case no "$out" tls
ca_case no "$out/ca.pem" starttls
ca_case no "$out/missing.pem" off
[ $fails -eq 0 ] && echo "configure checks: all cases as expected"
exit $fails
