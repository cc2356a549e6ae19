// The queued sets. A set is a number of messages, their bodies' size and
// shape, and what the run meets (routes, refusals, replies in several lines,
// PIPELINING offered or not, odd records). queueSet() writes a set into the
// site's home as the BBS would (body files and 216-byte records in
// out/.DIR) and fills in what the sink must receive for each recipient; the
// bodies are printable lines, different for every message, with lines that
// need dot-stuffing. The names and bodies are the same wherever a set is
// made, so that another program (bench/peers.sh) can be given the very
// messages the daemon sends.
#ifndef LARKPOST_BENCH_SETS_H
#define LARKPOST_BENCH_SETS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "sink.h"

struct SetDef {
    std::string name;
    long count;
    std::size_t bytes;  // of each body
    int lines;          // > 0: the body in this many lines
    int width;          // otherwise: lines of this many characters
    int reps;
    bool written = true;     // bodies written back to the disk before the run
    int secondaryEvery = 0;  // > 0: every this many-th recipient goes to the secondary relay
    int refuseEvery = 0;     // > 0: the sink refuses every this many-th recipient
    bool multiline = false;  // the sink answers some steps in two lines
    bool lockStep = false;   // the sink does not offer PIPELINING (offered only in standard framing)
    bool oddRecords = false; // some time stamps 0 or ahead of now, some body names a message id could not hold
    int tls = SINK_CLEAR;    // how the daemon, the floor and the limits speak to the sink (SinkTls)
};

// What the sink must receive of a queued set, keyed by recipient.
struct Queue {
    std::vector<Expected> expected;
    std::unordered_map<std::string, std::size_t> byRcpt;
    std::uint64_t contentBytes = 0;
    std::vector<std::string> refused;  // "PATH: refused by ADDRESS: 550 ", in queue order
};

// What the i-th message of a set is called: its body file, its recipient,
// the account that sent it and its subject.
struct Names {
    char path[40], rcpt[64], sender[16], subject[80];
};

// The full run's sets, and the smoke run's (--quick); reps rounds each,
// hugeReps for the 100000-message set and the 100 MiB body.
std::vector<SetDef> fullSets(int reps, int hugeReps);
std::vector<SetDef> quickSets(int reps);
// In standard framing, S-lockstep after S: the same set on a sink that does
// not offer PIPELINING.
void addLockStep(std::vector<SetDef>& sets);
// Where the daemon is built for TLS: S and L over STARTTLS and over TLS
// from the first byte (S-starttls, L-starttls, S-tls, L-tls) after L.
void addTlsSets(std::vector<SetDef>& sets);
// The clear-text set a TLS set is a copy of ("S" for "S-starttls").
std::string clearSetOf(const SetDef& s);
// The full run's set of that name, or none.
const SetDef* setNamed(const std::string& name);

Names namesOf(const SetDef& s, long i);
// The envelope sender of a message from that account.
std::string envelopeFrom(const char* sender);
// The header block the daemon writes before a body, but for the standard
// framing's Date: and Message-ID: lines.
std::string plainHeader(const Names& n);
// The body of the set's message msg, into out.
void makeBody(const SetDef& s, long msg, std::string& out);

// Writes the set's body files and its queue index, and fills in q.
void queueSet(const SetDef& s, Queue& q);
// Removes the queue index, the batch and every body file.
void clearQueue();
// Body files still in the home.
long countBodies();

// The site's home as the current directory, with its queue's directories
// and the driver's log directory.
void enterHome();
// Writes n bytes to a new file at path, or dies.
void writeFile(const std::string& path, const char* data, std::size_t n);
// A record's text field: text cut to width - 1, NUL-filled.
void setField(char* field, std::size_t width, const std::string& text);

#endif
