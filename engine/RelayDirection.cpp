// The chunk of one relay direction: sizing, growth and wiping.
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
