// The rows of the tray's "Connections" window, read from the status JSON
// (control/StatusReport.h) that the proxy in the tray renders in process
// and the service answers on its status pipe. Both sources give the same
// document, so the window reads it one way; a small JSON reader lives here
// because the window needs nothing more than this one document.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tray {

// One live session as the window shows it: every text is ready to draw,
// "-" where the proxy does not know the value yet (before a login).
struct TConnectionRow {
    std::uint64_t Id = 0;
    std::string Client;  // address:port of the newsreader
    std::string User;
    std::string Target;     // host:port the login named
    std::string Address;    // the server's address the proxy connected to
    std::string ClientTls;  // "version cipher", or "-" for plain text
    std::string ServerTls;
    std::string State;
    std::uint64_t FromClient = 0;
    std::uint64_t ToClient = 0;
    double AgeSeconds = 0;
};

// The sessions of a status document, in its order. A document that is not
// the status JSON gives nullopt and, in *error, what was wrong and where.
std::optional<std::vector<TConnectionRow>> ConnectionsOf(const std::string& statusJson,
                                                         std::string* error = nullptr);

// The window's columns, left to right, and one row's texts in that order.
const std::vector<std::string>& ConnectionColumns();
std::vector<std::string> ConnectionCells(const TConnectionRow& row);

// A session's age as the window shows it: "42 s", "3:07" (minutes), "2:03:07".
std::string AgeText(double seconds);

// How reading the status went: the document, or why there is none. For
// the service: its pipe refused this process (only administrators may
// open it), no pipe answers (the service is not running), or another
// failure.
enum class TStatusOutcome { Data, Refused, NoService, Failed };
struct TStatusReading {
    TStatusOutcome Outcome = TStatusOutcome::Failed;
    // Data: the status document; otherwise the system's words, if any.
    std::string Text;
};

// Who reads: whether this process has an administrator's rights, and
// whether it is the elevated copy started to show the service's sessions
// (which never offers elevation again, whatever its token says).
struct TConnectionsReader {
    bool Elevated = false;
    bool ElevatedCopy = false;
};

// What the window shows: its first line, the rows (none: the list is
// emptied), and whether it offers to show the sessions as administrator.
struct TConnectionsView {
    std::string Message;
    std::optional<std::vector<TConnectionRow>> Rows;
    bool OfferElevation = false;
};
TConnectionsView ConnectionsViewOf(const TStatusReading& reading, const TConnectionsReader& reader);

}  // namespace tray
