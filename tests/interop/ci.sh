#!/usr/bin/env bash
# Interop run: builds the interop daemons (the two framings, each also with
# notices, and the STARTTLS and TLS sites where OpenSSL is found), then for
# each relay in turn
# installs its Debian packages, runs its cases (ctest -L interop) and purges
# the packages that its install added; packages that were here before stay
# as they were. The mail servers conflict with one another, hence one at a
# time. Needs root and Debian's package archive; services are never started
# by the installs (policy-rc.d), the tests start their own relays on loopback.
#
# It removes only what it made itself: a policy-rc.d where there was none,
# its canaries and its directory under /tmp, in which each case keeps its
# relay's configuration, queue and store in a directory of its own and
# removes it. What the packages' own scripts made (their users, /etc/aliases,
# /etc/mailname) is theirs and stays after the purge. In each relay's window
# it checks that files and a user it did not make survive (canaries made
# there, as an operator's would be), that its Postfix instances listen on the
# cases' ports only, and that no mail server starts listening on 25, 465 or
# 587.
#
# usage: tests/interop/ci.sh [BUILD_DIR]     (default: build-interop)
set -uo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build-interop}
export DEBIAN_FRONTEND=noninteractive

if [ "$(id -u)" -ne 0 ]; then
  echo "interop: needs root to install the relays; nothing run" >&2
  exit 1
fi

echo "== interop: build"
cmake -B "$build" >/dev/null || exit 1
sites=$(sed -n 's/^LARKPOST_INTEROP_SITES:INTERNAL=//p' "$build/CMakeCache.txt" | tr ';' ' ')
targets=""
for site in $sites; do targets="$targets larkpost_interop_$site"; done
[ -n "$targets" ] || { echo "interop: no interop sites configured" >&2; exit 1; }
cmake --build "$build" -j8 --target $targets || exit 1
tls="" tls_cases=0
case " $sites " in *" starttls "*) tls=yes tls_cases=2 ;; *) echo "interop: no OpenSSL: the STARTTLS and TLS cases are not built" >&2 ;; esac
summary="$build/tests/interop/relays-tried.txt"
rm -f "$summary"

# The cases' relays work under a directory of this run's own (see
# interop_test.cpp), which tells them from any other Postfix on the machine;
# removed at the end with whatever a case left in it.
LARKPOST_INTEROP_TMP=$(mktemp -d /tmp/larkpost-interop-ci.XXXXXX) && chmod 711 "$LARKPOST_INTEROP_TMP" || exit 1
export LARKPOST_INTEROP_TMP

# No package's maintainer script may start its mail server on port 25.
policy=/usr/sbin/policy-rc.d
made_policy=""
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' >"$policy" && chmod 755 "$policy" && made_policy=yes
fi
# Canaries: files and a user that the suite did not make, as an operator's
# would be, made in each relay's window once its packages are installed; a
# removal of anything the suite did not make takes them too.
canary_files="/etc/larkpost-canary.$$ /var/spool/larkpost-canary.$$ /var/mail/larkpost-canary.$$"
canary_user=lpcanary$$
watcher=""
make_canaries() {
  local f
  for f in $canary_files; do echo "larkpost interop canary" >"$f"; done
  useradd --system --no-create-home --shell /usr/sbin/nologin "$canary_user"
}
# check_canaries NAME: fails the run when one is gone, then removes them.
check_canaries() {
  local f
  for f in $canary_files; do
    [ -f "$f" ] || { echo "interop: $1: $f, which it did not make, is gone" >&2; failed=1; }
  done
  getent passwd "$canary_user" >/dev/null || { echo "interop: $1: the user $canary_user, which it did not make, is gone" >&2; failed=1; }
  remove_canaries
}
remove_canaries() {
  local f
  for f in $canary_files; do rm -f "$f"; done
  if getent passwd "$canary_user" >/dev/null; then userdel "$canary_user"; fi
}
cleanup() {
  [ -n "$watcher" ] && kill "$watcher" 2>/dev/null
  [ -n "$made_policy" ] && rm -f "$policy"
  remove_canaries
  rm -rf "$LARKPOST_INTEROP_TMP"
}
trap cleanup EXIT

apt-get update -q >/dev/null || echo "interop: apt-get update failed; trying the lists at hand" >&2

