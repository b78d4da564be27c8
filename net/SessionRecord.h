// What a connection log keeps of one client session: who connected, which
// server the login named, how much was relayed and how the session ended.
// The server fills it as the session goes and hands it, once the session
// has ended (or the client was turned away), to a sink set by its owner;
// where the record goes and how it is written is the owner's business.
// It never holds a password or relayed bytes: only counts of the latter.
//
// While the session lasts it may also stand in a session table
// (net/SessionTable.h), where other threads read it: its byte counts and
// state are atomics its own thread alone writes, and the texts such a
// reader shows change only through Change, under the table's lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

// The words a session's ending is recorded with; the connection log shows
// them as they are, so they are part of its format.
namespace session_end {
inline constexpr const char kQuit[] = "QUIT";  // the newsreader said QUIT before its login
inline constexpr const char kClosedByClient[] = "closed by client";
inline constexpr const char kClosedByServer[] = "closed by server";
inline constexpr const char kClosed[] = "closed";            // ended without a cause recorded
inline constexpr const char kTimeout[] = "timeout";          // no login within LoginTimeout
inline constexpr const char kStopped[] = "stopped";          // the server was deactivated
inline constexpr const char kRefusedPrefix[] = "refused: ";  // and why: the client was turned away
inline constexpr const char kErrorPrefix[] = "error: ";      // and the failure's text
// New settings applied while it ran refuse it (its client or its server).
inline constexpr const char kRefusedAfterApply[] = "refused after apply";
inline constexpr const char kOpen[] = "open";  // an interim record: still going on
}  // namespace session_end

// A count that one thread adds to and any thread may read. Only its own
// thread writes it, so an addition is a plain load and store (no locked
// instruction): counting costs the relay what a plain integer did.
class TIdByteCount {
public:
    TIdByteCount() = default;
    TIdByteCount(std::uint64_t n) : n_(n) {}  // not explicit: a count reads as its number
    TIdByteCount(const TIdByteCount& other) : n_(other.Get()) {}
    TIdByteCount& operator=(const TIdByteCount& other) {
        if (this != &other) n_.store(other.Get(), std::memory_order_relaxed);
        return *this;
    }
    TIdByteCount& operator=(std::uint64_t n) {
        n_.store(n, std::memory_order_relaxed);
        return *this;
    }
    // Only from the thread that owns the count.
    void Add(std::uint64_t n) { n_.store(n_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed); }
    std::uint64_t Get() const { return n_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> n_{0};
};

// Where a live session is: in the dialogue before a login, connecting to
// the server a login named (until the login is passed on), relaying, or
// closing (one side has ended its sending, or the session is ending).
enum class TIdSessionState : std::uint8_t { kDialogue, kConnecting, kRelaying, kClosing };

// The state's word in the session table's texts.
const char* SessionStateName(TIdSessionState state);

struct TIdSessionRecord {
    // The session's number in its table, counting from 1; 0: in none.
    std::uint64_t Id = 0;

    std::chrono::system_clock::time_point Started{};  // when the client was accepted
    std::chrono::steady_clock::time_point StartedSteady{};
    std::chrono::steady_clock::duration Duration{};  // set as the record is handed over

    std::string ClientAddress;  // numeric; empty when unknown
    int ClientPort = 0;
    bool LoggedIn = false;   // a login line named a server
    std::string User;        // the user part of the last login (never the password)
    std::string TargetHost;  // as the login named it
    int TargetPort = 0;
    std::string TargetAddress;  // the address connected to; empty when none was
    // The TLS version and cipher of each leg ("TLSv1.3",
    // "TLS_AES_256_GCM_SHA384"); empty while the leg is in clear.
    std::string ClientTlsVersion, ClientTlsCipher;
    std::string ServerTlsVersion, ServerTlsCipher;

    // Bytes relayed after the login: from the client to the server, and back.
    TIdByteCount BytesFromClient;
    TIdByteCount BytesToClient;

    // How it ended: one of the words below, "refused: <reason>" or
    // "error: <text>". The first cause recorded wins; empty until one is
    // known.
    std::string Ending;
    // The reason the last login did not reach its server (a refused target,
    // a failed connect), when the session never reached one.
    std::string LoginFailure;

    // Records the ending unless one is already known.
    void EndWith(std::string ending) {
        if (Ending.empty()) Ending = std::move(ending);
    }

    TIdSessionState State() const { return state_.load(std::memory_order_relaxed); }
    void SetState(TIdSessionState state) { state_.store(state, std::memory_order_relaxed); }
    // The first step towards the end: from then on the session is closing.
    void Closing() { SetState(TIdSessionState::kClosing); }

    // Changes the texts a table's reader shows (User, the target, the TLS
    // summaries): under the table's lock while the record is in one.
    template <class F>
    void Change(F&& change) {
        if (!table_.lock) return change();
        std::lock_guard<std::mutex> lk(*table_.lock);
        change();
    }

private:
    friend class TIdSessionTable;
    // The state, copied as a value.
    struct State_ : std::atomic<TIdSessionState> {
        State_() : std::atomic<TIdSessionState>(TIdSessionState::kDialogue) {}
        State_(const State_& other) : std::atomic<TIdSessionState>(other.load(std::memory_order_relaxed)) {}
        State_& operator=(const State_& other) {
            if (this != &other) store(other.load(std::memory_order_relaxed), std::memory_order_relaxed);
            return *this;
        }
    } state_;
    // The table the record stands in (its lock and its neighbours in the
    // table's list); a copy stands in none.
    struct Link {
        std::mutex* lock = nullptr;
        TIdSessionRecord* prev = nullptr;
        TIdSessionRecord* next = nullptr;
        Link() = default;
        Link(const Link&) {}
        // Assigns nothing (the record keeps its own place), so a
        // self-assignment is harmless.
        // NOLINTNEXTLINE(bugprone-unhandled-self-assignment,cert-oop54-cpp)
        Link& operator=(const Link&) { return *this; }
    } table_;
};

// Receives each record on the thread that ended the session (the
// connection's thread, or the listener's for a refused client). It must not
// throw and should not block for long.
using TIdSessionSink = std::function<void(const TIdSessionRecord&)>;
