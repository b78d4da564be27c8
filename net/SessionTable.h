// The live sessions of a proxy and its totals since the table was made:
// what an operator asks for to see who is connected, to where, and how
// much is flowing. A server puts each session's record (net/SessionRecord.h)
// in the table while the session lasts and counts its refusals and failed
// logins here; whoever owns the table (the controller, across every server
// it starts, so that sessions of a server that lives on after an apply
// still show) reads it as a snapshot at any time, from any thread.
//
// The table's lock is taken as a session joins and leaves, when its texts
// change (a login, a connect) and for a snapshot; never for the bytes a
// relay counts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "net/SessionRecord.h"

struct TIdSessionTotals {
    std::uint64_t Sessions = 0;      // sessions that got a connection of their own
    std::uint64_t FailedLogins = 0;  // logins that named a server and did not reach it
    // Bytes relayed by the sessions that ended and by those still live.
    std::uint64_t BytesFromClient = 0;
    std::uint64_t BytesToClient = 0;
    // Clients turned away, by reason (the text after "refused: ").
    std::map<std::string, std::uint64_t> Refusals;
};

struct TIdSessionSnapshot {
    // The live sessions by id, each a copy; Duration holds its age.
    std::vector<TIdSessionRecord> Live;
    TIdSessionTotals Totals;
};

class TIdSessionTable {
public:
    TIdSessionTable() = default;
    TIdSessionTable(const TIdSessionTable&) = delete;
    TIdSessionTable& operator=(const TIdSessionTable&) = delete;

    // The session joins: it gets its id and stays live until Leave, which
    // its own thread calls before the record goes away.
    void Join(TIdSessionRecord& record);
    // The session has ended: off the table, its bytes and, for a session
    // that ended refused (too many failed logins), its reason counted.
    void Leave(TIdSessionRecord& record);
    // A client turned away before it had a session; `reason` follows "refused: ".
    void Refused(const std::string& reason);
    void LoginFailed();

    TIdSessionSnapshot Snapshot() const;
    std::size_t LiveCount() const;

private:
    void CountRefusalLocked(const std::string& ending);

    mutable std::mutex lock_;
    // The live records in the order they joined (by id), linked through
    // the records themselves: joining allocates nothing.
    TIdSessionRecord* first_ = nullptr;
    TIdSessionRecord* last_ = nullptr;
    std::size_t live_ = 0;
    std::uint64_t nextId_ = 1;
    TIdSessionTotals totals_;  // the bytes of the sessions that ended only
};
