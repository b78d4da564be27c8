// Reused connection threads: a system thread whose connection has ended
// parks and runs the next client's connection, at most MaxIdleThreads stay
// parked, one parked too long exits, and deactivation ends parked threads
// at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/IdTCPServer.h"
#include "support/loopback.h"
#include "support/wait.h"

using testing_support::Peer;
using testing_support::WaitUntil;

namespace {

// Greets, echoes one line and ends the connection; counts the system
// threads it started and notes which system threads ran connections.
class OneLineServer : public TIdTCPServer {
public:
    OneLineServer() { Greeting.SetReply(200, "hello"); }
    bool RelayPass(TIdPeerThread* t) override {
        {
            std::lock_guard<std::mutex> lk(lock);
            runners.insert(std::this_thread::get_id());
        }
        t->Connection->WriteLine("echo " + t->Connection->ReadLine());
        t->Connection->Disconnect();
        return true;
    }
    int Port() const { return Bindings.at(0).BoundPort; }
    std::size_t Runners() {
        std::lock_guard<std::mutex> lk(lock);
        return runners.size();
    }

    std::atomic<int> threadStarts{0};
    std::mutex lock;
    std::set<std::thread::id> runners;

protected:
    ~OneLineServer() override = default;
    bool StartConnectionThread(void (*entry)(void*), void* arg) override {
        ++threadStarts;
        return TIdTCPServer::StartConnectionThread(entry, arg);
    }
};

using Server = TIdServerInstance<OneLineServer>;

// One client served from greeting to close.
void Serve(int port, const std::string& line) {
    Peer p = Peer::Connect(port);
    EXPECT_EQ(p.RecvLine(), "200 hello\r\n");
    EXPECT_TRUE(p.Send(line + "\r\n"));
    EXPECT_EQ(p.RecvLine(), "echo " + line + "\r\n");
    EXPECT_TRUE(p.WaitClosed());
}

// Clients one after another take the parked thread; without parking each
// gets a thread of its own.
TEST(ThreadReuse, ParkedThreadServesTheNextClient) {
    for (int maxIdle : {16, 0}) {
        SCOPED_TRACE(maxIdle);
        Server server;
        server.MaxIdleThreads = maxIdle;
        server.SetActive(true);
        for (int i = 0; i < 4; ++i) {
            Serve(server.Port(), "line " + std::to_string(i));
            // Parked (or gone) before the next client comes.
            ASSERT_TRUE(WaitUntil([&] {
                return server.LiveThreadCount() == 0 && server.IdleThreadCount() == (maxIdle ? 1u : 0u);
            }));
        }
        EXPECT_EQ(server.threadStarts, maxIdle ? 1 : 4);
        if (maxIdle) {
            EXPECT_EQ(server.Runners(), 1u);
        }
    }
}

// Of several threads ending together, MaxIdleThreads park and the rest
// exit; a parked thread exits after IdleThreadMs without a client.
TEST(ThreadReuse, IdleThreadsAreBoundedAndLeaveAfterAWhile) {
    Server server;
    server.MaxIdleThreads = 2;
    server.SetActive(true);
    std::vector<Peer> clients;
    for (int i = 0; i < 5; ++i) {
        clients.push_back(Peer::Connect(server.Port()));
        EXPECT_EQ(clients.back().RecvLine(), "200 hello\r\n");
    }
    ASSERT_TRUE(WaitUntil([&] { return server.LiveThreadCount() == 5; }));
    for (Peer& p : clients) {
        EXPECT_TRUE(p.Send("bye\r\n"));
        EXPECT_TRUE(p.WaitClosed());
    }
    ASSERT_TRUE(WaitUntil([&] { return server.LiveThreadCount() == 0 && server.IdleThreadCount() == 2; }));
    // The next clients take the parked threads before any new one starts.
    Serve(server.Port(), "again");
    Serve(server.Port(), "again");
    EXPECT_EQ(server.threadStarts, 5);

    server.SetActive(false);
    server.IdleThreadMs = 20;
    server.SetActive(true);
    Serve(server.Port(), "short stay");
    EXPECT_TRUE(WaitUntil([&] { return server.LiveThreadCount() == 0 && server.IdleThreadCount() == 0; }));
}

// Deactivation does not wait for parked threads to time out, and the
// server can be freed right after; reactivated, it serves again.
TEST(ThreadReuse, DeactivationEndsParkedThreadsAtOnce) {
    auto server = std::make_unique<Server>();
    server->IdleThreadMs = 600000;
    server->TerminateWaitTime = 60000;
    server->SetActive(true);
    std::vector<Peer> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(Peer::Connect(server->Port()));
        EXPECT_EQ(clients.back().RecvLine(), "200 hello\r\n");
    }
    for (Peer& p : clients) {
        EXPECT_TRUE(p.Send("bye\r\n"));
        EXPECT_TRUE(p.WaitClosed());
    }
    ASSERT_TRUE(WaitUntil([&] { return server->IdleThreadCount() == 3; }));
    auto start = std::chrono::steady_clock::now();
    server->SetActive(false);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(server->IdleThreadCount(), 0u);

    server->SetActive(true);
    Serve(server->Port(), "back");
    ASSERT_TRUE(WaitUntil([&] { return server->IdleThreadCount() == 1; }));
    // Freed while a thread is parked: the free ends it first.
    start = std::chrono::steady_clock::now();
    server.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

}  // namespace
