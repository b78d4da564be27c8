// The tray program running the proxy shows a failure inside its server (a
// newsreader resetting its connection in the middle of the relay) in its
// error display, one box at a time: a failure while a box is open is not
// stacked on top of it.
#include <gtest/gtest.h>

#include <windows.h>

#include <memory>
#include <string>

#include "gui_driver.h"
#include "support/loopback.h"

using namespace tray_test;
using testing_support::Peer;
using testing_support::PeerListener;
using testing_support::UnusedPort;

namespace {

const std::string kKey = "Software\\Brindlecote\\Tarnwick";
const std::string kSettings = kKey + "\\Settings";

// A newsreader logs in through the proxy, the relay carries its password,
// then the newsreader resets the connection; returns once the relay has
// closed its upstream side, which it does after reporting the failure.
void LoginThenReset(int port) {
    PeerListener news;
    Peer reader = Peer::Connect(port);
    ASSERT_TRUE(reader.Valid());
    ASSERT_EQ(reader.RecvLine(), "200 +OK Tarnwick ready\r\n");
    ASSERT_TRUE(reader.Send("AUTHINFO USER alice#127.0.0.1:" + std::to_string(news.Port()) + "\r\n"));
    Peer server = news.Accept(10000);
    ASSERT_TRUE(server.Valid());
    ASSERT_TRUE(server.Send("200 news ready\r\n"));
    ASSERT_EQ(server.RecvLine(), "AUTHINFO USER alice\r\n");
    ASSERT_TRUE(server.Send("381 more\r\n"));
    ASSERT_EQ(reader.RecvLine(), "381 more\r\n");
    ASSERT_TRUE(reader.Send("AUTHINFO PASS hunter2\r\n"));
    ASSERT_EQ(server.RecvLine(), "AUTHINFO PASS hunter2\r\n");
    reader.Reset();
    ASSERT_TRUE(server.WaitClosed(30000));
}

class TrayServerErrorTest : public ::testing::Test {
protected:
    void SetUp() override {
        RegDeleteTree(HKEY_LOCAL_MACHINE, kKey);
        RegDeleteTree(HKEY_CURRENT_USER, kKey);
        port_ = UnusedPort();
        RegPut(HKEY_LOCAL_MACHINE, kSettings, "ListenPort", std::to_string(port_));
    }
    void TearDown() override {
        program_.reset();
        RegDeleteTree(HKEY_LOCAL_MACHINE, kKey);
        RegDeleteTree(HKEY_CURRENT_USER, kKey);
    }
    int port_ = 0;
    std::unique_ptr<TrayProgram> program_;
};

TEST_F(TrayServerErrorTest, ResetInTheRelayIsShownOnceInTheErrorDisplay) {
    program_ = std::make_unique<TrayProgram>();
    ASSERT_TRUE(program_->Started());
    ASSERT_EQ(program_->WaitQuery(0, "Tarnwick running"), "Tarnwick running");

    LoginThenReset(port_);
    LoginThenReset(port_);  // while the first one's box is still open
    EXPECT_EQ(program_->DismissMessageBox("Tarnwick", 10000),
              "connection error: [EIdSocketError] Socket Error # 10054 Connection reset by peer.");
    EXPECT_EQ(program_->DismissMessageBox("Tarnwick", 1000), "") << "a second box was stacked";
    EXPECT_EQ(program_->Query(0), "Tarnwick running") << "the proxy goes on";
}

}  // namespace
