// Delivery runs seen from the relays and the queue directory.
#include <string>

#include <gtest/gtest.h>

#include "config.h"
#include "fake_relay.h"
#include "harness.h"

namespace lp {
namespace {

class Delivery : public SandboxTest {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        ASSERT_TRUE(primary.start());
        ASSERT_TRUE(secondary.start());
    }

    FakeRelay primary{PRIMARY_RELAY};
    FakeRelay secondary{SECONDARY_RELAY};
};

// One batch of two messages, one for each relay: the whole dialogue on both
// connections, the route lines, and what is left on disk.
TEST_F(Delivery, OneBatchReachesBothRelaysByteForByte) {
    QueueRecord out;
    out.filepath = "out/M.10.A";
    out.subject = "Hi";
    out.sender = "alice";
    out.username = "Alice";
    out.rcpt = "friend@elsewhere.example";
    queueMessage(out, "Hello\n.dot\n");
    QueueRecord home = out;
    home.filepath = "out/M.11.A";
    home.subject = "Local";
    home.sender = "bob";
    home.rcpt = "sysop@bbs.example.org";
    queueMessage(home, "Local note");

    DaemonOptions o;
    o.pty = true;
    Daemon d(o);
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(d.waitTitle(kSleeping, 5000)) << "title: " << d.title() << "\nstderr: " << d.err();
    ASSERT_TRUE(primary.waitEnded(1, 2000));
    ASSERT_TRUE(secondary.waitEnded(1, 2000));

    EXPECT_EQ(secondary.transcript(0),
              "helo bbs.example.org\n"
              "mail from: alice.bbs@bbs.example.org\n"
              "rcpt to: friend@elsewhere.example\n"
              "data\n"
              "From: alice.bbs@bbs.example.org\nTo: friend@elsewhere.example\nSubject: Hi\n\n"
              "Hello\n..dot\n"
              "\n.\n"
              "quit\n");
    EXPECT_EQ(primary.transcript(0),
              "helo bbs.example.org\n"
              "mail from: bob.bbs@bbs.example.org\n"
              "rcpt to: sysop@bbs.example.org\n"
              "data\n"
              "From: bob.bbs@bbs.example.org\nTo: sysop@bbs.example.org\nSubject: Local\n\n"
              "Local note"
              "\n.\n"
              "quit\n");
    EXPECT_EQ(primary.connections(), 1u);
    EXPECT_EQ(secondary.connections(), 1u);
    EXPECT_EQ(d.out(),
              "relay server: provider, to friend@elsewhere.example\n"
              "relay server: example, to sysop@bbs.example.org\n");
    EXPECT_EQ(d.err(), "");
    EXPECT_FALSE(exists("out/M.10.A"));
    EXPECT_FALSE(exists("out/M.11.A"));
    EXPECT_FALSE(exists(QUEUE_INDEX));
    EXPECT_FALSE(exists(QUEUE_BATCH));
}

}  // namespace
}  // namespace lp
