#!/bin/sh
# The rendered service files: no unsubstituted settings, the rc.d script
# parses as sh, the unit has the settings larkpost needs and the hardening it
# is shipped with, systemd-analyze verify accepts it (without running man:
# its documentation is file: links) and security rates its exposure 2.0 or
# lower, when systemd-analyze can run.
set -eu
build=$1
unit=$build/dist/larkpost.service
rc=$build/dist/larkpost
for f in "$unit" "$rc"; do
  [ -f "$f" ] || { echo "missing $f"; exit 1; }
  if grep -n '@[A-Z_][A-Z_]*@' "$f"; then echo "unsubstituted settings in $f"; exit 1; fi
done
sh -n "$rc"
grep -q '^reload_cmd=' "$rc"

cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
home=$(cache LARKPOST_HOME_DIR | sed 's:/*$::')
relays="$(cache LARKPOST_PRIMARY_RELAY) $(cache LARKPOST_SECONDARY_RELAY)"
for line in 'Type=simple' 'SyslogIdentifier=larkpost' "ConditionPathIsDirectory=$home/out" \
            "ReadWritePaths=$home" 'ProtectSystem=strict' 'IPAddressDeny=any' "IPAddressAllow=$relays" \
            'RestrictAddressFamilies=AF_INET AF_UNIX' 'SystemCallFilter=@system-service' \
            'ProtectProc=invisible' 'ProcSubset=pid' 'UMask=0007'; do
  grep -qxF "$line" "$unit" || { echo "$unit lacks $line"; exit 1; }
done
# The journal tags lines with the identifier, and the daemon never flushes
# standard output: stdbuf stays in front of it.
grep -qx 'ExecStart=/usr/bin/stdbuf -oL /.*/larkpost' "$unit"
# Reload needs no /bin/kill (procps): the shell's own kill sends SIGHUP.
grep -qxF "ExecReload=/bin/sh -c 'kill -HUP \$MAINPID'" "$unit"
if grep -n '^Documentation=man:' "$unit"; then
  echo "man: documentation makes systemd-analyze verify run man"; exit 1
fi
echo "rc.d script parses; unit has its settings"

if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze not installed: unit not verified"; exit 77
fi
# verify wants the unit under its own name; the daemon path need not exist.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cp "$unit" "$tmp/larkpost.service"
out=$(SYSTEMD_LOG_LEVEL=notice systemd-analyze verify "$tmp/larkpost.service" 2>&1) || {
  echo "$out"; exit 1; }
if [ -n "$out" ]; then echo "$out"; exit 1; fi
echo "systemd-analyze verify: clean"
if ! systemd-analyze security --help 2>/dev/null | grep -q -- '--threshold'; then
  echo "systemd-analyze security has no --offline/--threshold: exposure not rated"; exit 77
fi
# --threshold is the exposure times ten.
if ! systemd-analyze security --offline=yes --threshold=20 "$tmp/larkpost.service" >"$tmp/security" 2>&1; then
  grep -E '✗|exposure' "$tmp/security" || cat "$tmp/security"
  echo "exposure above 2.0"; exit 1
fi
grep 'exposure level' "$tmp/security"
