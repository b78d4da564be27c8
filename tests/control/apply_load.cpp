// The traffic of the apply tests (see apply_load.h).
#include "apply_load.h"

#include <chrono>

#include "support/wait.h"

namespace control_test {

namespace {

using testing_support::Clock;
using testing_support::Peer;

// Sends everything, waiting for room; false once the connection failed.
bool SendAll(const sock::Handle& h, const char* data, std::size_t size) {
    while (size > 0) {
        int err = 0;
        const long n = sock::Send(h, data, size, err);
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && err != sock::kEWOULDBLOCK) return false;
        sock::WaitItem item{&h, sock::kWrite, 0};
        if (sock::Wait(&item, 1, nullptr, testing_support::kSettleMs) <= 0) return false;
    }
    return true;
}

// The stream a reader sends: a sequence that differs between readers, so
// that bytes of one session showing up in another would be seen.
char StreamByte(unsigned seed, std::uint64_t at) {
    return static_cast<char>((std::uint64_t{seed} * 131u + at * 7u + (at >> 9)) & 0xFF);
}

}  // namespace

// ---------------------------------------------------------------------------

EchoNewsServer::EchoNewsServer() {
    acceptor_ = std::thread([this] {
        while (!stop_) {
            Peer peer = listener_.Accept(200);
            if (!peer.Valid()) continue;
            std::lock_guard<std::mutex> lk(lock_);
            sessions_.emplace_back([this, peer = std::move(peer)]() mutable {
                const std::string greeting = "200 news\r\n";
                if (!peer.Send(greeting)) return;
                char buffer[16384];
                while (!stop_) {
                    sock::WaitItem item{&peer.Handle(), sock::kRead, 0};
                    const int rc = sock::Wait(&item, 1, nullptr, 200);
                    if (rc == 0) continue;
                    if (rc < 0) return;
                    int err = 0;
                    const long n = sock::Receive(peer.Handle(), buffer, sizeof buffer, err);
                    if (n < 0 && err == sock::kEWOULDBLOCK) continue;
                    if (n <= 0) return;
                    if (!SendAll(peer.Handle(), buffer, static_cast<std::size_t>(n))) return;
                }
            });
        }
    });
}

EchoNewsServer::~EchoNewsServer() {
    stop_ = true;
    acceptor_.join();
    for (std::thread& t : sessions_) t.join();
}

// ---------------------------------------------------------------------------

StreamingReader::StreamingReader(const sock::Address& source, int proxyPort, int upstreamPort, unsigned seed,
                                 int pauseMs)
    : seed_(seed), pauseMs_(pauseMs) {
    peer_ = Peer::ConnectFrom(source, sock::Address::Loopback(sock::Family::kIPv4), proxyPort);
    if (!peer_.Valid()) {
        startFailure_ = "no connect from " + sock::ToText(source);
        return;
    }
    if (!testing_support::Expect(peer_, testing_support::kGreeting)) {
        startFailure_ = "no greeting";
        return;
    }
    if (!peer_.Send("AUTHINFO USER #127.0.0.1:" + std::to_string(upstreamPort) + "\r\n") ||
        !testing_support::Expect(peer_, "281 Accepted\r\n")) {
        startFailure_ = "no login";
        return;
    }
    thread_ = std::thread([this] { Run(); });
}

StreamingReader::~StreamingReader() { Stop(); }

void StreamingReader::Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

void StreamingReader::Run() {
    constexpr std::size_t kChunk = 8192;
    std::uint64_t sent = 0;
    std::string chunk(kChunk, '\0');
    while (!stop_) {
        for (std::size_t i = 0; i < kChunk; ++i) chunk[i] = StreamByte(seed_, sent + i);
        if (!peer_.Send(chunk)) {
            ended_ = true;
            return;
        }
        const std::string back = peer_.Recv(kChunk);
        if (back != chunk) {
            // A short echo is the proxy ending the session (a reset or a
            // close); a wrong byte is corruption either way.
            for (std::size_t i = 0; i < back.size(); ++i)
                if (back[i] != chunk[i]) corrupted_ = true;
            ended_ = true;
            if (back.size() == kChunk) corrupted_ = true;
            return;
        }
        sent += kChunk;
        verified_ = sent;
        if (pauseMs_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs_));
    }
}

bool StreamingReader::Progresses(std::uint64_t bytes) {
    const std::uint64_t target = verified_ + bytes;
    return testing_support::WaitUntil([&] { return verified_ >= target || ended_; }) && verified_ >= target;
}

// ---------------------------------------------------------------------------

SessionOpener::SessionOpener(int port, int perSecond) : port_(port), perSecond_(perSecond) {
    thread_ = std::thread([this] { Run(); });
}

SessionOpener::~SessionOpener() { Stop(); }

void SessionOpener::Stop() {
    stop_ = true;
    {
        std::lock_guard<std::mutex> lk(lock_);
        pauseAsked_ = false;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void SessionOpener::Pause() {
    std::unique_lock<std::mutex> lk(lock_);
    pauseAsked_ = true;
    changed_.wait(lk, [this] { return paused_ || stop_; });
}

void SessionOpener::Resume(int port) {
    std::lock_guard<std::mutex> lk(lock_);
    port_ = port;
    pauseAsked_ = false;
    changed_.notify_all();
}

bool SessionOpener::Opens(long more) {
    const long target = greeted_ + more;
    return testing_support::WaitUntil([&] { return greeted_ >= target || stop_; }) && greeted_ >= target;
}

void SessionOpener::Run() {
    auto next = Clock::now();
    while (!stop_) {
        {
            std::unique_lock<std::mutex> lk(lock_);
            if (pauseAsked_) {
                paused_ = true;
                changed_.notify_all();
                changed_.wait(lk, [this] { return !pauseAsked_ || stop_; });
                paused_ = false;
                next = Clock::now();
            }
        }
        if (stop_) break;
        if (perSecond_ > 0) {
            // A load of a given rate, not a wait for anything.
            next += std::chrono::microseconds(1000000 / perSecond_);
            std::this_thread::sleep_until(next);
        }
        Peer peer = Peer::Connect(port_);
        if (!peer.Valid()) {
            ++refused_;
            continue;
        }
        const std::string greeting = peer.RecvLine();
        if (greeting == testing_support::kGreeting)
            ++greeted_;
        else
            ++reset_;
    }
}

}  // namespace control_test
