// The addresses a relay's name is tried at, from the resolver's list: IPv6
// and IPv4 in turn from the family the list puts first (RFC 8305 section
// 4), each family in the list's order, at most RELAY_ADDRESSES, anything
// but the two families left out.
//
// Site build: the core of the unit site in standard framing
// (larkpost_unit_tests; tests/unit/CMakeLists.txt).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "resolve.h"

namespace {

// A resolver's list made by hand: "v4" and "v6" entries by their text,
// "unix" for one of another family.
struct List {
    std::deque<sockaddr_storage> addresses;
    std::vector<addrinfo> entries;

    explicit List(const std::vector<std::string>& texts) : entries(texts.size()) {
        for (std::size_t i = 0; i < texts.size(); i++) {
            sockaddr_storage& ss = addresses.emplace_back();
            ss = {};
            addrinfo& a = entries[i];
            a = {};
            a.ai_addr = reinterpret_cast<sockaddr*>(&ss);
            if (texts[i] == "unix") {
                ss.ss_family = AF_UNIX;
                a.ai_family = AF_UNIX;
                a.ai_addrlen = sizeof(sockaddr_un);
            } else if (texts[i].find(':') != std::string::npos) {
                auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
                sin6->sin6_family = a.ai_family = AF_INET6;
                ::inet_pton(AF_INET6, texts[i].c_str(), &sin6->sin6_addr);
                a.ai_addrlen = sizeof *sin6;
            } else {
                auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
                sin->sin_family = a.ai_family = AF_INET;
                ::inet_pton(AF_INET, texts[i].c_str(), &sin->sin_addr);
                a.ai_addrlen = sizeof *sin;
            }
            if (i > 0) entries[i - 1].ai_next = &a;
        }
    }
    const addrinfo* head() const { return entries.empty() ? nullptr : &entries[0]; }
};

// What takeAddresses keeps of the list, as text, in order.
std::vector<std::string> taken(const std::vector<std::string>& texts) {
    List list(texts);
    RelayAddresses found{};
    const int count = takeAddresses(list.head(), &found);
    std::vector<std::string> out;
    for (int i = 0; i < count; i++) {
        char text[INET6_ADDRSTRLEN] = "";
        const sockaddr_storage& ss = found.address[i];
        const void* bytes = ss.ss_family == AF_INET6
                                ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr)
                                : &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr;
        ::inet_ntop(ss.ss_family, bytes, text, sizeof text);
        out.push_back(text);
        EXPECT_EQ(found.length[i], ss.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in)) << text;
    }
    return out;
}

using Texts = std::vector<std::string>;

TEST(RelayAddresses, FamiliesTakeTurnsFromTheFirstBeforeTheCut) {
    const struct {
        const char* name;
        Texts list, want;
    } cases[] = {
        {"IPv6 first", {"2001:db8::1", "2001:db8::2", "2001:db8::3", "192.0.2.1", "192.0.2.2"},
         {"2001:db8::1", "192.0.2.1", "2001:db8::2", "192.0.2.2"}},
        {"IPv4 first", {"192.0.2.1", "192.0.2.2", "2001:db8::1"}, {"192.0.2.1", "2001:db8::1", "192.0.2.2"}},
        {"mixed already", {"2001:db8::1", "192.0.2.1", "192.0.2.2", "2001:db8::2"},
         {"2001:db8::1", "192.0.2.1", "2001:db8::2", "192.0.2.2"}},
        {"one family, cut at four",
         {"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4", "192.0.2.5", "192.0.2.6"},
         {"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4"}},
        {"the other family runs out", {"2001:db8::1", "192.0.2.1", "2001:db8::2", "2001:db8::3", "2001:db8::4"},
         {"2001:db8::1", "192.0.2.1", "2001:db8::2", "2001:db8::3"}},
        {"another family left out", {"unix", "192.0.2.1", "unix", "2001:db8::1"}, {"192.0.2.1", "2001:db8::1"}},
        {"only another family", {"unix"}, {}},
        {"empty", {}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(taken(c.list), c.want) << c.name;
}

}  // namespace
