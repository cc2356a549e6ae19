// libFuzzer target: a queue index of arbitrary bytes, listed by the daemon's
// own listQueue(). The listing must be exactly one line per whole record,
// each field cut at its width or its first NUL, and the total; a torn last
// record is reported once on standard error with its byte count.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#define main larkpost_main
#include "../util/larkpost.cpp"
#undef main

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

    char *out = nullptr, *err = nullptr;
    size_t outLen = 0, errLen = 0;
    FILE* saveOut = stdout;
    FILE* saveErr = stderr;
    stdout = open_memstream(&out, &outLen);
    stderr = open_memstream(&err, &errLen);
    listQueue();
    fclose(stdout);
    fclose(stderr);
    stdout = saveOut;
    stderr = saveErr;
    check(std::string(out, outLen) == expect, "listing lines");
    check(std::string(err, errLen) == expectErr, "torn record report");
    free(out);
    free(err);
    return 0;
}
