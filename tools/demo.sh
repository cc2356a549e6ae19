#!/usr/bin/env bash
# One delivery run of larkpost, end to end, on this machine only.
#
#   tools/demo.sh
#
# Builds a sandbox site in build-demo/ (home directory build-demo/home, both
# relays on loopback at port 25580), starts two recording relays on 127.0.0.1
# and 127.0.0.2 (scripted to refuse one recipient, defer one and drop the
# connection at a third), queues sample messages with larkpost-queue, runs
# the daemon for one run, shows what an operator sees and ends with what
# became of each message. It stops everything it started.
#
# Environment: LARKPOST_DEMO_BUILD (build directory, default build-demo in the
# source tree), LARKPOST_DEMO_PORT (relay port, default 25580).
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
build=${LARKPOST_DEMO_BUILD:-$src/build-demo}
port=${LARKPOST_DEMO_PORT:-25580}
home=$build/home
run=$build/demo-run

for tool in cmake python3 ps stdbuf; do
  command -v "$tool" >/dev/null || { echo "demo: $tool is needed (see README.md)" >&2; exit 1; }
done

say() { printf '\n==== %s\n' "$*"; }

say "building a sandbox site in $build"
mkdir -p "$build"
cmake -S "$src" -B "$build" -DLARKPOST_TESTS=OFF -DLARKPOST_BENCH=OFF \
  -DLARKPOST_HOME_DIR="$home" -DLARKPOST_SMTP_PORT="$port" \
  -DLARKPOST_PRIMARY_RELAY=127.0.0.1 -DLARKPOST_SECONDARY_RELAY=127.0.0.2 -DLARKPOST_REPORT_SENT=ON \
  -DLARKPOST_NOTICES=ON -DLARKPOST_CONNECT_TIMEOUT=5 -DLARKPOST_REPLY_TIMEOUT=10 \
  -DLARKPOST_DATA_END_TIMEOUT=10 -DLARKPOST_WRITE_TIMEOUT=10 >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log" >&2; exit 1; }
cmake --build "$build" -j8 --target larkpost larkpost-queue >"$build/build.log" 2>&1 ||
  { cat "$build/build.log" >&2; exit 1; }
echo "home $home, relays 127.0.0.1:$port and 127.0.0.2:$port"
larkpost=$build/larkpost
queue=$build/tools/larkpost-queue

# Everything this script starts, stopped by PID when it exits.
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
}
trap cleanup EXIT

rm -rf "$home" "$run"
mkdir -p "$home/out" "$run"

say "starting two recording relays"
python3 "$src/tools/demo_relay.py" 127.0.0.1 "$port" primary "$run/primary.log" \
  --refuse nobody@bbs.example.org --drop hank@sister.example.net 2>"$run/primary.err" &
pids+=($!)
python3 "$src/tools/demo_relay.py" 127.0.0.2 "$port" provider "$run/secondary.log" \
  --defer gina@greylist.example.com 2>"$run/secondary.err" &
pids+=($!)
for name in primary secondary; do
  for _ in $(seq 100); do
    [ -e "$run/$name.log.ready" ] && break
    sleep 0.1
  done
  if [ ! -e "$run/$name.log.ready" ]; then
    echo "demo: the $name relay did not start:" >&2
    cat "$run/$name.err" >&2
    exit 1
  fi
done
echo "primary relay (127.0.0.1) and provider relay (127.0.0.2) listen on port $port"
echo "the primary relay refuses nobody@bbs.example.org (550) and drops the connection at hank@sister.example.net;"
echo "the provider relay defers gina@greylist.example.com (451, try again later)"

say "queueing sample messages with larkpost-queue"
q() { "$queue" -H "$home" "$@"; }
printf 'Hello Alice,\nthe board is back up.\n' |
  q -u sysop -n "Sysop" -s "Board news" alice@bbs.example.org
printf 'Dear Bob,\n.this line starts with a period\n.\n' |
  q -u kim -n "Kim Lee" -s "Course notes" bob@cs.univ.edu.example
printf 'Welcome back!\n' |
  q -u sysop -n "Sysop" -s "Welcome" nobody@bbs.example.org
printf 'Node 7: echo mail is late again.\n' |
  q -u kim -n "Kim Lee" -s "Echo mail" carol@node7.bbsnet.example
printf 'See you at the meeting.\n' |
  q -u pat -n "Pat" -s "Meeting" dave@sister.example.net
printf 'Your order ships on Monday.\n' |
  q -u pat -n "Pat" -s "Order" erin@mail.example.com
printf 'Are you coming to the picnic?\n' |
  q -u pat -n "Pat" -s "Picnic" gina@greylist.example.com
