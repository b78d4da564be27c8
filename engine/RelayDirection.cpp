// The chunk of one relay direction: sizing, growth, wiping and giving
// storage back while idle.
#include "engine/RelayDirection.h"

#include <algorithm>

#include "base/Wipe.h"

TIdRelayDirection::~TIdRelayDirection() { Clear(); }

void TIdRelayDirection::Clear() {
    Wipe(chunk_);
    sent_ = 0;
    Pipe.Close();
}

std::size_t TIdRelayDirection::PrepareReceive(std::size_t limit, char*& at) {
    const std::size_t want = std::max<std::size_t>(1, std::min(next_, limit));
    if (chunk_.capacity() < want) {
        // Grown by hand: a reallocation would free the old storage unwiped.
        std::string grown;
        grown.reserve(want);
        Wipe(chunk_);
        chunk_.swap(grown);
    }
    // After a full chunk the size is already there: no bytes to clear.
    chunk_.resize(want);
    sent_ = 0;
    asked_ = want;
    at = chunk_.data();
    return want;
}

void TIdRelayDirection::Received(std::size_t n) {
    chunk_.resize(n);
    sent_ = 0;
    // A receive that filled the chunk suggests more is waiting.
    if (n == asked_ && n == next_) next_ *= 2;
}

std::size_t TIdRelayDirection::CallersBufferReceiveSize(std::size_t limit) {
    asked_ = std::max<std::size_t>(1, std::min({next_, limit, kFirstReceive}));
    return asked_;
}

void TIdRelayDirection::ReceivedIntoCallersBuffer(const char* bytes, std::size_t n, std::size_t taken) {
    if (taken < n) {
        // Held until the sink takes it: a chunk of the receive's size.
        const std::size_t rest = n - taken;
        if (chunk_.capacity() < asked_) {
            std::string room;
            room.reserve(asked_);
            Wipe(chunk_);
            chunk_.swap(room);
        }
        chunk_.assign(bytes + taken, rest);
    } else {
        // All of it went out: whatever the chunk held before (bytes a line
        // reader had buffered, sent long ago) must not count as held again.
        Wipe(chunk_);
    }
    sent_ = 0;
    if (n == asked_ && n == next_) next_ *= 2;
}

void TIdRelayDirection::ReleaseStorage() {
    if (Holding() || chunk_.capacity() == std::string().capacity()) return;
    Wipe(chunk_);
    std::string().swap(chunk_);
    sent_ = 0;
}
