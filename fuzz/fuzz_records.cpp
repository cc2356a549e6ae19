// libFuzzer target: a queue index of arbitrary bytes, listed by the daemon's
// own listQueue(). The listing must be exactly one line per whole record,
// each field cut at its width or its first NUL, and the total; a torn last
// record is reported once on standard error with its byte count.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config.h"
#include "listing.h"
#include "records.h"

#include "capture.h"

namespace {

std::string cut(const char* f, size_t width) { return std::string(f, strnlen(f, width)); }

void check(bool ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "broken check: %s\n", what);
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        mkdir(HOME_DIR, 0777);
        mkdir(HOME_DIR "/out", 0777);
        return true;
    }();
    (void)ready;
    FILE* f = fopen(QUEUE_INDEX, "wb");
    if (f == nullptr) abort();
    if (size > 0) fwrite(data, 1, size, f);
    fclose(f);

    std::string expect;
    size_t whole = size / sizeof(MailQueue);
    for (size_t i = 0; i < whole; i++) {
        MailQueue mq;
        memcpy(&mq, data + i * sizeof mq, sizeof mq);
        expect += cut(mq.filepath, sizeof mq.filepath) + ":" + cut(mq.username, sizeof mq.username) + " -> " +
                  cut(mq.rcpt, sizeof mq.rcpt) + ":" + cut(mq.subject, sizeof mq.subject) + "\n";
    }
    expect += "\nTotal: " + std::to_string(whole) + " mails in queue\n";
    std::string expectErr;
    if (size % sizeof(MailQueue) != 0)
        expectErr = std::string(QUEUE_INDEX) + ": torn record of " + std::to_string(size % sizeof(MailQueue)) +
                    " bytes ignored\n";

    std::string out, err;
    captureOutput(listQueue, &out, &err);
    check(out == expect, "listing lines");
    check(err == expectErr, "torn record report");
    return 0;
}
