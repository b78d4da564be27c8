// Wire form of numeric replies and of socket error messages.
#include <gtest/gtest.h>

#include "net/IdException.h"
#include "net/IdRFCReply.h"

namespace {

// Builds replies and exceptions in memory, without a socket, and compares their exact text. Each
// table row supplies a reply's code and lines, and its wire text also decides what IsEmpty must
// return. The later tests cover replacing a reply's contents, socket error messages and exception
// kind names.
struct ReplyCase {
    int code;
    std::vector<std::string> text;
    const char* wire;
};

TEST(RFCReply, RendersEveryShape) {
    const ReplyCase cases[] = {
        {200, {"+OK Tarnwick ready"}, "200 +OK Tarnwick ready\r\n"},
        {281, {"Accepted"}, "281 Accepted\r\n"},
        {200, {}, "200\r\n"},
        {211, {"first", "second", "last"}, "211-first\r\n211-second\r\n211 last\r\n"},
        {0, {"-ERR command must be either USER or QUIT"}, "-ERR command must be either USER or QUIT\r\n"},
        {0, {"a", "b"}, "a\r\nb\r\n"},
        {-3, {"bare"}, "bare\r\n"},
        {0, {}, ""},
        {205, {""}, "205 \r\n"},
    };
    for (const auto& c : cases) {
        TIdRFCReply reply(c.code, c.text);
        EXPECT_EQ(reply.Render(), c.wire) << "code " << c.code;
        EXPECT_EQ(reply.IsEmpty(), std::string(c.wire).empty());
    }
}

TEST(RFCReply, SetReplyReplacesCodeAndText) {
    TIdRFCReply reply(211, {"x", "y"});
    reply.SetReply(200, "OK");
    EXPECT_EQ(reply.Render(), "200 OK\r\n");
}

TEST(SocketErrors, MessageHasNumberThenText) {
    // An unlisted number such as 12345 keeps its line break with nothing after it.
    const std::pair<int, const char*> cases[] = {
        {10061, "Socket Error # 10061\r\nConnection refused."},
        {11001, "Socket Error # 11001\r\nHost not found."},
        // Every failure a name lookup reports has its text.
        {11002, "Socket Error # 11002\r\nTemporary failure in name resolution."},
        {11003, "Socket Error # 11003\r\nNon-recoverable failure in name resolution."},
        {10035, "Socket Error # 10035\r\nOperation would block. "},
        {10066, "Socket Error # 10066\r\nDirectory not empty"},
        {10054, "Socket Error # 10054\r\nConnection reset by peer."},
        {12345, "Socket Error # 12345\r\n"},
    };
    for (const auto& [code, message] : cases) {
        EIdSocketError e(code);
        EXPECT_EQ(e.Message(), message);
        EXPECT_EQ(e.Kind(), "EIdSocketError");
        EXPECT_EQ(e.LastError(), code);
    }
}

TEST(Failures, CarryTheirKindNames) {
    EXPECT_EQ(EIdException("Host is empty").Kind(), "EIdException");
    EXPECT_EQ(EIdConnClosedGracefully(kMsgConnClosedGracefully).Kind(), "EIdConnClosedGracefully");
    EXPECT_EQ(EIdReadLnMaxLineLengthExceeded(kMsgMaxLineLengthExceeded).Kind(),
              "EIdReadLnMaxLineLengthExceeded");
    EXPECT_STREQ(EIdConnClosedGracefully(kMsgConnClosedGracefully).what(), "Connection Closed Gracefully.");
}

}  // namespace
