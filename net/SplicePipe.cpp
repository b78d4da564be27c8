// A relay direction's kernel pipe: opening on first use, filling from one
// socket, draining into the other, and the switch back to copying.
#include "net/SplicePipe.h"

#include <algorithm>

#include "base/Wipe.h"
#include "net/IdTCPConnection.h"

long TIdSplicePipe::Fill(TIdTCPConnection& from, std::size_t limit) {
    if (off_) return kRefused;
    if (!pipe_.Valid() && sock::OpenSplicePipe(pipe_, kBytes) != 0) {
        // No pipe to be had (an old system, out of descriptors, over the
        // user's pipe limit): this direction copies instead.
        off_ = true;
        return kRefused;
    }
    const long n = from.SpliceReceive(pipe_, std::max<std::size_t>(1, std::min(limit, kBytes)));
    if (n == TIdTCPConnection::kSpliceRefused) {
        off_ = true;
        Close();
        return kRefused;
    }
    if (n > 0) {
        held_ += static_cast<std::size_t>(n);
        moved_ += static_cast<std::size_t>(n);
    }
    return n;
}

bool TIdSplicePipe::Drain(TIdTCPConnection& to, std::size_t& sent, std::string& spill) {
    sent = 0;
    while (held_ > 0) {
        const long n = to.SpliceSend(pipe_, held_);
        if (n == TIdTCPConnection::kSpliceRefused) {
            Spill(spill);
            return false;
        }
        if (n <= 0) break;
        held_ -= static_cast<std::size_t>(n);
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

void TIdSplicePipe::Spill(std::string& spill) {
    // Wiped here rather than before every drain: only a spill regrows the
    // chunk, and the regrowth frees its old storage.
    if (spill.capacity() < held_) Wipe(spill);
    spill.resize(held_);
    std::size_t got = 0;
    while (got < held_) {
        int err = 0;
        const long n = sock::ReadSplicePipe(pipe_, spill.data() + got, held_ - got, err);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    spill.resize(got);
    off_ = true;
    Close();
}

void TIdSplicePipe::Close() {
    sock::CloseSplicePipe(pipe_);
    held_ = 0;
}
