// The connection log: one line per client session, written as the session
// ends (and for each client turned away). The engine hands over a session
// record (net/SessionRecord.h); this file turns it into a line and keeps
// the daily files the Windows build writes. Where lines go by default is
// the platform's choice (OpenSystemConnectionLog).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "net/SessionRecord.h"

// Receives one finished line (no line end) at a time.
using TConnectionLogWriter = std::function<void(const std::string& line)>;

// The line of a record, for example
//   2026-12-16T14:20:05.123Z client=192.0.2.7:51234 user="alice" target="news.example.com:119"
//   address=198.51.100.5 from_client=120 to_client=48213 duration=12.345 end="closed by client"
// (one line). The time is when the session began, in UTC; duration in
// seconds. A value the client chose is quoted, with '"', '\' and any byte
// outside printable ASCII escaped, so a line never splits or misleads.
// Without a login: user=- target=- address=-. A login that never reached
// its server adds failed="<reason>". `unloggedRefusals` above 0 adds
// unlogged_refusals=N: that many refusals of the same client address
// before this one were left out of the log (see kRefusalBurst).
std::string ConnectionLogLine(const TIdSessionRecord& record, std::size_t unloggedRefusals = 0);

// The line of a session still open, written every ConnectionLogInterval
// minutes: the end line's fields with the bytes and the duration so far
// (the record's Duration) and end="open".
std::string InterimLogLine(const TIdSessionRecord& record);

// The log's forms, shared with the status report: a time in UTC with
// milliseconds ("2026-12-16T14:20:05.123Z"), a length of time in seconds
// with milliseconds ("12.345"), a client's text quoted as described above,
// and a session's parties (" client=... user=... target=... address=...",
// "-" for each not known yet).
std::string UtcTimeText(std::chrono::system_clock::time_point at);
std::string SecondsText(std::chrono::steady_clock::duration length);
void AppendQuoted(std::string& out, const std::string& text);
void AppendSessionParties(std::string& out, const TIdSessionRecord& record);

// The refusals of one client address the log keeps: at most kRefusalBurst
// in each kRefusalWindow, so that a client refused over and over (or
// many of them from one address) cannot flood the log.
inline constexpr int kRefusalBurst = 20;
inline constexpr std::chrono::seconds kRefusalWindow{10};

// Daily files in one folder, named connections-YYYY-MM-DD.log by the UTC
// date of each line; files of that form older than `keepDays` days are
// deleted when a day's file is first opened. Lines from several threads
// are kept whole. A line that cannot be written is dropped.
class TDailyLogFiles {
public:
    TDailyLogFiles(std::filesystem::path folder, int keepDays);

    void Write(const std::string& line, std::chrono::system_clock::time_point now);
    void Write(const std::string& line) { Write(line, std::chrono::system_clock::now()); }

    // The file name for a day, and the files past their keeping removed as
    // of `now`.
    static std::string FileName(std::chrono::sys_days day);
    void RemoveOld(std::chrono::system_clock::time_point now);

private:
    std::filesystem::path folder_;
    int keepDays_;
    std::mutex lock_;
    std::chrono::sys_days openedDay_{};
};

// The platform's writer: standard error on POSIX (the service manager's
// journal keeps it), on Windows the daily files under the common
// application-data folder (%ProgramData%\Brindlecote\Tarnwick). Either way
// a line is queued for a writer thread (TLineQueue): handing one over never
// waits for the disk or for standard error.
TConnectionLogWriter OpenSystemConnectionLog(int keepDays);
// The folder of those daily files; empty where the lines go elsewhere.
std::filesystem::path SystemConnectionLogFolder();

// The largest ConnectionLogDays, and ConnectionLogInterval (a day, in minutes).
inline constexpr int kMaxConnectionLogDays = 3650;
inline constexpr int kMaxConnectionLogInterval = 1440;
