// Standard framing's Message-ID: "<date.hash@domain>", the hash 16 hex
// digits of SipHash-2-4 under the site's key over the date and the body
// file's path: no path shows, every message of a batch has an id of its
// own, and a message sent again after a deferral or a lost connection has
// the id it had, so that a receiver may drop the copy. (The ids of given
// paths and dates are in test_transaction.cpp's header cases.)
#include <sys/stat.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "records_util.h"
#include "site.h"

namespace lp {
namespace {

const std::int32_t kStamp = 1798713870;

// The Message-ID: line's value in a message as the relay stored it.
std::string idOf(const std::string& message) {
    const std::string tag = "\r\nMessage-ID: ";
    const std::size_t at = message.find(tag);
    if (at == std::string::npos) return "";
    const std::size_t from = at + tag.size();
    return message.substr(from, message.find("\r\n", from) - from);
}

QueueRecord stamped(const std::string& path) {
    QueueRecord r = rec(path, "bob@bbs.example.org");
    r.mailtime = kStamp;
    return r;
}

// Ten thousand messages of one second, in a layout of several directories:
// each id is the date and 16 hex digits, and no two are the same.
TEST_F(SiteTest, EachOfTenThousandMessagesHasAnIdOfItsOwnWithoutItsPath) {
    const int count = 10000;
    std::vector<QueueRecord> rs;
    for (const char* dir : {"out/a", "out/b", "out/c", "out/d"}) ASSERT_EQ(::mkdir(homePath(dir).c_str(), 0777), 0);
    for (int i = 0; i < count; i++) {
        rs.push_back(stamped(std::string("out/") + "abcd"[i % 4] + "/M." + std::to_string(i)));
        writeFile(rs.back().filepath, "body\n", 0666);
    }
    writeQueue(queueIndex(), rs, 0666);
    startRelays();
    firstRun();
    const std::vector<std::string> stored = primary.rawMessages();
    ASSERT_EQ(stored.size(), static_cast<std::size_t>(count)) << daemon->err();
    const std::regex form("<1798713870\\.[0-9a-f]{16}@bbs\\.example\\.org>");
    std::set<std::string> ids;
    for (const std::string& m : stored) {
        const std::string id = idOf(m);
        ASSERT_TRUE(std::regex_match(id, form)) << id;
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(count));
    EXPECT_EQ(daemon->err(), "");
}

// What the relay does with the first copy: the message is kept (the whole
// data went, but no verdict came), or deferred and queued again.
struct SentAgainCase {
    const char* name;
    Reply first;
};

void PrintTo(const SentAgainCase& c, std::ostream* os) { *os << c.name; }

class SentAgainTest : public SiteTest, public ::testing::WithParamInterface<SentAgainCase> {};

TEST_P(SentAgainTest, TheCopyHasTheIdTheFirstHad) {
    primary.on(Step::DataEnd, {GetParam().first});
    startRelays();
    queueMessage(stamped("out/M.1"), "one\n");
    firstRun();
    nextRun(2, 2);
    const std::vector<std::string> stored = primary.rawMessages();
    ASSERT_EQ(stored.size(), 2u) << daemon->err();
    EXPECT_EQ(stored[1], stored[0]);
    EXPECT_EQ(idOf(stored[0]), "<1798713870.548367d8991ae737@bbs.example.org>");
    EXPECT_FALSE(exists("out/M.1"));
}

INSTANTIATE_TEST_SUITE_P(Copies, SentAgainTest,
                         ::testing::Values(SentAgainCase{"LostAfterTheData", Reply::close()},
                                           SentAgainCase{"Deferred", Reply("451 4.7.1 try again later\r\n")}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lp
