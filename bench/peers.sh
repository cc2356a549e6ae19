#!/usr/bin/env bash
# larkpost beside other mail software: dma, nullmailer, msmtp and Postfix as a
# null client deliver the benchmark's sets S and L to the same counting sink
# as the daemon, each from its own queue, and the table compares their wall
# and CPU times with the daemon's. See "Beside other mail software" in
# bench/README.md.
#
#   bench/peers.sh [--reps N] [--l-reps N] [--sets S,L] [--only PEER,...] [--keep]
#
# Peers: larkpost (the bare-LF build), larkpost-std (the standard-framing
# build), dma, nullmailer, msmtp, postfix. Run as root: the packages are
# fetched with `apt-get download` and unpacked with `dpkg -x` into a
# directory of the run's own under /tmp, never installed; every peer has its
# own configuration, queue and sink port (26130-26133), and the run ends every
# process it started and removes what it wrote (--keep leaves the directory
# for a look). dma reads only /etc/dma/dma.conf, so the whole run goes on in a
# mount namespace of its own, where an overlay on /etc adds that file; the
# host's /etc is never written. Build trees: $LARKPOST_BENCH_BUILD (default
# build-bench-peers, port 26110) and $LARKPOST_BENCH_STD_BUILD (default
# build-bench-peers-std, port 26111); $LARKPOST_PEERS_DEBS names a directory
# of packages fetched before, to fetch nothing.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
self="$src/bench/peers.sh"
reps=3 lreps="" sets="S,L" only="larkpost,larkpost-std,dma,nullmailer,msmtp,postfix" keep=0
while [ $# -gt 0 ]; do
  case $1 in
    --reps) reps=$2; shift 2 ;;
    --l-reps) lreps=$2; shift 2 ;;
    --sets) sets=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    *) echo "usage: bench/peers.sh [--reps N] [--l-reps N] [--sets S,L] [--only PEER,...] [--keep]" >&2; exit 2 ;;
  esac
done
lreps=${lreps:-$reps}
args=(--reps "$reps" --l-reps "$lreps" --sets "$sets" --only "$only")
[ "$keep" = 1 ] && args+=(--keep)

# The mount namespace first, so that nothing the run mounts is seen outside.
if [ -z "${LARKPOST_PEERS_NS:-}" ]; then
  if [ "$(id -u)" != 0 ]; then echo "peers: run as root (dpkg -x, a mount namespace, Postfix's master)" >&2; exit 2; fi
  exec unshare --mount --propagation private env LARKPOST_PEERS_NS=1 bash "$self" "${args[@]}"
fi

log() { echo "peers: $*" >&2; }
wanted() { case ",$only," in *",$1,"*) return 0 ;; *) return 1 ;; esac; }

build=${LARKPOST_BENCH_BUILD:-$src/build-bench-peers}
std_build=${LARKPOST_BENCH_STD_BUILD:-$src/build-bench-peers-std}
work=$(mktemp -d /tmp/larkpost-peers-XXXXXX)
chmod 755 "$work"  # dma's and Postfix's own users reach their queues through it
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do
    for _ in $(seq 100); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$p" 2>/dev/null || true
  done
  mountpoint -q /etc && umount /etc
  if [ "$keep" = 1 ]; then log "left $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

# ---- The daemon's two builds
configure() {  # tree port standard
  [ -f "$1/CMakeCache.txt" ] ||
    cmake -S "$src" -B "$1" -DLARKPOST_BENCH=ON -DLARKPOST_TESTS=OFF -DLARKPOST_BENCH_PORT="$2" \
          -DLARKPOST_BENCH_STANDARD_SMTP="$3" >/dev/null
  cmake --build "$1" --target larkpost_bench -j4 >/dev/null
}
configure "$build" 26110 OFF
wanted larkpost-std && configure "$std_build" 26111 ON
driver="$build/bench/larkpost_bench"

# ---- The packages, unpacked where only this run looks
debs=${LARKPOST_PEERS_DEBS:-$work/debs}
packages="dma nullmailer msmtp libgsasl18 libsecret-1-0 libgssglue1 libidn12 libntlm0 postfix"
if [ -z "${LARKPOST_PEERS_DEBS:-}" ]; then
  mkdir -p "$debs" && chmod 777 "$debs"  # apt's download user writes there
  (cd "$debs" && apt-get download $packages >"$work/apt.log" 2>&1) ||
    { apt-get update -q >>"$work/apt.log" 2>&1 && (cd "$debs" && apt-get download $packages >>"$work/apt.log" 2>&1); } ||
    { log "apt-get download failed, see $work/apt.log"; keep=1; exit 1; }
