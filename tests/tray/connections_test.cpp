// The Connections window's rows: read from the very JSON the proxy writes
// of its status, and the documents the reader refuses.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "control/StatusReport.h"
#include "tray/ConnectionsModel.h"

using namespace tray;

namespace {

// Feeds status documents to the model of the Connections window and compares the cells, messages
// and ages it yields. The first test fills a TProxyStatus, writes it with StatusJson and reads it
// back with ConnectionsOf, so writer and reader are held to the same format. The second gives the
// reader broken documents, and the third goes through ConnectionsViewOf, which weighs the outcome
// of a reading against the rights of the process. Joined puts a row's cells into one string with
// bars between them, so a single comparison covers the whole row.
std::string Joined(const std::vector<std::string>& cells) {
    std::string text;
    for (const std::string& c : cells) text += (text.empty() ? "" : "|") + c;
    return text;
}

TEST(ConnectionsModel, RowsComeFromTheProxysOwnStatusJson) {
    TProxyStatus status;
    status.Listening = true;
    status.Listeners = {{"*", 119}};
    status.ProcessStarted = std::chrono::system_clock::now();

    TIdSessionRecord relaying;
    relaying.Id = 7;
    relaying.ClientAddress = "2001:db8::7";
    relaying.ClientPort = 51234;
    relaying.LoggedIn = true;
    // The quote, the backslash and the control byte need escaping in JSON, and 0xE9 on its own is
    // not valid UTF-8; all must come back as the same bytes.
    relaying.User = std::string("al\"ice\\\x01\xE9");  // quote, backslash and bytes a reader may send
    relaying.TargetHost = "news.example.com";
    relaying.TargetPort = 563;
    relaying.TargetAddress = "198.51.100.5";
    relaying.ServerTlsVersion = "TLSv1.3";
    relaying.ServerTlsCipher = "TLS_AES_256_GCM_SHA384";
    relaying.BytesFromClient.Add(120);
    // The largest 32-bit count is 4294967295, so a narrower counter anywhere on the way would
    // change the figure.
    relaying.BytesToClient.Add(5000000000ULL);  // beyond 32 bits
    // 3725.4 seconds are 1 hour, 2 minutes and 5 seconds with the fraction dropped, hence 1:02:05
    // below.
    relaying.Duration = std::chrono::milliseconds(3725400);
    relaying.SetState(TIdSessionState::kRelaying);

    TIdSessionRecord fresh;  // accepted, no login yet: nothing known past the client
    fresh.Id = 8;
    fresh.ClientAddress = "192.0.2.9";
    fresh.ClientPort = 40000;
    fresh.ClientTlsVersion = "TLSv1.2";
    fresh.ClientTlsCipher = "ECDHE-RSA-AES128-GCM-SHA256";
    // Shown as "1 s", since the half second is cut off and not rounded. No state is set on this
    // record, and its row reads "dialogue".
    fresh.Duration = std::chrono::milliseconds(1500);

    status.Sessions.Live = {relaying, fresh};

    std::string error;
    const auto rows = ConnectionsOf(StatusJson(status), &error);
    ASSERT_TRUE(rows) << error;
    ASSERT_EQ(rows->size(), 2u);
    // The IPv6 address gets brackets to keep its colons apart from the port's. A lone "-" marks
    // what is not known, here the TLS of the client's side.
    EXPECT_EQ(Joined(ConnectionCells((*rows)[0])),
              "7|[2001:db8::7]:51234|al\"ice\\\x01\xE9|news.example.com:563|198.51.100.5|-|"
              "TLSv1.3 TLS_AES_256_GCM_SHA384|relaying|120|5000000000|1:02:05");
    EXPECT_EQ(Joined(ConnectionCells((*rows)[1])),
              "8|192.0.2.9:40000|-|-|-|TLSv1.2 ECDHE-RSA-AES128-GCM-SHA256|-|dialogue|0|0|1 s");
    // Each cell needs a heading, so a column added to one list must be added to the other.
    EXPECT_EQ(ConnectionColumns().size(), ConnectionCells((*rows)[0]).size());

    status.Sessions.Live.clear();
    // An empty list is a valid answer and differs from the null result of a document that cannot
    // be read.
    const auto none = ConnectionsOf(StatusJson(status), &error);
    ASSERT_TRUE(none) << error;
    EXPECT_TRUE(none->empty());
}

TEST(ConnectionsModel, RefusesWhatIsNotTheStatusDocument) {
    // The cases mix broken JSON with sound JSON of the wrong shape. 1e999 is well formed but
    // beyond the range of a double, and the run of brackets is there to go past the reader's depth
    // limit.
    const struct {
        const char* text;
        const char* why;  // part of the error
    } cases[] = {
        {"", "unexpected end"},
        {"not json", "unexpected character at offset 0"},
        {"[]", "not a JSON object"},
        {"{\"listening\": true}", "no list of sessions"},
        {"{\"sessions\": {}}", "no list of sessions"},
        {"{\"sessions\": [1]}", "session of the status is not a JSON object"},
        {"{\"sessions\": [{\"id\": 1}", "expected , or ]"},
        {"{\"sessions\": [{\"user\": \"a\nb\"}]}", "control character"},
        {"{\"sessions\": [{\"user\": \"\\u12\"}]}", "bad \\u escape"},
        {"{\"sessions\": [{\"user\": \"\\q\"}]}", "bad escape"},
        {"{\"sessions\": [{\"user\": \"abc", "unterminated string"},
        {"{\"sessions\": [{\"id\": 1e999}]}", "bad number"},
        {"{\"sessions\": []} x", "text after the document"},
        {"{\"sessions\": [[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]}", "nesting too deep"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        EXPECT_FALSE(ConnectionsOf(c.text, &error));
        EXPECT_NE(error.find(c.why), std::string::npos) << error;
    }
}

// What the window shows for each way reading the status can go, and who
// is offered to see the service's sessions as administrator: only a
// process without the rights whose read was refused, never the elevated
// copy (even when the system left its token limited: no endless offers).
TEST(ConnectionsModel, WhatTheWindowShowsForEachReading) {
    // The first flag says that the process has administrator rights, the second that it is the
    // copy started to gain them; all four combinations occur.
    constexpr TConnectionsReader kNormal{false, false}, kAdmin{true, false}, kCopy{false, true},
        kElevatedCopy{true, true};
    const std::string oneSession = "{\"sessions\": [{\"id\": 3, \"state\": \"relaying\"}]}";
    const std::string noList = "The proxy's status cannot be read: the status has no list of sessions";
    const std::string adminOnly = "The service's sessions are shown to an administrator only.";
    const std::string refused = "The service's status pipe refused this program";
    const std::string notRunning = "The service does not answer: it is not running.";
    const std::string busy = "The service's status pipe cannot be read: All pipe instances are busy.";
    constexpr TStatusOutcome kData = TStatusOutcome::Data, kRefused = TStatusOutcome::Refused,
                             kNoService = TStatusOutcome::NoService, kFailed = TStatusOutcome::Failed;
    struct Case {
        TStatusOutcome outcome;
        std::string text;  // the document or the system's words
        TConnectionsReader reader;
        std::string message;
        int rows;  // -1: none shown
        bool offer;
    };
    // Only a refusal met by kNormal brings the offer. When the system gave no words, the message
    // ends in a full stop where the colon and the words would stand.
    const std::vector<Case> cases = {
        {kData, oneSession, kNormal, "1 session", 1, false},
        {kData, "{\"sessions\": []}", kCopy, "0 sessions", 0, false},
        {kData, "{}", kAdmin, noList, -1, false},
        {kRefused, "Access denied.", kNormal, adminOnly, -1, true},
        {kRefused, "Access denied.", kAdmin, refused + ": Access denied.", -1, false},
        {kRefused, "Access denied.", kCopy, refused + ": Access denied.", -1, false},
        {kRefused, "", kElevatedCopy, refused + ".", -1, false},
        {kNoService, "", kNormal, notRunning, -1, false},
        {kNoService, "", kCopy, notRunning, -1, false},
        {kFailed, "All pipe instances are busy.", kNormal, busy, -1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const TConnectionsView view = ConnectionsViewOf({c.outcome, c.text}, c.reader);
        EXPECT_EQ(view.Message, c.message);
        // This tells a table without rows (0) from no table at all (-1), which is what an
        // unreadable document or a failed reading gives.
        EXPECT_EQ(view.Rows ? static_cast<int>(view.Rows->size()) : -1, c.rows);
        EXPECT_EQ(view.OfferElevation, c.offer);
    }
}

TEST(ConnectionsModel, AgeTexts) {
    // Fractions are dropped (59.9 gives 59 s) and a negative age counts as 0. Minutes appear from
    // 60 seconds and hours from 3600, with no unit above them: 90061 is 25 hours, 1 minute and 1
    // second.
    const struct {
        double seconds;
        const char* text;
    } cases[] = {{0, "0 s"},      {-3, "0 s"},       {59.9, "59 s"},     {60, "1:00"},
                 {3599, "59:59"}, {3600, "1:00:00"}, {90061, "25:01:01"}};
    for (const auto& c : cases) EXPECT_EQ(AgeText(c.seconds), c.text) << c.seconds;
}

}  // namespace
