// One server taking another's place over real loopback sockets: the
// listening socket handed over while clients keep connecting, a changed
// binding opened before the old one closes, the connection limits counted
// across both, and the sessions the owner picks ended with their own word.
#include <gtest/gtest.h>

#include <atomic>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/IdException.h"
#include "net/IdTCPServer.h"
#include "support/loopback.h"
#include "support/wait.h"

using testing_support::Peer;
using testing_support::PeerListener;
using testing_support::WaitUntil;

namespace {

// Greets with its generation, then answers each line with "<generation> <line>".
class Generation : public TIdTCPServer {
public:
    explicit Generation(int generation) : generation_(generation) {
        Greeting.SetReply(200, "gen " + std::to_string(generation));
        MaxConnectionReply = TIdRFCReply(0, {"-ERR full"});
        MaxConnectionsPerClientReply = TIdRFCReply(0, {"-ERR full for you"});
        OnSessionEnd = [this](const TIdSessionRecord& record) {
            std::lock_guard<std::mutex> lk(lock);
            endings.push_back(record.ClientAddress + " " + record.Ending);
        };
    }
    bool RelayPass(TIdPeerThread* t) override {
        const std::string line = t->Connection->ReadLine();
        t->Connection->WriteLine(std::to_string(generation_) + " " + line);
        return true;
    }
    int Port() const { return Bindings.at(0).BoundPort; }
    std::vector<std::string> Endings() {
        std::lock_guard<std::mutex> lk(lock);
        return endings;
    }