fi
deb() { ls "$debs"/"$1"_*.deb | head -1; }
version() { dpkg-deb -f "$(deb "$1")" Version; }
for p in dma nullmailer msmtp postfix; do dpkg -x "$(deb "$p")" "$work/root-$p"; done
for p in libgsasl18 libsecret-1-0 libgssglue1 libidn12 libntlm0; do dpkg -x "$(deb "$p")" "$work/root-lib"; done
arch_libs=$work/root-lib/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || echo x86_64-linux-gnu)

# ---- The messages, once for every peer of a set
for set in ${sets//,/ }; do
  mkdir -p "$work/msg-$set"
  "$driver" --peer-messages "$set" "$work/msg-$set"
done
count() { wc -l <"$work/msg-$1/envelopes"; }

# One timed delivery: prints "WALL_MS CPU_MS WIRE_BYTES CONNECTIONS" or fails.
timed() { "$driver" --peer-time "$@"; }

# ---- larkpost: the driver queues the set in the daemon's home and runs it
round_larkpost() { timed "$1"; }
round_larkpost-std() { "$std_build/bench/larkpost_bench" --peer-time "$1"; }

# ---- msmtp: one process a message, as msmtpq's queue run starts it
setup_msmtp() {
  local d=$work/msmtp
  mkdir -p "$d"
  printf 'defaults\nauth off\ntls off\nsyslog off\naccount default\nhost 127.0.0.1\nport 26132\n' >"$d/msmtprc"
  chmod 600 "$d/msmtprc"
}
round_msmtp() {
  local d=$work/msmtp
  LD_LIBRARY_PATH=$arch_libs timed "$1" --port 26132 -- bash -c '
    while read -r file sender rcpt; do
      "$0" -C "$1" -f "$sender" -t <"$file" || exit 1
    done <"$2"' "$work/root-msmtp/usr/bin/msmtp" "$d/msmtprc" "$work/msg-$1/envelopes"
}

# ---- nullmailer: queued by nullmailer-inject, sent by nullmailer-send
setup_nullmailer() {
  local d=$work/nullmailer
  mkdir -p "$d/conf" "$d/queue/queue" "$d/queue/tmp" "$d/queue/failed"
  ln -s "$work/root-nullmailer/usr/lib/nullmailer" "$d/protocols"
  mkfifo "$d/queue/trigger"
  echo "127.0.0.1 smtp --port=26131" >"$d/conf/remotes"
  echo peer.example >"$d/mailname"
  # Installed, nullmailer-queue is set-user-id mail and then ignores the
  # prefix below; this copy runs as the caller.
  chmod u-s "$work/root-nullmailer/usr/sbin/nullmailer-queue"
}
round_nullmailer() {
  local d=$work/nullmailer r=$work/root-nullmailer
  # NULLMAILER_TEST_PREFIX moves nullmailer's fixed directories under $d
  export NULLMAILER_TEST_PREFIX=$d NULLMAILER_QUEUE=$r/usr/sbin/nullmailer-queue
  while read -r file sender rcpt; do
    "$r/usr/bin/nullmailer-inject" -a -f "$sender" "$rcpt" <"$file" || return 1
  done <"$work/msg-$1/envelopes"
  sync -f "$d/queue"
  timed "$1" --port 26131 --stop --empty "$d/queue/queue" -- "$r/usr/sbin/nullmailer-send"
}

# ---- dma: queued with delivery deferred, sent by `dma -q`
setup_dma() {
  local d=$work/dma
  mkdir -p "$d/spool" "$d/etc-upper/dma" "$d/etc-work"
  chown mail "$d/spool"  # dma queues as the user mail
  printf 'SMARTHOST 127.0.0.1\nPORT 26130\nSPOOLDIR %s\nMAILNAME peer.example\nDEFER\n' "$d/spool" \
    >"$d/etc-upper/dma/dma.conf"
  if grep -q ' /etc/' /proc/self/mountinfo; then
    log "dma: mounts below /etc, which an overlay would hide; dma left out"; return 1
  fi
  mount -t overlay overlay -o "lowerdir=/etc,upperdir=$d/etc-upper,workdir=$d/etc-work" /etc
}
round_dma() {
  local d=$work/dma r=$work/root-dma/usr/sbin/dma
  while read -r file sender rcpt; do
    "$r" -i -f "$sender" "$rcpt" <"$file" || return 1
  done <"$work/msg-$1/envelopes"
  sync -f "$d/spool"
  # Each message goes in a process of its own, which removes it from the
  # spool and ends: the delivery is over when the last of them has.
  timed "$1" --port 26130 -- "$r" -q
}

# ---- Postfix as a null client: held at cleanup, released and flushed
setup_postfix() {
  local d=$work/postfix r=$work/root-postfix
  mkdir -p "$d/etc" "$d/data" "$d/bin"
  # sendmail starts postdrop without LD_LIBRARY_PATH, whatever
  # import_environment says: a postdrop of its own puts it back.
  ln -s "$r"/usr/sbin/* "$d/bin/"
  rm "$d/bin/postdrop"
  printf '#!/bin/sh\nLD_LIBRARY_PATH=%s exec %s "$@"\n' "$r/usr/lib/postfix" "$r/usr/sbin/postdrop" >"$d/bin/postdrop"
  chmod 755 "$d/bin/postdrop"
  sed "s|@D@|$d|g; s|@R@|$r|g" >"$d/etc/main.cf" <<'EOF'
compatibility_level = 3.6
queue_directory = @D@/queue
data_directory = @D@/data
daemon_directory = @R@/usr/lib/postfix/sbin
command_directory = @D@/bin
shlib_directory = @R@/usr/lib/postfix
meta_directory = @D@/etc
mail_owner = nobody
default_privs = daemon
setgid_group = staff
myhostname = peer.example
myorigin = $myhostname
mydestination =
local_transport = error:local delivery is disabled
relayhost = [127.0.0.1]:26133
inet_interfaces = loopback-only
inet_protocols = ipv4
alias_maps =
alias_database =
header_checks = regexp:@D@/etc/hold
maillog_file = @D@/data/maillog
maillog_file_prefixes = @D@
import_environment = MAIL_CONFIG MAIL_DEBUG MAIL_LOGTAG TZ LANG=C LD_LIBRARY_PATH
EOF
  echo '/^Subject: bench / HOLD' >"$d/etc/hold"
  cp "$r/usr/share/postfix/dynamicmaps.cf" "$d/etc/"
  cat >"$d/etc/master.cf" <<'EOF'
pickup    unix  n       -       n       60      1       pickup
cleanup   unix  n       -       n       -       0       cleanup
qmgr      unix  n       -       n       300     1       qmgr
rewrite   unix  -       -       n       -       -       trivial-rewrite
bounce    unix  -       -       n       -       0       bounce
defer     unix  -       -       n       -       0       bounce
trace     unix  -       -       n       -       0       bounce
verify    unix  -       -       n       -       1       verify
flush     unix  n       -       n       1000?   0       flush
proxymap  unix  -       -       n       -       -       proxymap
smtp      unix  -       -       n       -       -       smtp
relay     unix  -       -       n       -       -       smtp
showq     unix  n       -       n       -       -       showq
error     unix  -       -       n       -       -       error
retry     unix  -       -       n       -       -       error
discard   unix  -       -       n       -       -       discard
anvil     unix  -       -       n       -       1       anvil
scache    unix  -       -       n       -       1       scache
postlog   unix-dgram n  -       n       -       1       postlogd
EOF
  mkdir -p "$d/queue"
  for q in active bounce corrupt defer deferred flush hold incoming private saved trace; do
    mkdir -p "$d/queue/$q"; chown nobody "$d/queue/$q"; chmod 700 "$d/queue/$q"
  done
  mkdir -p "$d/queue/maildrop" "$d/queue/public" "$d/queue/pid"
  chown nobody:staff "$d/queue/maildrop" "$d/queue/public"
  chmod 730 "$d/queue/maildrop"; chmod 710 "$d/queue/public"
  chown nobody "$d/data"
  # In the foreground, in a session of its own: stopping it stops its children.
  LD_LIBRARY_PATH=$r/usr/lib/postfix setsid "$r/usr/lib/postfix/sbin/master" -c "$d/etc" -d &
  postfix_master=$!
  pids+=("$postfix_master")
  for _ in $(seq 100); do [ -S "$d/queue/public/pickup" ] && return 0; sleep 0.1; done
  log "postfix: master did not start; see $d/data/maillog"; return 1
}
round_postfix() {
  local d=$work/postfix r=$work/root-postfix n
  export LD_LIBRARY_PATH=$r/usr/lib/postfix
  n=$(count "$1")
  while read -r file sender rcpt; do
    "$r/usr/sbin/sendmail" -C "$d/etc" -i -f "$sender" "$rcpt" <"$file" || return 1
  done <"$work/msg-$1/envelopes"
  for _ in $(seq 600); do
    [ "$(find "$d/queue/hold" -type f | wc -l)" -ge "$n" ] && break; sleep 0.1
  done
  sync -f "$d/queue"
  timed "$1" --port 26133 --tree "$postfix_master" \
    --empty "$d/queue/hold" --empty "$d/queue/deferred" --empty "$d/queue/active" --empty "$d/queue/incoming" \
    -- bash -c '"$0/postsuper" -c "$1" -H ALL 2>/dev/null && "$0/postqueue" -c "$1" -f' "$r/usr/sbin" "$d/etc"
}

# ---- The rounds
peers=()
for p in larkpost larkpost-std msmtp nullmailer dma postfix; do
  wanted "$p" || continue
  if declare -f "setup_$p" >/dev/null && ! "setup_$p"; then continue; fi
  peers+=("$p")
done
mkdir -p "$work/results"
for set in ${sets//,/ }; do
  rounds=$reps; [ "$set" = L ] && rounds=$lreps
  log "set $set ($(count "$set") messages), $rounds rounds: ${peers[*]}"
  for ((r = 0; r < rounds; r++)); do
    # Round r starts with the r-th peer, as the driver's rounds do.
    for ((i = 0; i < ${#peers[@]}; i++)); do
      p=${peers[$(((i + r) % ${#peers[@]}))]}
      if line=$("round_$p" "$set" 2>>"$work/results/$set-$p.err"); then
        echo "$line" >>"$work/results/$set-$p"
      else
        log "$p on $set, round $((r + 1)): failed: $(tail -1 "$work/results/$set-$p.err")"
        echo "failed" >>"$work/results/$set-$p"
      fi
    done
  done
done

# ---- The table
python3 - "$work/results" "$sets" "${peers[*]}" "$(version dma) $(version nullmailer) $(version msmtp) $(version postfix)" <<'EOF'
import statistics, sys
results, sets, peers, versions = sys.argv[1], sys.argv[2].split(","), sys.argv[3].split(), sys.argv[4].split()
names = {"larkpost": "larkpost (bare-LF dialect)", "larkpost-std": "larkpost (standard framing)",
         "dma": "dma " + versions[0], "nullmailer": "nullmailer " + versions[1],
         "msmtp": "msmtp " + versions[2] + ", a process a message", "postfix": "Postfix " + versions[3] + ", null client"}
def rows(set_, peer):
    try:
        lines = open(f"{results}/{set_}-{peer}").read().split("\n")
    except OSError:
        return [], 0
    ok = [tuple(float(x) for x in l.split()) for l in lines if l and l != "failed"]
    return ok, sum(1 for l in lines if l == "failed")
def spread(v):
    return f"{statistics.median(v):.1f} ({min(v):.1f}–{max(v):.1f})"
print("| set | peer | rounds | wall ms, median (min–max) | CPU ms, median (min–max) | wall / larkpost | CPU / larkpost | connections |")
print("|---|---|---|---|---|---|---|---|")
for s in sets:
    base, _ = rows(s, "larkpost")
    bw = statistics.median([x[0] for x in base]) if base else None
    bc = statistics.median([x[1] for x in base]) if base else None
    for p in peers:
        ok, failed = rows(s, p)
        runs = f"{len(ok)}" + (f" ({failed} failed)" if failed else "")
        if not ok:
            print(f"| {s} | {names[p]} | {runs} | – | – | – | – | – |"); continue
        w, c = [x[0] for x in ok], [x[1] for x in ok]
        rw = f"{statistics.median(w) / bw:.2f}" if bw else "–"
        rc = f"{statistics.median(c) / bc:.2f}" if bc else "–"
        print(f"| {s} | {names[p]} | {runs} | {spread(w)} | {spread(c)} | {rw} | {rc} | {int(ok[0][3])} |")
EOF
