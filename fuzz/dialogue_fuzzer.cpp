// The whole login dialogue: one TIdMappedNNTP on a loopback port for the
// whole run; for each input a newsreader connects, sends the input's bytes
// in its chunks, half-closes and reads until the proxy closes. A news
// server fixture on loopback greets, answers every line it gets with one
// line and records what it received.
//
// Checked for every input:
//   - the first bytes the newsreader gets are the greeting;
//   - the proxy never hangs: it closes the connection after the newsreader's
//     close, within bounded waits;
//   - every line the newsreader gets is one of the dialogue's own lines, or,
//     once relaying has begun, a line of the fixture; the closing line for
//     too many failed logins comes last, right after the fifth;
//   - the fixture got at most one connection, and on it at most the
//     replayed MODE READER line (the last one sent before the login line),
//     "AUTHINFO USER " and the user part of the login line, then exactly
//     every byte the newsreader sent after its login line;
//   - afterwards the proxy's live thread count returns to 0, the fixture's
//     connection is closed and no descriptor is left open.
//
// Network sandbox: an OnCheckHostPort handler lets the proxy connect only to
// 127.0.0.1 (or LOCALHOST), and there only to the fixture's port; any other
// port becomes a bound port nobody listens on (refused at once), any other
// host a text with a ':' that is no IPv6 address (no name lookup; "Host not
// found" at once).
//
// Input: byte 0 picks the separator (from 0xF0: bytes 2 and on give one of
// length byte0 % 5); byte 1 picks AllowedConnectAttempts ((byte1 & 7) % 5:
// -1, 0, 1, 2, 3) and whether the fixture sends a line right after its
// greeting (byte1 & 8), and whether the newsreader ends with a reset
// instead of a half-close (byte1 & 16: then only the greeting, threads,
// upstream connections and sockets are checked); the rest is the chunked
// body of fuzz_support.h (at most 48 KiB and 256 lines), in which "{P}"
// stands for the fixture's port.
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <list>
#include <mutex>
#include <thread>

#include "engine/IdMappedPortNNTP.h"
#include "engine/LoginText.h"
#include "fuzz/fuzz_support.h"
#include "net/AddressLiteral.h"
#include "net/IdException.h"

namespace {

using fuzz::Clock;
using fuzz::Fail;
using fuzz::Show;
using login_text::StartsWith;
using login_text::Trim;

const std::string kGreeting = "200 +OK Tarnwick ready\r\n";
const std::string kFixtureGreeting = "200 fixture ready\r\n";
const std::string kFixtureLine = "399 fixture";
constexpr int kFixtureReplyCap = 64;
constexpr std::size_t kMaxLine = 16384;

// ---------------------------------------------------------------------------
// The news server fixture: one thread serving every connection.

class Fixture {
public:
    struct Session {
        sock::Handle h;
        std::string received;
        std::string out;
        int replies = 0;
        bool closed = false;
    };

    Fixture() {
        listener_ = fuzz::ListenLoopback(port_);
        std::thread([this] { Run(); }).detach();
    }

    int Port() const { return port_; }

    // Whether new connections get one more line right after the greeting
    // (bytes the proxy buffers beyond the line it reads).
    std::atomic<bool> extraLine{false};

    // Drops the records of closed connections (between inputs: all of them).
    void Forget() {
        std::lock_guard<std::mutex> lk(lock_);
        sessions_.remove_if([](const Session& s) { return s.closed; });
    }

    // Copies of the connections' records.
    std::vector<Session> Sessions() {
        std::lock_guard<std::mutex> lk(lock_);
        return std::vector<Session>(sessions_.begin(), sessions_.end());
    }

