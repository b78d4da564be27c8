// A wake-up of the server's shared event is a stop only for a thread whose
// request is set; any other thread is told to wait again.
#include <gtest/gtest.h>

#include "net/IdTCPConnection.h"

namespace {

TEST(StopRequest, WokenForThisThreadOnlyWhenRequested) {
    for (const bool requested : {false, true}) {
        TIdStopRequest stop;
        stop.requested.store(requested);
        EXPECT_EQ(stop.WokenForThisThread(), requested) << "requested=" << requested;
        // Asking does not change the request.
        EXPECT_EQ(stop.requested.load(), requested);
    }
}

}  // namespace
