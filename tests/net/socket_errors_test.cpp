// Which socket errors close a connection's socket at once, and which make
// the connection thread disconnect its client: every error number the
// table knows, against the call that reported it.
#include <gtest/gtest.h>

#include "net/SocketErrors.h"

namespace {

TEST(SocketErrors, WhichErrorsCloseTheSocket) {
    using sock::Call;
    struct Case {
        int err;
        bool closesOnReceive;
        bool closesOnSend;
        bool abortOrReset;
    } const cases[] = {
        {sock::kECONNABORTED, true, true, true},
        {sock::kESHUTDOWN, true, true, false},
        // A receive's reset is left to the connection thread.
        {sock::kECONNRESET, false, true, true},
        {sock::kEWOULDBLOCK, false, false, false},
        {sock::kEINTR, false, false, false},
        {sock::kENOTCONN, false, false, false},
        {sock::kENETRESET, false, false, false},
        {sock::kETIMEDOUT, false, false, false},
        {sock::kENOBUFS, false, false, false},
        {0, false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sock::ErrorClosesSocket(c.err, Call::kReceive), c.closesOnReceive) << c.err;
        EXPECT_EQ(sock::ErrorClosesSocket(c.err, Call::kSend), c.closesOnSend) << c.err;
        EXPECT_EQ(sock::IsAbortOrReset(c.err), c.abortOrReset) << c.err;
    }
}

}  // namespace
