// The control socket on POSIX: a local stream socket served by one thread,
// with bounded reads and writes (poll with a deadline), and the client side
// of `tarnwick status`.
#include "control/ControlSocket.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "control/ConfigurationFile.h"
#include "control/SettingsTable.h"
#include "net/IdException.h"

namespace {

using Clock = std::chrono::steady_clock;

// Bounds of one request: its size, the wait for it, and the time an
// answer may take to be taken.
constexpr std::size_t kMaxRequest = 64;
constexpr auto kRequestWait = std::chrono::seconds(2);
constexpr auto kAnswerWait = std::chrono::seconds(5);

std::string SystemWords(int err) { return std::strerror(err); }

// Fills `address` for `path`; false when the path does not fit.
bool SocketAddress(const std::string& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    return true;
}

int MsLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Waits for `events` on `fd` (and, for the server, the stop pipe) until
// the deadline: true when ready.
bool WaitReady(int fd, short events, int stopFd, Clock::time_point deadline) {
    for (;;) {
        pollfd items[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
        const int rc = ::poll(items, stopFd >= 0 ? 2 : 1, MsLeft(deadline));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return false;
        if (stopFd >= 0 && items[1].revents) return false;
        return items[0].revents != 0;
    }
}

// Connects to the socket at `path`; -1 with errno set on failure.
int ConnectTo(const std::string& path) {
    sockaddr_un address;
    if (!SocketAddress(path, address)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

}  // namespace

struct TControlSocket::State {
    std::string path;
    int listener = -1;
    int stopPipe[2] = {-1, -1};
    TStatusAnswer answer;
    std::thread thread;

    void Serve();
    void Answer(int peer);
};

void TControlSocket::State::Serve() {
    for (;;) {
        pollfd items[2] = {{listener, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
        const int rc = ::poll(items, 2, -1);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0 || items[1].revents) return;
        const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (peer < 0) {
            // Out of descriptors and the like: look again a little later.
            if (errno != EAGAIN && errno != EINTR) ::poll(items + 1, 1, 100);
            continue;
        }
        Answer(peer);
        ::close(peer);
    }
}

void TControlSocket::State::Answer(int peer) {
    const Clock::time_point requestDeadline = Clock::now() + kRequestWait;
    std::string request;
    char buffer[kMaxRequest];
    while (request.find('\n') == std::string::npos) {
        if (request.size() >= kMaxRequest) return;  // no request is this long
        if (!WaitReady(peer, POLLIN, stopPipe[0], requestDeadline)) return;
        const ssize_t n = ::recv(peer, buffer, kMaxRequest - request.size(), 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return;
        request.append(buffer, static_cast<std::size_t>(n));
    }
    request.erase(request.find('\n'));
    if (!request.empty() && request.back() == '\r') request.pop_back();
    std::string reply;
    if (request == "json" || request == "text") {
        try {
            reply = answer(request == "json");
        } catch (const std::exception& e) {
            reply = std::string("error: ") + e.what() + "\n";
        }
    } else {
        reply = "error: unknown request; ask \"text\" or \"json\"\n";
    }
    const Clock::time_point answerDeadline = Clock::now() + kAnswerWait;
    std::size_t sent = 0;
    while (sent < reply.size()) {
        const ssize_t n = ::send(peer, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN && WaitReady(peer, POLLOUT, stopPipe[0], answerDeadline)) continue;
        return;  // gone, or too slow to take it
    }
}

TControlSocket::TControlSocket() = default;

TControlSocket::~TControlSocket() { Close(); }

const std::string& TControlSocket::Path() const {
    static const std::string none;
    return state_ ? state_->path : none;
}

void TControlSocket::Open(const std::string& path, TStatusAnswer answer) {
    Close();
    auto fail = [&](const std::string& what, int err) {
        throw EIdException("Control socket " + path + ": " + what + ": " + SystemWords(err));
    };
    sockaddr_un address;
    if (!SocketAddress(path, address))
        throw EIdException("Control socket " + path + ": the path must have 1 to " +
                           std::to_string(sizeof address.sun_path - 1) + " bytes");
    // A socket left by a proxy that ended without removing it is replaced;
    // one a running proxy answers on is not taken from it.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) fail("cannot listen", EEXIST);
        const int probe = ConnectTo(path);
        if (probe >= 0) {
            ::close(probe);
            throw EIdException("Control socket " + path + ": another proxy is answering there");
        }
        ::unlink(path.c_str());
    }
    auto state = std::make_unique<State>();
    state->path = path;
    state->answer = std::move(answer);
    state->listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (state->listener < 0) fail("cannot open a socket", errno);
    auto closeAll = [&] {
        const int err = errno;
        ::close(state->listener);
        errno = err;
    };
    // Made with no rights for others at all, then opened to the group.
    const mode_t mask = ::umask(0177);
    const int bound = ::bind(state->listener, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::umask(mask);
    if (bound != 0) {
        closeAll();
        fail("cannot listen", errno);
    }
    if (const group* g = ::getgrnam("tarnwick")) {
        // Only root or a member of the group may hand the socket to it;
        // otherwise it stays with the process's own group.
        if (::chown(path.c_str(), static_cast<uid_t>(-1), g->gr_gid) != 0) { /* kept as it is */
        }
    }
    if (::chmod(path.c_str(), 0660) != 0 || ::listen(state->listener, 16) != 0) {
        closeAll();
        ::unlink(path.c_str());
        fail("cannot listen", errno);
    }
    if (::pipe2(state->stopPipe, O_CLOEXEC) != 0) {
        closeAll();
        ::unlink(path.c_str());
        fail("cannot listen", errno);
    }
    State* s = state.get();
    state->thread = std::thread([s] { s->Serve(); });
    state_ = std::move(state);
}

void TControlSocket::Close() {
    if (!state_) return;
    const char stop = 1;
    if (::write(state_->stopPipe[1], &stop, 1) < 0) { /* the thread still sees the pipe closed below */
    }
    if (state_->thread.joinable()) state_->thread.join();
    ::close(state_->listener);
    ::close(state_->stopPipe[0]);
    ::close(state_->stopPipe[1]);
    ::unlink(state_->path.c_str());
    state_.reset();
}

std::string ControlSocketPath(const std::string& setting) {
    const TSetting* row = FindSetting("ControlSocket");
    const std::string folder = PrivateStoreFolder();
    if (!row || setting != row->Default || folder.empty()) return setting;
    return folder + "/control.sock";
}

int RunStatusCommand(const std::string& path, bool json) {
    const int fd = ConnectTo(path);
    if (fd < 0) {
        std::fprintf(stderr, "Tarnwick is not running: no proxy answers at %s (%s)\n", path.c_str(),
                     SystemWords(errno).c_str());
        return 1;
    }
    const std::string request = json ? "json\n" : "text\n";
    std::string answer;
    bool complete =
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    const Clock::time_point deadline = Clock::now() + kAnswerWait + kRequestWait;
    char buffer[16384];
    while (complete) {
        if (!WaitReady(fd, POLLIN, -1, deadline)) {
            complete = false;
            break;
        }
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) complete = false;
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!complete || answer.empty()) {
        std::fprintf(stderr, "Tarnwick did not answer at %s in time\n", path.c_str());
        return 1;
    }
    // The proxy's refusal goes where failures go.
    const bool refused = answer.rfind("error: ", 0) == 0;
    std::fwrite(answer.data(), 1, answer.size(), refused ? stderr : stdout);
    std::fflush(refused ? stderr : stdout);
    return refused ? 1 : 0;
}
