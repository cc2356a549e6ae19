#!/bin/sh
# Runs the demo and checks that it shows what it promises: the route lines,
# the refusal and its notice, the deferral and the lost connection as larkpost reports them,
# a summary that accounts for every queued message, and none of its
# processes left behind.
set -eu
demo=$1 build=$2 port=$3
out=$(LARKPOST_DEMO_BUILD="$build" LARKPOST_DEMO_PORT="$port" bash "$demo" 2>&1) || {
  echo "$out"; echo "demo failed"; exit 1; }
echo "$out"
fail=0
expect() {
  printf '%s\n' "$out" | grep -qF -- "$1" || { echo "MISSING: $1"; fail=1; }
}
expect "Total: 10 mails in queue"
expect "Total: 4 mails in queue"
expect "larkpost: sleeping"
for rcpt in alice@bbs.example.org bob@cs.univ.edu.example carol@node7.bbsnet.example \
            dave@sister.example.net; do
  expect "relay server: example, to $rcpt"
  expect "rcpt to $rcpt"
done
expect "relay server: provider, to erin@mail.example.com"
expect "rcpt to erin@mail.example.com"
expect ".this line starts with a period"
expect "out/M.missing: No such file or directory"
expect ": refused by 127.0.0.1: 550 5.1.1 nobody@bbs.example.org: no such user here"
expect ": deferred by 127.0.0.2: 451 4.7.1 gina@greylist.example.com"
printf '%s\n' "$out" | grep -q '^127\.0\.0\.1: connection lost at rcpt to: closed by relay; out/M\.[^ ]* kept for the next run$' ||
  { echo "MISSING: the lost connection's line, naming the message kept"; fail=1; }
# Built with LARKPOST_NOTICES: the refused message's writer gets a notice,
# queued for the next run.
expect ": notice queued for sysop.bbs@bbs.example.org"
# Built with LARKPOST_REPORT_SENT: a line for each message sent, after its
# route line, with the relay's reply.
for relay in 127.0.0.1 127.0.0.2; do
  expect ": sent by $relay: 250 queued as "
done
sent=$(printf '%s\n' "$out" | grep -c '^out/M\.[^:]*: sent by 127\.0\.0\.[12]: 250 queued as [0-9]*$' || true)
[ "$sent" -eq 5 ] || { echo "SENT LINES: $sent, not 5"; fail=1; }

# The summary: one line per queued message, each with its fate.
summary=$(printf '%s\n' "$out" | sed -n '/^==== summary/,/^==== done/p')
fate() {
  line=$(printf '%s\n' "$summary" | grep -F -- "  $1 " || true)
  case $line in
    *"$2"*) ;;
    *) echo "SUMMARY: $1 should be \"$2\", is: ${line:-missing}"; fail=1 ;;
  esac
}
for rcpt in alice@bbs.example.org bob@cs.univ.edu.example carol@node7.bbsnet.example \
            dave@sister.example.net; do
  fate "$rcpt" "sent by 127.0.0.1 (example)"
done
fate erin@mail.example.com "sent by 127.0.0.2 (provider)"
fate nobody@bbs.example.org "refused by 127.0.0.1: 550 5.1.1"
fate nobody@bbs.example.org "a notice to sysop.bbs@bbs.example.org queued for the next run"
fate frank@example.com "body file is missing"
fate gina@greylist.example.com "kept for the next run, queued again: deferred by 127.0.0.2: 451"
fate hank@sister.example.net "kept for the next run, queued again after the rest: the connection was lost"
fate ivy@mail.example.com "kept for the next run, queued again: not tried"
printf '%s\n' "$summary" | grep -qxF "10 queued: 5 sent, 1 refused, 1 without a body, 3 kept for the next run" ||
  { echo "MISSING: the summary's count line"; fail=1; }

# The daemon's PID, from the ps line, must be gone.
pid=$(printf '%s\n' "$out" | sed -n 's/^ *\([0-9][0-9]*\) larkpost: sleeping$/\1/p')
[ -n "$pid" ] || { echo "no ps line"; fail=1; }
if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then echo "daemon $pid still running"; fail=1; fi
for p in $(printf '%s\n' "$out" | sed -n 's/^stopped processes: //p'); do
  if kill -0 "$p" 2>/dev/null; then echo "process $p still running"; fail=1; fi
done
printf '%s\n' "$out" | grep -q '^stopped processes: [0-9]' || { echo "no list of stopped processes"; fail=1; }
exit $fail