installed() { dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' 2>/dev/null | awk '$1 ~ /^.i/ {print $2}' | sort; }

port=$(sed -n 's/^LARKPOST_INTEROP_PORT:[A-Z]*=//p' "$build/CMakeCache.txt")
case_ports="$port|$((port + 1))|$((port + 2))|$((port + 3))|$((port + 4))|$((port + 5))|$((port + 6))|$((port + 7))|$((port + 8))|$((port + 9))|$((port + 10))"
# The TCP listeners to watch, one "address:port" a line: those of this run's
# Postfix instances (their master works in its queue directory, under
# $LARKPOST_INTEROP_TMP), and any mail server's on port 25, 465 or 587, where
# an install would start one for the whole machine.
mail_listeners() {
  ss -Hltnp 2>/dev/null | sed -En 's/^LISTEN +[0-9]+ +[0-9]+ +([^ ]+) .*"master",pid=([0-9]+).*/\1 \2/p' |
    while read -r addr pid; do
      case $(readlink "/proc/$pid/cwd") in "$LARKPOST_INTEROP_TMP"/*) echo "$addr" ;; esac
    done
  ss -Hltnp 2>/dev/null | awk '/"(master|postscreen|smtpd|exim4)"/ && $4 ~ /:(25|465|587)$/ {print $4}'
}
# watch_listeners FILE: samples them into FILE until stop_watch; those in
# FILE.host, open before the window's install (an operator's), are left out.
watch_listeners() {
  (while :; do mail_listeners; sleep 0.2; done) >"$1" &
  watcher=$!
}
# stop_watch NAME FILE: fails the run for a listener off the cases' ports.
stop_watch() {
  { kill "$watcher" && wait "$watcher"; } 2>/dev/null
  watcher=""
  local stray
  stray=$(sort -u "$2" | comm -23 - "$2.host" | grep -Ev "^(127\.0\.0\.[12]|\[::1\]):($case_ports)\$")
  if [ -n "$stray" ]; then
    echo "interop: $1 opened listeners that no case asked for:" $stray >&2
    failed=1
  fi
}

failed=0
# relay NAME CASES REGEX PACKAGE...: CASES is how many interop cases must run.
relay() {
  local name=$1 cases=$2 regex=$3
  shift 3
  echo "== interop: $name ($*)"
  local before added=""
  before=$(installed)
  mail_listeners >"$build/listeners-$name.txt.host"
  local missing=""
  for p in "$@"; do grep -qx "$p" <<<"$before" || missing="$missing $p"; done
  if [ -n "$missing" ]; then
    if apt-get install -s -q --no-install-recommends $missing 2>/dev/null | grep -q '^Remv'; then
      echo "interop: $name skipped: installing$missing would remove packages of this machine:" >&2
      apt-get install -s -q --no-install-recommends $missing | grep '^Remv' >&2
      return
    fi
    # Postfix's own configuration stays out of it: the tests write their own.
    [ "$name" = postfix ] && echo "postfix postfix/main_mailer_type select No configuration" | debconf-set-selections
    if ! apt-get install -y -q --no-install-recommends $missing >"$build/install-$name.log" 2>&1; then
      tail -20 "$build/install-$name.log" >&2
      echo "interop: $name: install failed" >&2
      failed=1
    fi
    added=$(comm -13 <(echo "$before") <(installed) | tr '\n' ' ')
  fi
  dpkg-query -W -f='   ${Package} ${Version}\n' "$@" 2>/dev/null
  make_canaries
  watch_listeners "$build/listeners-$name.txt"
  local ran_before ran_after
  ran_before=$( [ -f "$summary" ] && wc -l <"$summary" || echo 0)
  ctest --test-dir "$build" -L interop -R "$regex" --output-on-failure || failed=1
  ran_after=$( [ -f "$summary" ] && wc -l <"$summary" || echo 0)
  stop_watch "$name" "$build/listeners-$name.txt"
  if [ $((ran_after - ran_before)) -ne "$cases" ]; then
    echo "interop: $name is installed but $((ran_after - ran_before)) of its $cases cases ran" >&2
    failed=1
  fi
  if [ -n "$added" ]; then
    apt-get purge -y -q $added >"$build/purge-$name.log" 2>&1 || { tail -20 "$build/purge-$name.log" >&2; failed=1; }
    echo "   purged: $added"
  fi
  check_canaries "$name"
}

# Cases per relay: the two framings, each also with notices, then one per
# TLS site (STARTTLS, TLS from the first byte); aiosmtpd takes the standard
# framing only; Postfix runs as shipped (all six sites), with
# smtpd_forbid_bare_newline = normalize (standard framing, with and without
# notices) and as strict as a provider's (all six), on each TLS site both of
# those again for a session resumed at the next run, and as shipped on ::1
# in the IPv6 sites (four, and the STARTTLS one with TLS, resumed too); OpenSMTPD runs
# without TLS.
# Postfix's AUTH is Cyrus SASL with a sasldb (saslpasswd2 from sasl2-bin; the
# PLAIN and LOGIN mechanisms from libsasl2-modules); the certificates come
# from the openssl command.
relay aiosmtpd $((2 + tls_cases)) 'Aiosmtpd' python3-aiosmtpd ${tls:+openssl}
relay postfix $((10 + 4 * tls_cases + 4 + tls_cases)) 'Postfix' postfix ${tls:+sasl2-bin libsasl2-modules openssl}
relay exim $((4 + tls_cases)) 'Exim' exim4-daemon-light ${tls:+openssl}
relay opensmtpd 4 'Opensmtpd' opensmtpd

echo "== interop: relays tried"
cat "$summary" 2>/dev/null
if [ "$failed" -ne 0 ]; then
  echo "== interop: FAILED"
  exit 1
fi
echo "== interop: passed"