    std::mutex lock;
    std::vector<std::string> endings;

protected:
    ~Generation() override = default;

private:
    int generation_;
};

using Server = TIdServerInstance<Generation>;

std::string Greeting(int generation) { return "200 gen " + std::to_string(generation) + "\r\n"; }

bool Echoes(Peer& peer, int generation, const std::string& line) {
    return peer.Send(line + "\r\n") && peer.RecvLine() == std::to_string(generation) + " " + line + "\r\n";
}

// A client that keeps connecting while the test runs, counting the
// connects greeted by one of the servers, those refused, and those taken
// and then cut off (reset or closed) without a greeting.
class Connector {
public:
    explicit Connector(int port) {
        thread_ = std::thread([this, port] {
            while (!stop_) {
                Peer peer = Peer::Connect(port);
                if (!peer.Valid()) {
                    ++refused_;
                    continue;
                }
                if (peer.RecvLine().rfind("200 gen ", 0) == 0)
                    ++greeted_;
                else
                    ++cutOff_;
            }
        });
    }
    ~Connector() { Stop(); }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    int Greeted() const { return greeted_; }
    int Refused() const { return refused_; }
    int CutOff() const { return cutOff_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> greeted_{0}, refused_{0}, cutOff_{0};
    std::thread thread_;
};

// Twenty servers in turn take over one listening socket while a client
// connects all along and the first server's client keeps talking to it:
// no connect is refused, each replaced server keeps its session, and goes
// (Drained) once that has ended.
TEST(ServerTakeover, AnUnchangedListenerIsHandedOverWithoutRefusingAConnect) {
    std::vector<std::unique_ptr<Server>> servers;
    servers.push_back(std::make_unique<Server>(0));
    servers[0]->SetActive(true);
    const int port = servers[0]->Port();
    Peer first = Peer::Connect(port);
    ASSERT_EQ(first.RecvLine(), Greeting(0));

    Connector connector(port);
    for (int g = 1; g <= 20; ++g) {
        ASSERT_TRUE(WaitUntil([&] { return connector.Greeted() >= g * 5; }));
        auto next = std::make_unique<Server>(g);
        next->Counts = servers.back()->Counts;
        next->ActivateInPlaceOf(*servers.back());
        EXPECT_EQ(next->Port(), port);
        servers.push_back(std::move(next));
        ASSERT_TRUE(Echoes(first, 0, "still here " + std::to_string(g)));
    }
    ASSERT_TRUE(WaitUntil([&] { return connector.Greeted() >= 21 * 5; }));
    connector.Stop();
    EXPECT_EQ(connector.Refused(), 0);
    EXPECT_EQ(connector.CutOff(), 0);

    Peer late = Peer::Connect(port);
    EXPECT_EQ(late.RecvLine(), Greeting(20)) << "new clients meet the newest server";
    late.Close();
    EXPECT_FALSE(servers[0]->Drained());
    first.Close();
    for (std::size_t i = 0; i + 1 < servers.size(); ++i)
        EXPECT_TRUE(WaitUntil([&] { return servers[i]->Drained(); })) << i;
    EXPECT_FALSE(servers.back()->Drained()) << "the newest one serves on";
    EXPECT_TRUE(WaitUntil([&] { return servers.back()->Counts->Total() == 0; }));
}

// A changed port is bound before the old listener closes, which happens
// while clients keep connecting to it (one that lands in its queue at the
// very moment it closes may be cut off: the system resets those); a port
// that cannot be bound leaves the old server as it was.
TEST(ServerTakeover, AChangedPortIsBoundFirstAndAFailedBindChangesNothing) {
    Server old(0);
    old.SetActive(true);
    Peer kept = Peer::Connect(old.Port());
    ASSERT_EQ(kept.RecvLine(), Greeting(0));

    PeerListener taken;
    Server blocked(1);
    blocked.DefaultPort = taken.Port();
    EXPECT_THROW(blocked.ActivateInPlaceOf(old), EIdCouldNotBindSocket);
    EXPECT_FALSE(blocked.Active());
    Peer still = Peer::Connect(old.Port());
    EXPECT_EQ(still.RecvLine(), Greeting(0)) << "the old server still accepts";

    Server moved(2);
    moved.DefaultPort = testing_support::UnusedPort();
    const int oldPort = old.Port();
    Connector toOld(oldPort);
    ASSERT_TRUE(WaitUntil([&] { return toOld.Greeted() >= 5; }));
    moved.ActivateInPlaceOf(old);
    ASSERT_TRUE(WaitUntil([&] { return toOld.Refused() > 0; })) << "the old port still listens";
    toOld.Stop();
    Peer there = Peer::Connect(moved.DefaultPort);
    EXPECT_EQ(there.RecvLine(), Greeting(2));
    EXPECT_FALSE(Peer::Connect(oldPort).Valid()) << "the old port is closed";
    EXPECT_TRUE(Echoes(kept, 0, "kept"));
    EXPECT_TRUE(Echoes(still, 0, "kept too"));
}

// The same port moving from every address to one of them and back: the
// system refuses the new socket while the old one holds the port, so the
// old listener closes first. Each server keeps its session, and new
// clients meet the newest server.
TEST(ServerTakeover, APortMovesBetweenEveryAddressAndOne) {
    std::vector<std::unique_ptr<Server>> servers;
    servers.push_back(std::make_unique<Server>(0));
    servers[0]->SetActive(true);
    const int port = servers[0]->Port();
    std::vector<Peer> sessions;
    sessions.push_back(Peer::Connect(port));
    ASSERT_EQ(sessions[0].RecvLine(), Greeting(0));

    // Another binding that cannot be opened: nothing closes, and the old
    // server still listens.
    PeerListener foreign;
    Server refused(9);
    for (const auto& [ip, p] : {std::pair<std::string, int>{"127.0.0.1", port}, {"", foreign.Port()}}) {
        TIdSocketHandle binding;
        binding.IP = ip;
        binding.Port = p;
        refused.Bindings.push_back(binding);
    }
    EXPECT_THROW(refused.ActivateInPlaceOf(*servers[0]), EIdCouldNotBindSocket);
    Peer still = Peer::Connect(port);
    EXPECT_EQ(still.RecvLine(), Greeting(0)) << "the old server still accepts";
    still.Close();

    const char* const addresses[] = {"127.0.0.1", "", "127.0.0.1", "0.0.0.0", "127.0.0.1"};
    for (int g = 1; g <= static_cast<int>(std::size(addresses)); ++g) {
        SCOPED_TRACE(std::string("to ") + (*addresses[g - 1] ? addresses[g - 1] : "every address"));
        auto next = std::make_unique<Server>(g);
        TIdSocketHandle binding;
        binding.IP = addresses[g - 1];
        binding.Port = port;
        next->Bindings.push_back(binding);
        next->Counts = servers.back()->Counts;
        ASSERT_NO_THROW(next->ActivateInPlaceOf(*servers.back()));
        EXPECT_EQ(next->Port(), port);
        servers.push_back(std::move(next));
        sessions.push_back(Peer::Connect(port));
        ASSERT_EQ(sessions.back().RecvLine(), Greeting(g)) << "new clients meet the newest server";
        for (int s = 0; s <= g; ++s) EXPECT_TRUE(Echoes(sessions[s], s, "still here")) << s;
    }
}

// The new server's limits count the sessions the old one still serves,
// and end none of them.
TEST(ServerTakeover, LimitsCountTheReplacedServersSessions) {
    struct Case {
        int maxTotal, maxPerClient;
        std::string refusal;
    };
    for (const Case& c : {Case{2, 0, "-ERR full\r\n"}, Case{0, 2, "-ERR full for you\r\n"}}) {
        SCOPED_TRACE(c.refusal);
        Server old(0);
        old.SetActive(true);
        Peer a = Peer::Connect(old.Port());
        Peer b = Peer::Connect(old.Port());
        ASSERT_EQ(a.RecvLine(), Greeting(0));
        ASSERT_EQ(b.RecvLine(), Greeting(0));

        Server next(1);
        next.MaxConnections = c.maxTotal;
        next.MaxConnectionsPerClient = c.maxPerClient;
        next.Counts = old.Counts;
        next.ActivateInPlaceOf(old);
        Peer refused = Peer::Connect(next.Port());
        EXPECT_EQ(refused.RecvUntilClosed(), c.refusal);
        EXPECT_TRUE(Echoes(a, 0, "a"));
        EXPECT_TRUE(Echoes(b, 0, "b"));

        a.Close();
        ASSERT_TRUE(WaitUntil([&] { return old.LiveThreadCount() == 1; }));
        Peer admitted = Peer::Connect(next.Port());
        EXPECT_EQ(admitted.RecvLine(), Greeting(1));
    }
}

// Only the sessions the predicate picks end, each recorded with the word
// given; the others go on undisturbed.
TEST(ServerTakeover, EndSessionsEndsThePickedOnesWithTheirWord) {
    Server server(0);
    server.SetActive(true);
    const sock::Address loopback = sock::Address::Loopback(sock::Family::kIPv4);
    sock::Address other;
    ASSERT_TRUE(sock::ParseAddress("127.0.0.2", other));
    Peer keep = Peer::Connect(server.Port());
    Peer end1 = Peer::ConnectFrom(other, loopback, server.Port());
    Peer end2 = Peer::ConnectFrom(other, loopback, server.Port());
    if (!end1.Valid()) GTEST_SKIP() << "127.0.0.2 is not an address of this machine";
    for (Peer* p : {&keep, &end1, &end2}) ASSERT_EQ(p->RecvLine(), Greeting(0));
    ASSERT_TRUE(WaitUntil([&] { return server.LiveThreadCount() == 3; }));

    const std::size_t ended = server.EndSessions(
        [](TIdPeerThread& t) { return t.Connection->PeerAddress() == "127.0.0.2"; }, "refused after apply");
    EXPECT_EQ(ended, 2u);
    EXPECT_TRUE(end1.WaitClosed());
    EXPECT_TRUE(end2.WaitClosed());
    EXPECT_TRUE(Echoes(keep, 0, "undisturbed"));
    ASSERT_TRUE(WaitUntil([&] { return server.Endings().size() == 2; }));
    EXPECT_EQ(server.Endings(),
              (std::vector<std::string>{"127.0.0.2 refused after apply", "127.0.0.2 refused after apply"}));
    EXPECT_EQ(server.EndSessions([](TIdPeerThread&) { return false; }, "unused"), 0u);
}

}  // namespace