q -f out/M.missing -u pat -n "Pat" -s "Lost body" frank@example.com
printf 'The minutes of the meeting.\n' |
  q -u kim -n "Kim Lee" -s "Minutes" hank@sister.example.net
printf 'Your order has shipped.\n' |
  q -u pat -n "Pat" -s "Shipped" ivy@mail.example.com
echo "10 records: own domain, academic network, a recipient the relay refuses, BBS network, sister site, outside,"
echo "one the relay defers, one whose body file is missing, one at which the relay drops the connection, one after it"
ls -l "$home/out"

say "larkpost -q (before the run)"
"$larkpost" -q >"$run/before" 2>&1 || true
cat "$run/before"

say "running the daemon for one run"
# stdout is a file here: stdbuf makes the C library flush each route line, as
# the service files do; without it the lines wait in a 4 KiB buffer.
stdbuf -oL "$larkpost" >"$run/stdout" 2>"$run/stderr" </dev/null &
daemon=$!
pids=("$daemon" "${pids[@]}")
for _ in $(seq 300); do
  title=$(tr '\0' ' ' <"/proc/$daemon/cmdline" 2>/dev/null || true)
  case $title in "larkpost: sleeping"*) break ;; esac
  sleep 0.1
done
echo "ps -o pid=,args= -p $daemon:"
ps -o pid=,args= -p "$daemon" || true
case $title in
  "larkpost: sleeping"*) ;;
  *) echo "demo: the daemon did not finish its run (title: $title)" >&2; exit 1 ;;
esac
kill -TERM "$daemon"
wait "$daemon" 2>/dev/null || true
echo "stopped with SIGTERM"

say "standard output (route lines, a line for each message sent, and one for each notice queued)"
cat "$run/stdout"
say "standard error (diagnostics)"
cat "$run/stderr"

say "larkpost -q (after the run)"
"$larkpost" -q >"$run/after" 2>&1 || true
cat "$run/after"
echo "left in $home/out: $(ls -A "$home/out" | tr '\n' ' ')"

say "what the primary relay (127.0.0.1) received"
cat "$run/primary.log"
say "what the provider relay (127.0.0.2) received"
cat "$run/secondary.log"

# What became of each queued message, from the listing before the run, the
# relays' logs, the daemon's diagnostics and the listing after it.
say "summary: what became of each queued message"
accepted() { sed -n 's/^--- message [0-9]*: mail from .*, rcpt to //p' "$1" | grep -qxF -- "$2"; }
said() { awk -v p="$1: $2" 'index($0, p) == 1 { print substr($0, length(p) + 1); exit }' "$run/stderr"; }
sent=0 refused=0 nobody=0 kept=0 unknown=0
while IFS=' ' read -r path rcpt; do
  why=""
  if accepted "$run/primary.log" "$rcpt"; then
    why="sent by 127.0.0.1 (example)"; sent=$((sent + 1))
  elif accepted "$run/secondary.log" "$rcpt"; then
    why="sent by 127.0.0.2 (provider)"; sent=$((sent + 1))
  elif reply=$(said "$path" "refused by ") && [ -n "$reply" ]; then
    why="refused by $reply (body deleted)"; refused=$((refused + 1))
    notice=$(sed -n "s|^$path: notice queued for ||p" "$run/stdout")
    [ -z "$notice" ] || why="$why; a notice to $notice queued for the next run"
  elif grep -qxF -- "$path: No such file or directory" "$run/stderr"; then
    why="dropped: its body file is missing"; nobody=$((nobody + 1))
  elif grep -qF -- "$path:" "$run/after"; then
    kept=$((kept + 1))
    if reply=$(said "$path" "deferred by ") && [ -n "$reply" ]; then
      why="kept for the next run, queued again: deferred by $reply"
    elif grep -qxF -- "relay server: example, to $rcpt" "$run/stdout" ||
         grep -qxF -- "relay server: provider, to $rcpt" "$run/stdout"; then
      why="kept for the next run, queued again after the rest: the connection was lost at it ($(grep -m1 'connection lost' "$run/stderr"))"
    else
      why="kept for the next run, queued again: not tried, the run stopped at the lost connection"
    fi
  else
    why="UNACCOUNTED: no relay has it, no diagnostic names it, it is not queued"; unknown=$((unknown + 1))
  fi
  printf '  %-28s %s\n' "$rcpt" "$why"
done < <(sed -n 's/^\(out\/[^:]*\):.* -> \([^:]*\):.*$/\1 \2/p' "$run/before")
total=$((sent + refused + nobody + kept + unknown))
line="$total queued: $sent sent, $refused refused, $nobody without a body, $kept kept for the next run"
[ "$unknown" -eq 0 ] || line="$line, $unknown UNACCOUNTED"
echo "$line"

cleanup
say "done"
echo "stopped processes: ${pids[*]}"
pids=()
