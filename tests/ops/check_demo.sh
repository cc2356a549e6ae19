#!/bin/sh
# Runs the demo and checks that it shows what it promises, and that it left
# none of its processes behind.
set -eu
demo=$1 build=$2 port=$3
out=$(LARKPOST_DEMO_BUILD="$build" LARKPOST_DEMO_PORT="$port" bash "$demo" 2>&1) || {
  echo "$out"; echo "demo failed"; exit 1; }
echo "$out"
fail=0
expect() {
  printf '%s\n' "$out" | grep -qF -- "$1" || { echo "MISSING: $1"; fail=1; }
}
expect "Total: 6 mails in queue"
expect "larkpost: sleeping"
for rcpt in alice@bbs.example.org bob@cs.univ.edu.example carol@node7.bbsnet.example \
            dave@sister.example.net; do
  expect "relay server: example, to $rcpt"
  expect "rcpt to $rcpt"
done
expect "relay server: provider, to erin@mail.example.com"
expect "rcpt to erin@mail.example.com"
expect "out/M.missing: No such file or directory"
expect "/out/.DIR: No such file or directory"
expect ".this line starts with a period"
# The daemon's PID, from the ps line, must be gone.
pid=$(printf '%s\n' "$out" | sed -n 's/^ *\([0-9][0-9]*\) larkpost: sleeping$/\1/p')
[ -n "$pid" ] || { echo "no ps line"; fail=1; }
if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then echo "daemon $pid still running"; fail=1; fi
for p in $(printf '%s\n' "$out" | sed -n 's/^stopped processes: //p'); do
  if kill -0 "$p" 2>/dev/null; then echo "process $p still running"; fail=1; fi
done
printf '%s\n' "$out" | grep -q '^stopped processes: [0-9]' || { echo "no list of stopped processes"; fail=1; }
exit $fail
