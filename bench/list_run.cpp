// The listing run (see list_run.h).
#include "list_run.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "config.h"
#include "driver.h"
#include "records.h"
#include "traced.h"

namespace {

// The index of n records, written 10000 at a time.
void writeListingIndex(long n)
{
    std::vector<MailQueue> block(10000);
    int fd = open(QUEUE_INDEX, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        die(std::string(QUEUE_INDEX) + ": " + strerror(errno));
    for (long i = 0; i < n;) {
        std::size_t k = 0;
        for (; k < block.size() && i < n; k++, i++) {
            MailQueue& mq = block[k];
            memset(&mq, 0, sizeof mq);
            char t[64];
            snprintf(t, sizeof t, "%s/%07ld", BODY_DIR.c_str(), i);
            setField(mq.filepath, sizeof mq.filepath, t);
            snprintf(t, sizeof t, "bench listing %ld", i);
            setField(mq.subject, sizeof mq.subject, t);
            snprintf(t, sizeof t, "User u%07ld", i);
            setField(mq.username, sizeof mq.username, t);
            snprintf(t, sizeof t, "r%07ld@%s", i, MAIL_DOMAIN);
            setField(mq.rcpt, sizeof mq.rcpt, t);
        }
        ssize_t want = static_cast<ssize_t>(k * sizeof(MailQueue));
        if (write(fd, block.data(), static_cast<std::size_t>(want)) != want)
            die(std::string(QUEUE_INDEX) + ": short write");
    }
    close(fd);
}

}  // namespace

Sample listRun(long n, bool traced)
{
    clearQueue();
    writeListingIndex(n);
    std::string log = std::string(WORK_DIR) + "/logs/list";
    Proc p;
    spawn({DAEMON, "-q"}, "/dev/null", log + ".err", traced, p);
    finish(p, std::chrono::seconds(120));
    if (!WIFEXITED(p.status) || WEXITSTATUS(p.status) != 0 || !fileText(log + ".err").empty())
        die("larkpost -q failed: " + fileText(log + ".err"));
    Sample s;
    s.wall = seconds(p.exitEvent - p.start);
    s.cpu = cpuSeconds(p.ru);
    s.rssKiB = p.hwmKiB;
    unlink(QUEUE_INDEX);
    return s;
}
