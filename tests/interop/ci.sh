#!/usr/bin/env bash
# Interop run: builds the interop daemons (the two framings, and the STARTTLS
# and TLS sites where OpenSSL is found), then for each relay in turn
# installs its Debian packages, runs its cases (ctest -L interop) and purges
# exactly the packages that the install added, so that the machine is left
# as it was found. The mail servers conflict with one another, hence one at a
# time. Needs root and Debian's package archive; services are never started
# by the installs (policy-rc.d), the tests start their own relays on loopback.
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

# No package's maintainer script may start its mail server on port 25.
policy=/usr/sbin/policy-rc.d
made_policy=""
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' >"$policy" && chmod 755 "$policy" && made_policy=yes
fi
cleanup() { [ -n "$made_policy" ] && rm -f "$policy"; }
trap cleanup EXIT

apt-get update -q >/dev/null || echo "interop: apt-get update failed; trying the lists at hand" >&2

names() { getent "$1" | cut -d: -f1 | sort; }
# Files a package's scripts may leave after a purge (/etc/aliases,
# /etc/mailname): listed before and after, and the new ones removed.
leftovers() { find /etc /var/spool /var/mail /var/lib/systemd -xdev 2>/dev/null | grep -v -- '-$' | sort; }
installed() { dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' 2>/dev/null | awk '$1 ~ /^.i/ {print $2}' | sort; }

failed=0
# relay NAME CASES REGEX PACKAGE...: CASES is how many interop cases must run.
relay() {
  local name=$1 cases=$2 regex=$3
  shift 3
  echo "== interop: $name ($*)"
  local before added="" users groups files
  before=$(installed)
  files=$(leftovers)
  users=$(names passwd)
  groups=$(names group)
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
  local ran_before ran_after
  ran_before=$( [ -f "$summary" ] && wc -l <"$summary" || echo 0)
  ctest --test-dir "$build" -L interop -R "$regex" --output-on-failure || failed=1
  ran_after=$( [ -f "$summary" ] && wc -l <"$summary" || echo 0)
  if [ $((ran_after - ran_before)) -ne "$cases" ]; then
    echo "interop: $name is installed but $((ran_after - ran_before)) of its $cases cases ran" >&2
    failed=1
  fi
  [ -n "$added" ] || return 0
  apt-get purge -y -q $added >"$build/purge-$name.log" 2>&1 || { tail -20 "$build/purge-$name.log" >&2; failed=1; }
  echo "   purged: $added"
  # System users and some files outlive a purge: remove those it added.
  local u g f
  for u in $(comm -13 <(echo "$users") <(names passwd)); do userdel "$u" && echo "   removed user $u"; done
  for g in $(comm -13 <(echo "$groups") <(names group)); do groupdel "$g" && echo "   removed group $g"; done
  for f in $(comm -13 <(echo "$files") <(leftovers) | sort -r); do
    if [ -d "$f" ] && [ ! -L "$f" ]; then rmdir "$f"; else rm -f "$f"; fi && echo "   removed $f"
  done
}

# Cases per relay: the two framings, then one per TLS site (STARTTLS, TLS from
# the first byte); aiosmtpd takes the standard framing only.
# Postfix's AUTH is Cyrus SASL with a sasldb (saslpasswd2 from sasl2-bin; the
# PLAIN and LOGIN mechanisms from libsasl2-modules); the certificates come
# from the openssl command.
relay aiosmtpd $((1 + tls_cases)) 'Aiosmtpd' python3-aiosmtpd ${tls:+openssl}
relay postfix $((3 + tls_cases)) 'Postfix' postfix ${tls:+sasl2-bin libsasl2-modules openssl}
relay exim $((2 + tls_cases)) 'Exim' exim4-daemon-light ${tls:+openssl}

echo "== interop: relays tried"
cat "$summary" 2>/dev/null
if [ "$failed" -ne 0 ]; then
  echo "== interop: FAILED"
  exit 1
fi
echo "== interop: passed"
