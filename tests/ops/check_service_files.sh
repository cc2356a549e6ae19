#!/bin/sh
# The rendered service files: no unsubstituted settings, the rc.d script
# parses as sh, and systemd-analyze verify accepts the unit when it can run.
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
grep -qx 'Type=simple' "$unit"
grep -qx 'ExecReload=/bin/kill -HUP $MAINPID' "$unit"
grep -qx 'ProtectSystem=strict' "$unit"
grep -q '^ReadWritePaths=/' "$unit"
echo "rc.d script parses; unit has its settings"
if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze not installed: unit not verified"; exit 77
fi
# verify wants the unit under its own name; the daemon path need not exist.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cp "$unit" "$tmp/larkpost.service"
out=$(SYSTEMD_LOG_LEVEL=notice systemd-analyze verify --man=no "$tmp/larkpost.service" 2>&1) || {
  echo "$out"; exit 1; }
if [ -n "$out" ]; then echo "$out"; exit 1; fi
echo "systemd-analyze verify: clean"
