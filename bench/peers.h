// Beside other mail software: bench/peers.sh times other mail programs
// delivering the same messages to the same counting sink. The driver writes
// the messages for them (--peer-messages SET DIR) and times one delivery
// (--peer-time SET ...): the daemon's, on the set queued afresh, or that of
// a command that flushes a program's own queue. See "Beside other mail
// software" in bench/README.md.
#ifndef LARKPOST_BENCH_PEERS_H
#define LARKPOST_BENCH_PEERS_H

// --peer-messages and --peer-time, argv[1] one of them; never returns.
[[noreturn]] void peerMode(int argc, char** argv);

#endif
