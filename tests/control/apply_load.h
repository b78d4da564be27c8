// Traffic for tests of applying settings to a running proxy: a news server
// that greets and then echoes, newsreaders that stream through the proxy
// and check every byte that comes back, and a newsreader that keeps
// opening sessions and counts the connects that were refused or reset.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/sock.h"
#include "support/loopback.h"

namespace control_test {

// Greets each connection with "200 news", then sends back every byte.
class EchoNewsServer {
public:
    EchoNewsServer();
    ~EchoNewsServer();
    int Port() const { return listener_.Port(); }

private:
    testing_support::PeerListener listener_{1024};
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::mutex lock_;
    std::vector<std::thread> sessions_;
};

// A newsreader from `source` logged in through the proxy on `proxyPort` to
// the echo server (an empty user part: the proxy answers 281 itself),
// then streaming: it sends a chunk, reads its echo and compares, over and
// over, until it is stopped or the proxy ends the session; `pauseMs`
// between chunks keeps many of them from taking every processor.
class StreamingReader {
public:
    StreamingReader(const sock::Address& source, int proxyPort, int upstreamPort, unsigned seed,
                    int pauseMs = 0);
    ~StreamingReader();
    // Logged in and streaming ("" ), else what failed at the start.
    const std::string& StartFailure() const { return startFailure_; }
    // Bytes sent and received back intact so far.
    std::uint64_t Verified() const { return verified_; }
    // The proxy closed the session (or reset it).
    bool Ended() const { return ended_; }
    // A byte came back wrong or went missing while the session was open.
    bool Corrupted() const { return corrupted_; }
    // Waits until `bytes` more have come back intact; false when the
    // session ended first or it took far too long.
    bool Progresses(std::uint64_t bytes = std::uint64_t{64} * 1024);
    void Stop();

private:
    void Run();
    testing_support::Peer peer_;
    std::string startFailure_;
    unsigned seed_;
    int pauseMs_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> ended_{false};
    std::atomic<bool> corrupted_{false};
    std::atomic<std::uint64_t> verified_{0};
    std::thread thread_;
};

// Opens sessions one after the other on a port (from 127.0.0.1), each
// greeted, then closed; `perSecond` paces them (0: as fast as they go).
// A connect refused, or a session that ends or is reset before the
// greeting, is counted.
class SessionOpener {
public:
    SessionOpener(int port, int perSecond = 0);
    ~SessionOpener();
    // Holds the opener between two sessions (for a move of the port), then
    // lets it go on on another port.
    void Pause();
    void Resume(int port);
    void Stop();
    long Greeted() const { return greeted_; }
    long Refused() const { return refused_; }
    long Reset() const { return reset_; }
    // Waits until `more` sessions have been greeted; false after far too long.
    bool Opens(long more);

private:
    void Run();
    std::atomic<int> port_;
    int perSecond_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool pauseAsked_ = false;
    bool paused_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<long> greeted_{0}, refused_{0}, reset_{0};
    std::thread thread_;
};

}  // namespace control_test