    bool AllClosed() {
        std::lock_guard<std::mutex> lk(lock_);
        for (const auto& s : sessions_)
            if (!s.closed) return false;
        return true;
    }

private:
    void Run() {
        std::vector<pollfd> fds;
        std::vector<Session*> owners;
        for (;;) {
            fds.clear();
            owners.clear();
            fds.push_back(pollfd{static_cast<int>(listener_.fd), POLLIN, 0});
            {
                std::lock_guard<std::mutex> lk(lock_);
                for (auto& s : sessions_) {
                    if (s.closed) continue;
                    short ev = POLLIN;
                    if (!s.out.empty()) ev |= POLLOUT;
                    fds.push_back(pollfd{static_cast<int>(s.h.fd), ev, 0});
                    owners.push_back(&s);
                }
            }
            // Only this thread closes a session, and Forget() drops closed
            // ones only, so `owners` stays valid while the lock is released.
            if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
            std::lock_guard<std::mutex> lk(lock_);
            if (fds[0].revents & POLLIN) {
                sock::Handle h;
                while (sock::Accept(listener_, h) == 0) {
                    sessions_.emplace_back();
                    sessions_.back().h = h;
                    sessions_.back().out = kFixtureGreeting;
                    if (extraLine) sessions_.back().out += kFixtureLine + "\r\n";
                    h = sock::Handle{};
                }
            }
            for (std::size_t i = 1; i < fds.size(); ++i) {
                Session& s = *owners[i - 1];
                if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) Receive(s);
                if (!s.closed && !s.out.empty() && (fds[i].revents & POLLOUT)) {
                    int err = 0;
                    long n = sock::Send(s.h, s.out.data(), s.out.size(), err);
                    if (n > 0)
                        s.out.erase(0, static_cast<std::size_t>(n));
                    else if (n < 0 && err != sock::kEWOULDBLOCK)
                        s.out.clear();
                }
            }
        }
    }

    void Receive(Session& s) {
        char buf[65536];
        int err = 0;
        long n = sock::Receive(s.h, buf, sizeof buf, err);
        if (n > 0) {
            for (long i = 0; i < n; ++i)
                if (buf[i] == '\n' && s.replies < kFixtureReplyCap) {
                    ++s.replies;
                    s.out += kFixtureLine + "\r\n";
                }
            s.received.append(buf, static_cast<std::size_t>(n));
            return;
        }
        if (n < 0 && err == sock::kEWOULDBLOCK) return;
        sock::Close(s.h);  // the proxy closed (or reset): so does the fixture
        s.closed = true;
    }

    sock::Handle listener_;
    int port_ = 0;
    std::mutex lock_;
    std::list<Session> sessions_;  // stable addresses
};

// ---------------------------------------------------------------------------
// The world: fixture, refused port, proxy; built once.

// The open descriptors, with what each refers to.
std::vector<std::string> OpenDescriptors() {
    std::vector<std::string> out;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            char target[256] = {};
            const std::string path = std::string("/proc/self/fd/") + e->d_name;
            const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
            out.push_back(std::string(e->d_name) + " -> " + (n > 0 ? std::string(target, n) : "?"));
        }
        ::closedir(d);
    }
    return out;
}

std::size_t CountSockets(const std::vector<std::string>& fds) {
    std::size_t n = 0;
    for (const auto& e : fds)
        if (e.find("-> socket:") != std::string::npos) ++n;
    return n;
}

struct World {
    World() {
        sock::Startup();
        // Bound but never listening: connects to it are refused.
        if (sock::OpenTcp(dead) != 0 || sock::Bind(dead, 0x7F000001u, 0) != 0)
            Fail("cannot bind the refused port");
        deadPort = sock::LocalPort(dead);

        proxy = new TIdServerInstance<TIdMappedNNTP>;
        TIdSocketHandle binding;
        binding.IP = "127.0.0.1";
        binding.Port = 0;
        proxy->Bindings.push_back(binding);
        proxy->MappedPort = deadPort;
        const int live = fixture.Port(), refused = deadPort;
        proxy->OnCheckHostPort = [live, refused](TIdMappedPortThread*, const std::string&, std::string& host,
                                                 std::string& port) {
            if (host.empty()) return;
            sock::Address address;
            const bool loopback = ParseAddressLiteral(host, address)
                                      ? address == sock::Address::IPv4(0x7F000001u)
                                      : host.size() == 9 && StartsWith(host, "localhost");
            if (!loopback) {
                host.assign("sandboxed:host");  // "Host not found" without a lookup
                return;
            }
            int value = 0;
            if (login_text::ParseInteger(port, value) && value >= 1 && value <= 65535 && value != live)
                port = std::to_string(refused);
        };
        proxy->SetActive(true);
        proxyPort = proxy->Bindings[0].BoundPort;
    }

