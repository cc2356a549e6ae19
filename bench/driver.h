// What every file of the benchmark driver shares: the programs and the work
// directory that bench/CMakeLists.txt builds in, where the bodies go in the
// site's home, the clock the runs are timed by, and the one way the driver
// gives up (die: "bench: WHY" on standard error, exit status 2).
//
// The driver, a file by concern, each opening with what it offers:
//   sets.*        the queued sets, the bodies, what the sink must receive
//   traced.*      a contender started under ptrace, its CPU and peak RSS
//   runs.*        one delivery run of one contender, checked, and its Sample
//   self_check.*  --self-check: a floor made wrong must fail, the honest pass
//   list_run.*    `larkpost -q` over a large index
//   table.*       the figures: medians, ratios, the table of a timed run
//   peers.*       --peer-messages and --peer-time, for bench/peers.sh
//   bench.cpp     the options and the timed rounds
#ifndef LARKPOST_BENCH_DRIVER_H
#define LARKPOST_BENCH_DRIVER_H

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>

using Clock = std::chrono::steady_clock;

inline const char* const DAEMON = LARKPOST_BENCH_DAEMON;
inline const char* const DAEMON_BY_NAME = LARKPOST_BENCH_DAEMON_BY_NAME;  // its primary by host name
inline const char* const FLOOR = LARKPOST_BENCH_FLOOR;
inline const char* const PYTHON = LARKPOST_BENCH_PYTHON;  // empty: no smtplib contender
inline const char* const SMTPLIB_CLIENT = LARKPOST_BENCH_SMTPLIB;
inline const char* const WORK_DIR = LARKPOST_BENCH_DIR;

// The daemon built for TLS (standard variant, where OpenSSL is found): both
// relays with STARTTLS, and both with TLS from the first byte; empty where
// there is none. The sink's CA goes into TLS_CA_DIR, which they check
// against.
#ifdef LARKPOST_BENCH_DAEMON_STARTTLS
inline const char* const DAEMON_STARTTLS = LARKPOST_BENCH_DAEMON_STARTTLS;
inline const char* const DAEMON_TLS = LARKPOST_BENCH_DAEMON_TLS;
#else
inline const char* const DAEMON_STARTTLS = "";
inline const char* const DAEMON_TLS = "";
#endif
#ifdef LARKPOST_BENCH_TLS_CA
inline const char* const TLS_CA_DIR = LARKPOST_BENCH_TLS_CA;
#else
inline const char* const TLS_CA_DIR = "";
#endif

inline const std::string BODY_DIR = "out/b";  // relative to HOME_DIR, as the records name it

inline constexpr std::size_t KiB = 1024, MiB = 1024 * 1024;

[[noreturn]] inline void die(const std::string& why)
{
    fprintf(stderr, "bench: %s\n", why.c_str());
    exit(2);
}

inline double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

#endif
