// The connection log's line format and its daily files.
#include "control/ConnectionLog.h"

#include <cstdio>
#include <fstream>
#include <system_error>

#include "base/HostPort.h"

namespace {

constexpr std::size_t kMaxQuoted = 256;  // longer client texts are cut

}  // namespace

void AppendQuoted(std::string& out, const std::string& text) {
    out += '"';
    const std::size_t n = text.size() < kMaxQuoted ? text.size() : kMaxQuoted;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 32 || c > 126) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    if (n < text.size()) out += "...";
    out += '"';
}

std::string SecondsText(std::chrono::steady_clock::duration length) {
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(length).count();
    char text[64];
    std::snprintf(text, sizeof text, "%lld.%03lld", ms / 1000, ms % 1000);
    return text;
}

std::string UtcTimeText(std::chrono::system_clock::time_point at) {
    using namespace std::chrono;
    const auto ms = floor<milliseconds>(at);
    const sys_days day = floor<days>(ms);
    const year_month_day ymd(day);
    const hh_mm_ss<milliseconds> time(ms - day);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
    return text;
}

void AppendSessionParties(std::string& out, const TIdSessionRecord& r) {
    out += " client=";
    out += r.ClientAddress.empty() ? "-" : HostPortText(r.ClientAddress, r.ClientPort);
    out += " user=";
    if (r.LoggedIn)
        AppendQuoted(out, r.User);
    else
        out += '-';
    out += " target=";
    if (r.TargetHost.empty()) {
        out += '-';
    } else {
        AppendQuoted(out, HostPortText(r.TargetHost, r.TargetPort));
    }
    out += " address=";
    out += r.TargetAddress.empty() ? "-" : r.TargetAddress;
}

std::string ConnectionLogLine(const TIdSessionRecord& r, std::size_t unloggedRefusals) {
    std::string line = UtcTimeText(r.Started);
    AppendSessionParties(line, r);
    line += " from_client=" + std::to_string(r.BytesFromClient.Get());
    line += " to_client=" + std::to_string(r.BytesToClient.Get());
    line += " duration=" + SecondsText(r.Duration);
    line += " end=";
    AppendQuoted(line, r.Ending.empty() ? std::string(session_end::kClosed) : r.Ending);
    if (r.TargetAddress.empty() && !r.LoginFailure.empty()) {
        line += " failed=";
        AppendQuoted(line, r.LoginFailure);
    }
    // Which legs were TLS, only when any was: a clear session's line stays as it was.
    if (!r.ClientTlsVersion.empty() || !r.ServerTlsVersion.empty()) {
        line += " tls=";
        if (!r.ClientTlsVersion.empty())
            line += r.ServerTlsVersion.empty() ? "client" : "client,server";
        else
            line += "server";
    }
    if (unloggedRefusals > 0) line += " unlogged_refusals=" + std::to_string(unloggedRefusals);
    return line;
}

std::string InterimLogLine(const TIdSessionRecord& record) {
    TIdSessionRecord open = record;
    open.Ending = session_end::kOpen;
    open.LoginFailure.clear();
    return ConnectionLogLine(open);
}

TDailyLogFiles::TDailyLogFiles(std::filesystem::path folder, int keepDays)
    : folder_(std::move(folder)), keepDays_(keepDays < 1 ? 1 : keepDays) {}

std::string TDailyLogFiles::FileName(std::chrono::sys_days day) {
    const std::chrono::year_month_day ymd(day);
    char name[96];
    std::snprintf(name, sizeof name, "connections-%04d-%02u-%02u.log", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    return name;
}

void TDailyLogFiles::RemoveOld(std::chrono::system_clock::time_point now) {
    // Today's file and those of the keepDays - 1 days before it stay.
    const std::chrono::sys_days oldestKept =
        std::chrono::floor<std::chrono::days>(now) - std::chrono::days(keepDays_ - 1);
    const std::string oldestName = FileName(oldestKept);
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Only names of the log's own form; they sort by date.
        if (name.size() != oldestName.size() || name.rfind("connections-", 0) != 0 ||
            name.compare(name.size() - 4, 4, ".log") != 0)
            continue;
        if (name < oldestName) {
            std::error_code ignored;
            std::filesystem::remove(it->path(), ignored);
        }
    }
}

void TDailyLogFiles::Write(const std::string& line, std::chrono::system_clock::time_point now) {
    const std::chrono::sys_days day = std::chrono::floor<std::chrono::days>(now);
    std::lock_guard<std::mutex> lk(lock_);
    if (day != openedDay_) {
        std::error_code ec;
        std::filesystem::create_directories(folder_, ec);
        RemoveOld(now);
        openedDay_ = day;
    }
    // Opened for each line: a line is complete on disk once written, and
    // the file may be moved or removed at any time.
    std::ofstream file(folder_ / FileName(day), std::ios::binary | std::ios::app);
    if (!file) return;
    const std::string text = line + "\r\n";
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
}
