// Who the server serves and where a connect may go, over real loopback
// sockets: address blocks, the client allow list and the connection limits
// (each refusal one reply line from the listener, never a connection
// thread), and the connect filter asked before every attempt.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "net/AddressBlock.h"
#include "net/IdException.h"
#include "net/IdTCPServer.h"
#include "support/loopback.h"
#include "support/resolver.h"
#include "support/wait.h"

using testing_support::Peer;
using testing_support::PeerListener;
using testing_support::WaitUntil;

namespace {

sock::Address V4(const char* text) {
    sock::Address a;
    EXPECT_TRUE(ParseHostAddress(text, a)) << text;
    return a;
}

sock::Address V6(const char* text) {
    sock::Address a;
    EXPECT_TRUE(sock::ParseIPv6(text, a)) << text;
    return a;
}

TEST(AddressBlock, ParsesAndMatches) {
    struct Case {
        const char* block;
        const char* address;
        bool contains;
    };
    const Case cases[] = {
        {"192.0.2.7", "192.0.2.7", true},
        {"192.0.2.7", "192.0.2.8", false},
        {"192.0.2.0/24", "192.0.2.255", true},
        {"192.0.2.0/24", "192.0.3.0", false},
        {"192.0.2.77/24", "192.0.2.1", true},  // bits below the prefix do not matter
        {"10.0.0.0/9", "10.127.255.255", true},
        {"10.0.0.0/9", "10.128.0.0", false},
        {"0.0.0.0/0", "203.0.113.9", true},
        {"0.0.0.0/0", "::1", false},  // one family never matches the other
        {"::1", "::1", true},
        {"[::1]", "::1", true},
        {"::1", "127.0.0.1", false},
        {"2001:db8::/32", "2001:db8:ffff::1", true},
        {"2001:db8::/32", "2001:db9::1", false},
        {"[2001:db8::]/33", "2001:db8:8000::", false},
        {"::/0", "fe80::1", true},
        // An IPv4 address in IPv6 form is that IPv4 address, both ways.
        {"127.0.0.0/8", "::ffff:127.0.0.2", true},
        {"::ffff:192.0.2.0/120", "192.0.2.99", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.block) + " / " + c.address);
        TIdAddressBlock block;
        ASSERT_TRUE(ParseAddressBlock(c.block, block));
        const std::string text = c.address;
        sock::Address address = text.find(':') != std::string::npos ? V6(c.address) : V4(c.address);
        // ParseIPv6 already unmaps; build the mapped form by hand as well.
        if (text.rfind("::ffff:", 0) == 0) {
            std::uint8_t bytes[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
            const std::uint32_t v4 = V4(text.substr(7).c_str()).IPv4Value();
            for (int i = 0; i < 4; ++i) bytes[12 + i] = static_cast<std::uint8_t>(v4 >> (24 - 8 * i));
            address = sock::Address::IPv6(bytes);
        }
        EXPECT_EQ(block.Contains(address), c.contains);
    }
    for (const char* bad :
         {"", "192.0.2", "192.0.2.0/33", "192.0.2.0/", "192.0.2.0/-1", "::1/129", "[192.0.2.1]", "[::1",
          "news.example.com", "192.0.2.0/2x", "1.2.3.4/08a", "::ffff:1.2.3.4/95"}) {
        TIdAddressBlock block;
        EXPECT_FALSE(ParseAddressBlock(bad, block)) << bad;
    }
    std::vector<TIdAddressBlock> list;
    std::string badEntry;
    EXPECT_TRUE(ParseAddressBlockList(" 10.0.0.0/8,,192.0.2.7\t2001:db8::/32 ,", list, badEntry));
    EXPECT_EQ(list.size(), 3u);
    EXPECT_FALSE(ParseAddressBlockList("10.0.0.0/8, nonsense, ::1", list, badEntry));
    EXPECT_EQ(badEntry, "nonsense");
    EXPECT_EQ(list.size(), 3u) << "a failed parse leaves the list as it was";
}

TEST(AddressBlock, LoopbackAndUnspecifiedRanges) {
    for (const char* own : {"127.0.0.1", "127.255.255.254", "0.0.0.0", "0.1.2.3", "::1", "::"})
        EXPECT_TRUE(
            IsLoopbackOrUnspecified(std::string(own).find(':') != std::string::npos ? V6(own) : V4(own)))
            << own;
    for (const char* other : {"128.0.0.1", "10.0.0.1", "::2", "fe80::1", "2001:db8::1"})
        EXPECT_FALSE(IsLoopbackOrUnspecified(std::string(other).find(':') != std::string::npos ? V6(other)
                                                                                               : V4(other)))
            << other;
}

// The machine's own addresses, as the default target rule needs them: the
// listing works, names each address once, and every IPv4 one is really this
// machine's (a socket binds to it).
TEST(InterfaceAddresses, AreThisMachinesOwn) {
    std::vector<sock::Address> own;
    ASSERT_EQ(sock::InterfaceAddresses(own), 0);
    int bound = 0;
    for (std::size_t i = 0; i < own.size(); ++i) {
        SCOPED_TRACE(sock::ToText(own[i]));
        for (std::size_t j = 0; j < i; ++j) EXPECT_FALSE(own[i] == own[j]) << "listed twice";
        if (own[i].family != sock::Family::kIPv4) continue;
        sock::Handle h;
        ASSERT_EQ(sock::OpenTcp(sock::Family::kIPv4, h), 0);
        EXPECT_EQ(sock::Bind(h, own[i], 0), 0);
        sock::Close(h);
        ++bound;
    }
    if (bound == 0) GTEST_SKIP() << "no IPv4 interface address listed";
}

// The routing table answers for either family; an address no route leads
// to is not local. Where the kernel's answer is a route's type (Linux),
// loopback and the interfaces' addresses are delivered here; Windows sends
// those over their own interfaces, and Wine lists no loopback routes.
TEST(RoutedToSelf, AnswersForBothFamilies) {
    std::vector<sock::Address> own;
    ASSERT_EQ(sock::InterfaceAddresses(own), 0);
    std::vector<sock::Address> asked = own;
    for (const char* text : {"127.0.0.1", "203.0.113.9"}) asked.push_back(V4(text));
    for (const char* text : {"::1", "2001:db8:ffff::9"}) asked.push_back(V6(text));
    for (const sock::Address& a : asked) {
        SCOPED_TRACE(sock::ToText(a));
        bool local = true;
        ASSERT_EQ(sock::RoutedToSelf(a, local), 0);
#if defined(__linux__)
        const bool listed =
            a == V4("127.0.0.1") || a == V6("::1") || std::find(own.begin(), own.end(), a) != own.end();
        // A link-local address without its interface has no route.
        if (a.family == sock::Family::kIPv6 && a.bytes[0] == 0xFE && (a.bytes[1] & 0xC0) == 0x80) continue;
        if (a == V6("::1") && !testing_support::HasIPv6Loopback()) continue;
        EXPECT_EQ(local, listed);
#endif
    }
}

// Greets each client and keeps the connection until the client closes.
class HoldServer : public TIdTCPServer {
public:
    HoldServer() { Greeting.SetReply(200, "hello"); }
    bool RelayPass(TIdPeerThread* t) override {
        t->Connection->ReadLine();
        return true;
    }
    void StartConnection(TIdPeerThread* t) override {
        ++starts;
        TIdTCPServer::StartConnection(t);
    }
    int Port() const { return Bindings.at(0).BoundPort; }
    std::atomic<int> starts{0};

protected:
    ~HoldServer() override = default;
};
using Hold = TIdServerInstance<HoldServer>;

// A client connecting from a source address of its choosing (127.0.0.2
// is as much loopback as 127.0.0.1, so the server sees another client).
Peer ConnectFrom(const sock::Address& source, const sock::Address& to, int port) {
    sock::Handle h;
    if (sock::OpenTcp(to.family, h) != 0) return Peer();
    Peer peer(h);
    if (sock::Bind(h, source, 0) != 0) return Peer();
    int err = sock::StartConnect(h, to, port);
    if (err == sock::kEWOULDBLOCK) {
        sock::WaitItem item{&peer.Handle(), sock::kWrite, 0};
        if (sock::Wait(&item, 1, nullptr, testing_support::kSettleMs) <= 0) return Peer();
        err = sock::ConnectResult(h);
    }
    return err == 0 ? std::move(peer) : Peer();
}

const char* const kRefused = "502 Access denied\r\n";

TEST(ClientAllowList, AdmitsListedClientsAndTurnsOthersAwayInTheListener) {
    const bool v6 = testing_support::HasIPv6Loopback();
    struct Case {
        const char* list;
        const char* client;
        bool admitted;
    };
    const Case cases[] = {
        {"", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.2", false},
        {"127.0.0.2/32", "127.0.0.2", true},
        {"127.0.0.0/8", "127.0.0.2", true},
        {"10.0.0.0/8, 192.0.2.0/24", "127.0.0.1", false},
        {"192.0.2.1 127.0.0.3,127.0.0.2", "127.0.0.2", true},
        {"::1", "127.0.0.1", false},
        {"::1", "::1", true},
        {"::/0", "::1", true},
        {"127.0.0.0/8", "::1", false},
        {"2001:db8::/32", "::1", false},
    };
    for (const Case& c : cases) {
        const bool clientV6 = std::string(c.client).find(':') != std::string::npos;
        if (clientV6 && !v6) continue;
        SCOPED_TRACE(std::string("list \"") + c.list + "\", client " + c.client);
        Hold server;
        std::string bad;
        ASSERT_TRUE(ParseAddressBlockList(c.list, server.ClientAllowList, bad));
        server.ClientRefusedReply = TIdRFCReply(502, {"Access denied"});
        server.SetActive(true);
        const sock::Address client = clientV6 ? V6(c.client) : V4(c.client);
        Peer peer = ConnectFrom(client, sock::Address::Loopback(client.family), server.Port());
        ASSERT_TRUE(peer.Valid());
        if (c.admitted) {
            EXPECT_EQ(peer.RecvLine(), "200 hello\r\n");
            EXPECT_EQ(server.starts, 1);
        } else {
            EXPECT_EQ(peer.RecvUntilClosed(), kRefused);
            EXPECT_EQ(server.starts, 0);
            EXPECT_EQ(server.LiveThreadCount(), 0u) << "a refused client never gets a thread";
        }
    }
    if (!v6) GTEST_SKIP() << "no IPv6 loopback on this machine: IPv4 only checked";
}

// Both limits: the client over one gets its line and is closed, the others
// go on, and a slot freed by a leaving client is taken again.
TEST(ConnectionLimits, TotalAndPerClient) {
    Hold server;
    server.MaxConnections = 3;
    server.MaxConnectionReply = TIdRFCReply(400, {"too many"});
    server.MaxConnectionsPerClient = 2;
    server.MaxConnectionsPerClientReply = TIdRFCReply(400, {"too many from you"});
    server.SetActive(true);
    const sock::Address one = V4("127.0.0.1");
    const sock::Address two = V4("127.0.0.2");
    const sock::Address three = V4("127.0.0.3");
    const sock::Address to = sock::Address::Loopback(sock::Family::kIPv4);

    std::vector<Peer> held;
    for (const sock::Address& source : {one, one}) {
        held.push_back(ConnectFrom(source, to, server.Port()));
        ASSERT_EQ(held.back().RecvLine(), "200 hello\r\n");
    }
    Peer third = ConnectFrom(one, to, server.Port());
    EXPECT_EQ(third.RecvUntilClosed(), "400 too many from you\r\n");
    held.push_back(ConnectFrom(two, to, server.Port()));
    ASSERT_EQ(held.back().RecvLine(), "200 hello\r\n");
    Peer fourth = ConnectFrom(three, to, server.Port());
    EXPECT_EQ(fourth.RecvUntilClosed(), "400 too many\r\n");
    EXPECT_EQ(server.starts, 3);
    EXPECT_EQ(server.LiveThreadCount(), 3u);

    // One of the first client's connections ends: that client, and the
    // total, have room again.
    held.front().Close();
    ASSERT_TRUE(WaitUntil([&] { return server.LiveThreadCount() == 2; }));
    Peer again = ConnectFrom(one, to, server.Port());
    EXPECT_EQ(again.RecvLine(), "200 hello\r\n");
    EXPECT_EQ(server.starts, 4);
}

// The filter sees each resolved address before it is tried: a refused one
// is never connected, and when every address is refused the refusal is the
// error, whether or not anything listens there.
TEST(ConnectFilter, RefusedAddressesAreNeverConnected) {
    testing_support::FakeResolver names;
    PeerListener open;
    const int closedPort = testing_support::UnusedPort();
    const sock::Address loop = sock::Address::Loopback(sock::Family::kIPv4);
    const sock::Address other = V4("127.0.0.2");
    names.Add("two.test", {loop, other});

    std::vector<std::string> asked;
    auto filter = [&](const std::string& host, const sock::Address& address, int port) {
        asked.push_back(host + " " + sock::ToText(address) + " " + std::to_string(port));
        return address == loop ? std::string("no loopback here") : std::string();
    };

    for (int port : {open.Port(), closedPort}) {
        SCOPED_TRACE(port);
        TIdTCPClient client;
        client.Host = "127.0.0.1";
        client.Port = port;
        client.ConnectFilter = filter;
        try {
            client.Connect(testing_support::kSettleMs);
            FAIL() << "connected to a refused address";
        } catch (const EIdTargetRefused& e) {
            EXPECT_EQ(e.Kind(), "EIdTargetRefused");
            EXPECT_EQ(e.Message(), "no loopback here");
        }
    }
    EXPECT_FALSE(open.Accept(200).Valid()) << "the refused connect reached the listener";

    // A name with a refused and an allowed address goes to the allowed one.
    asked.clear();
    PeerListener second(other);
    ASSERT_NE(second.Port(), 0);
    TIdTCPClient client;
    client.Host = "two.test";
    client.Port = second.Port();
    client.ConnectFilter = filter;
    client.Connect(testing_support::kSettleMs);
    EXPECT_EQ(client.PeerAddress(), "127.0.0.2");
    const std::string p = std::to_string(second.Port());
    EXPECT_EQ(asked, (std::vector<std::string>{"two.test 127.0.0.1 " + p, "two.test 127.0.0.2 " + p}));
}

}  // namespace
