// Interim records of long sessions: every interval, a line in the
// connection log for each session still open, with its bytes so far
// (InterimLogLine), so that an hour-long download shows before it ends.
// Each session's lines fall due at whole multiples of the interval after
// it began. A thread of its own reads the session table (a snapshot, never
// a connection) and hands the lines to the log's writer, which never waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "control/ConnectionLog.h"
#include "net/SessionTable.h"

class TInterimRecords {
public:
    TInterimRecords() = default;
    ~TInterimRecords() { Stop(); }
    TInterimRecords(const TInterimRecords&) = delete;
    TInterimRecords& operator=(const TInterimRecords&) = delete;

    // Starts (or restarts with these) writing the sessions of `table` every
    // `interval` to `writer`; an interval of zero or less stops it. What
    // was written before a restart counts: an apply gives no session a
    // line twice.
    void Start(std::shared_ptr<TIdSessionTable> table, std::chrono::milliseconds interval,
               TConnectionLogWriter writer);
    void Stop();

private:
    void Run(const std::shared_ptr<TIdSessionTable>& table, std::chrono::milliseconds interval,
             const TConnectionLogWriter& writer);

    // Per session: how many interim lines it has had (the thread's own
    // while it runs).
    std::map<std::uint64_t, std::int64_t> written_;

    std::mutex lock_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};
