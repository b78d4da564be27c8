// The ports a server may listen on: 0 lets the system choose (the port it
// chose is read back), 65535 is the last; anything outside is refused
// before a socket is opened, with the listener's own range in the message.
#include <gtest/gtest.h>

#include <string>

#include "net/IdException.h"
#include "net/IdTCPServer.h"
#include "support/loopback.h"

namespace {

TEST(ListenPort, ZeroBindsAPortTheSystemChooses) {
    TIdServerInstance<TIdTCPServer> server;
    server.DefaultPort = 0;
    server.SetActive(true);
    ASSERT_TRUE(server.Active());
    const int port = server.Bindings.at(0).BoundPort;
    EXPECT_GT(port, 0);
    EXPECT_TRUE(testing_support::Peer::Connect(port).Valid());
    server.SetActive(false);
}

TEST(ListenPort, OutsideTheRangeIsRefusedNamingTheListenersRange) {
    for (int port : {-1, 65536, 70000}) {
        TIdServerInstance<TIdTCPServer> server;
        server.DefaultPort = port;
        try {
            server.SetActive(true);
            ADD_FAILURE() << port << " was bound";
        } catch (const EIdException& e) {
            EXPECT_EQ(e.Kind(), "EIdException");
            EXPECT_EQ(e.Message(), "Port " + std::to_string(port) + " is out of range (0 to 65535)");
        }
        EXPECT_FALSE(server.Active());
    }
}

}  // namespace