    Fixture fixture;
    sock::Handle dead;
    int deadPort = 0;
    TIdServerInstance<TIdMappedNNTP>* proxy = nullptr;  // never freed: its threads may outlive an input
    int proxyPort = 0;
    std::size_t baselineFds = 0;
};

// ---------------------------------------------------------------------------
// The newsreader.

struct Reader {
    std::string got;  // every byte from the proxy
    bool closedByProxy = false;
    bool resetSeen = false;
};

// Receives what is there; false once the proxy closed or reset.
bool Drain(const sock::Handle& h, Reader& s) {
    char buf[65536];
    for (;;) {
        int err = 0;
        long n = sock::Receive(h, buf, sizeof buf, err);
        if (n > 0) {
            s.got.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && err == sock::kEWOULDBLOCK) return true;
        if (n < 0) s.resetSeen = true;
        s.closedByProxy = true;
        return false;
    }
}

// Waits up to timeoutMs for something to read, then drains.
bool WaitAndDrain(const sock::Handle& h, Reader& s, int timeoutMs) {
    sock::WaitItem item{&h, sock::kRead, 0};
    if (sock::Wait(&item, 1, nullptr, timeoutMs) > 0) return Drain(h, s);
    return true;
}

// Sends a chunk while reading what comes back; false when the proxy has
// closed or the connection failed.
bool SendChunk(const sock::Handle& h, const std::string& data, Reader& s, Clock::time_point deadline) {
    std::size_t done = 0;
    while (done < data.size()) {
        int err = 0;
        long n = sock::Send(h, data.data() + done, data.size() - done, err);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && err != sock::kEWOULDBLOCK) return false;
        sock::WaitItem item{&h, sock::kRead | sock::kWrite, 0};
        if (sock::Wait(&item, 1, nullptr, fuzz::MsLeft(deadline)) <= 0)
            Fail("the proxy neither reads nor writes");
        if ((item.ready & sock::kRead) && !Drain(h, s)) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Checks.

struct Lines {
    // The lines the dialogue reads from a byte stream: (text, over-long?),
    // each with the offset after its LF.
    struct Line {
        std::string text;
        bool overLong;
        std::size_t end;
    };
    std::vector<Line> all;
    explicit Lines(const std::string& stream) {
        std::size_t pos = 0;
        for (;;) {
            const std::size_t lf = stream.find('\n', pos);
            if (lf == std::string::npos) break;
            std::string t = stream.substr(pos, lf - pos);
            const bool overLong = t.size() > kMaxLine;
            if (!t.empty() && t.back() == '\r') t.pop_back();
            all.push_back({t, overLong, lf + 1});
            pos = lf + 1;
        }
    }
    // Lines the dialogue takes, that begin with `prefix` once trimmed.
    std::size_t Count(const char* prefix) const {
        std::size_t n = 0;
        for (const auto& l : all)
            if (!l.overLong && StartsWith(Trim(l.text), prefix)) ++n;
        return n;
    }
};

// Checks the newsreader's bytes; returns whether relaying began (the
// fixture's lines or 281 Accepted), and sets `accepted` for 281.
void CheckReplies(const std::string& got, const std::string& sent, bool& relaying, bool& accepted,
                  const std::string& context) {
    const Lines lines(sent);
    if (got.compare(0, kGreeting.size(), kGreeting) != 0)
        Fail("the first bytes are not the greeting", context);
    std::size_t pos = kGreeting.size();
    relaying = accepted = false;
    std::size_t modeReaderReplies = 0;
    // Logins that named a server and failed: in the sandbox, a refused
    // connect or a host not found.
    int failedLogins = 0;
    while (pos < got.size()) {
        const std::size_t crlf = got.find("\r\n", pos);
        if (crlf == std::string::npos) {
            // Only a relayed fixture line may be cut by the close.
            if (relaying && kFixtureLine.compare(0, got.size() - pos, got, pos) == 0) break;
            Fail("the proxy's bytes end in the middle of a line", context);
        }
        const std::string line = got.substr(pos, crlf - pos);
        pos = crlf + 2;
        if (line == kFixtureLine) {
            relaying = true;
            continue;
        }
        if (relaying) Fail("a line of the proxy's own after relaying began", Show(line) + "\n" + context);
        if (line == "200 OK") {
            if (++modeReaderReplies > lines.Count("MODE READER"))
                Fail("more 200 OK than MODE READER lines", context);
        } else if (line == "-ERR command must be either USER or QUIT") {
        } else if (line == "+OK Tarnwick signing off") {
            if (lines.Count("QUIT") == 0) Fail("farewell without a QUIT line", context);
            if (pos != got.size()) Fail("bytes after the farewell", context);
        } else if (line == "400 Tarnwick: too many failed logins") {
            if (failedLogins != 5)
                Fail("closed for failed logins after another number of them",
                     std::to_string(failedLogins) + "\n" + context);
            if (pos != got.size()) Fail("bytes after the closing line", context);
        } else if (line == "281 Accepted") {
            relaying = accepted = true;
        } else if (line.compare(0, 6, "-ERR [") == 0) {
            const std::size_t close = line.find("] ");
            if (close == std::string::npos) Fail("malformed error line", Show(line) + "\n" + context);
            const std::string kind = line.substr(6, close - 6), msg = line.substr(close + 2);
            bool ok = false;
            if (kind == "EIdException") {
                const std::string head = "Port ", tail = " is out of range (1 to 65535)";
                const std::string quoted = "Port \"", invalid = "\" is not a valid port number";
                auto framed = [&](const std::string& h, const std::string& t) {
                    return msg.size() > h.size() + t.size() && msg.compare(0, h.size(), h) == 0 &&
                           msg.compare(msg.size() - t.size(), t.size(), t) == 0;
                };
                if (msg == "Host is empty" || msg == "Host name contains a control character" ||
                    msg == "Host name lacks its closing ']'") {
                    ok = true;
                } else if (framed(head, tail)) {
                    // A number as written, without '+' and leading zeros; a
                    // very long one shortened.
                    std::string number = msg.substr(head.size(), msg.size() - head.size() - tail.size());
                    if (number.size() > 3 && number.compare(number.size() - 3, 3, "...") == 0)
                        number.resize(number.size() - 3);
                    const std::size_t digits = number[0] == '-' ? 1 : 0;
                    ok = digits < number.size() &&
                         number.find_first_not_of("0123456789", digits) == std::string::npos &&
                         (number[digits] != '0' || number.size() == digits + 1);
                    int v = 0;
                    if (ok && login_text::ParseInteger(number, v)) ok = v < 1 || v > 65535;
                } else if (framed(quoted, invalid)) {
                    ok = true;
                    for (char c : msg) ok = ok && c >= 32 && c < 127;
                }
            } else if (kind == "EIdSocketError") {
                const std::string head = "Socket Error # ";
                const std::string number =
                    msg.compare(0, head.size(), head) == 0 ? msg.substr(head.size()) : "";
                // Inside the sandbox only a refused connect or a host not found.
                if (number == "10061" || number == "11001") {
                    if (++failedLogins > 5) Fail("a login after the fifth failed one", context);
                    const std::size_t next = got.find("\r\n", pos);
                    ok = next != std::string::npos &&
                         got.compare(pos, next - pos, SocketErrorText(std::stoi(number))) == 0;
                    pos = next == std::string::npos ? got.size() : next + 2;
                }
            } else if (kind == "EIdReadLnMaxLineLengthExceeded") {
                ok = msg == kMsgMaxLineLengthExceeded;
                bool any = false;
                for (const auto& l : lines.all) any = any || l.overLong;
                if (!any && sent.size() - (lines.all.empty() ? 0 : lines.all.back().end) <= kMaxLine)
                    Fail("a line was reported over-long that is not", context);
            }
            if (!ok) Fail("unexpected error line", Show(line) + "\n" + context);
        } else {
            Fail("a line the proxy never writes", Show(line) + "\n" + context);
        }
    }
}

// What the fixture's one connection received: [MODE READER line] [AUTHINFO
// USER user] then exactly the bytes sent after the login line.
void CheckUpstream(const std::string& received, const std::string& sent, bool accepted,
                   const std::string& separator, const std::string& context) {
    const std::string what = "upstream got " + Show(received, 400) + "\n" + context;
    // The relayed tail: the longest suffix of `received` that is a suffix of
    // `sent` starting right after an LF of a login line.
    const Lines lines(sent);
    for (std::size_t i = lines.all.size(); i-- > 0;) {
        const auto& login = lines.all[i];
        const std::string tail = sent.substr(login.end);
        if (tail.size() > received.size() ||
            received.compare(received.size() - tail.size(), tail.size(), tail) != 0)
            continue;
        const std::string line = Trim(login.text);
        if (login.overLong || !StartsWith(line, "AUTHINFO") ||
            !StartsWith(login_text::AfterFirstBlank(line), "USER"))
            continue;
        const std::string head = received.substr(0, received.size() - tail.size());
        // The user part by the login rules.
        const std::string rest = login_text::AfterFirstBlank(login_text::AfterFirstBlank(line));
        const std::size_t at = login_text::Find(rest, separator);
        const std::string user = at == std::string::npos ? rest : rest.substr(0, at);
        // The latest MODE READER line before the login line.
        std::string modeReader;
        for (std::size_t k = 0; k < i; ++k)
            if (!lines.all[k].overLong && StartsWith(Trim(lines.all[k].text), "MODE READER"))
                modeReader = Trim(lines.all[k].text);
        std::string expected;
        if (!modeReader.empty()) expected += modeReader + "\r\n";
        if (!accepted) expected += "AUTHINFO USER " + user + "\r\n";
        if (head == expected && user.empty() == accepted) return;
    }
    Fail("the upstream did not get the replayed lines and the relayed bytes", what);
}

// Sockets: back to where the first input left them. (Other descriptors
// come and go with the sanitizer's and libFuzzer's own work.)
void CheckSockets(World* world, const std::string& context) {
    if (world->baselineFds == 0) {
        world->baselineFds = CountSockets(OpenDescriptors());
    } else {
        std::vector<std::string> open = OpenDescriptors();
        for (int i = 0; i < 1000 && CountSockets(open) > world->baselineFds; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            open = OpenDescriptors();
        }
        if (CountSockets(open) > world->baselineFds) {
            std::string list;
            for (const auto& e : open) list += "  " + e + "\n";
            Fail("sockets left open", std::to_string(CountSockets(open)) + " open, " +
                                          std::to_string(world->baselineFds) + " before:\n" + list + context);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static World* world = new World;  // lives for the whole run
    if (size < 2) return 0;

    static const char* const kSeparators[] = {"#", "AT", "::", "", "@", "#!", " ", ":", "USER", "x"};
    std::string separator;
    std::size_t body = 2;
    if (data[0] >= 0xF0) {
        const std::size_t k = std::min<std::size_t>(data[0] % 5, size - 2);
        separator.assign(reinterpret_cast<const char*>(data + 2), k);
        body += k;
    } else {
        separator = kSeparators[data[0] % (sizeof kSeparators / sizeof kSeparators[0])];
    }
    static const int kAttempts[] = {-1, 0, 1, 2, 3};
    const int attempts = kAttempts[(data[1] & 7) % 5];
    const bool reset = (data[1] & 16) != 0;
    world->fixture.extraLine = (data[1] & 8) != 0;

    // Every line costs the proxy a reply and the fuzzer time: at most 256.
    std::vector<fuzz::Chunk> chunks = fuzz::ParseChunks(data + body, size - body, 48 * 1024, 256);
    const std::string port = std::to_string(world->fixture.Port());
    std::string sent;
    for (auto& c : chunks) {
        for (std::size_t at = c.data.find("{P}"); at != std::string::npos; at = c.data.find("{P}", at))
            c.data.replace(at, 3, port);
        sent += c.data;
    }

    // No connection thread is alive here, so the settings may change.
    TIdMappedNNTP& proxy = *world->proxy;
    proxy.UserHostDelimiter = separator;
    proxy.SetAllowedConnectAttempts(attempts);
    world->fixture.Forget();
    const std::string context = "separator " + Show(separator) + ", attempts " + std::to_string(attempts) +
                                (world->fixture.extraLine ? ", extra upstream line" : "") +
                                (reset ? ", ends with a reset" : "") + ", " + std::to_string(chunks.size()) +
                                " chunks, sent " + Show(sent, 600);

    const auto deadline = Clock::now() + std::chrono::seconds(10);
    sock::Handle h = fuzz::ConnectLoopback(world->proxyPort, 5000);
    if (!h.Valid()) Fail("cannot connect to the proxy");
    Reader s;
    while (s.got.size() < kGreeting.size() && !s.closedByProxy) {
        if (Clock::now() > deadline) Fail("no greeting", context);
        WaitAndDrain(h, s, fuzz::MsLeft(deadline));
    }
    for (const auto& c : chunks) {
        if (!SendChunk(h, c.data, s, deadline)) break;
        // A pause lets the proxy act on the chunk before the next arrives.
        if (!c.pause) std::this_thread::yield();
        if (!WaitAndDrain(h, s, c.pause ? 2 : 0)) break;
    }
    if (reset) {
        sock::Abort(h);  // what the proxy still sends is lost
    } else {
        sock::ShutdownSend(h);
        while (!s.closedByProxy) {
            if (Clock::now() > deadline)
                Fail("the proxy did not close after the newsreader did",
                     "got " + Show(s.got) + "\n" + context);
            WaitAndDrain(h, s, fuzz::MsLeft(deadline));
        }
        sock::Close(h);
    }

    // The connection thread ends, and with it the upstream connection.
    while (proxy.LiveThreadCount() != 0) {
        if (Clock::now() > deadline) Fail("a connection thread is still alive", context);
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    while (!world->fixture.AllClosed()) {
        if (Clock::now() > deadline) Fail("the upstream connection was left open", context);
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    if (!proxy.Active()) Fail("the proxy is no longer active");

    static const bool verbose = std::getenv("TARNWICK_FUZZ_VERBOSE") != nullptr;
    if (verbose) {
        std::fprintf(stderr, "%s\nnewsreader got %s\n", context.c_str(), Show(s.got, 2000).c_str());
        for (const auto& u : world->fixture.Sessions())
            std::fprintf(stderr, "upstream got %s\n", Show(u.received, 2000).c_str());
    }

    const std::vector<Fixture::Session> up = world->fixture.Sessions();
    if (up.size() > 1) Fail("more than one upstream connection for one newsreader", context);
    if (reset) {
        if (s.got.compare(0, kGreeting.size(), kGreeting) != 0 && !s.closedByProxy)
            Fail("the first bytes are not the greeting", context);
        CheckSockets(world, context);
        return 0;
    }
    bool relaying = false, accepted = false;
    CheckReplies(s.got, sent, relaying, accepted, "got " + Show(s.got) + "\n" + context);
    if (relaying && up.empty()) Fail("relaying without an upstream connection", context);
    if (!up.empty())
        CheckUpstream(up[0].received, sent, accepted, separator, "got " + Show(s.got) + "\n" + context);

    CheckSockets(world, context);
    return 0;
}
