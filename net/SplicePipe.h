// One relay direction's kernel pipe: where the system allows, the relay
// moves a direction's bytes from connection to connection through a pipe
// instead of copying them through a chunk in user memory (splice on Linux).
// The pipe works on the connections' sockets beneath their transports, so
// only connections that can splice (TIdTCPConnection::CanSplice) use it.
//
// The pipe is opened at the direction's first spliced chunk and holds at
// most one chunk (kBytes), as the copying relay's buffer does, so a slow
// receiver still holds its sender back. When the system or a socket will
// not splice, the direction switches to copying for good (Off); bytes
// already in the pipe are then read back into memory first.
#pragma once

#include <cstddef>
#include <string>

#include "net/sock.h"

class TIdTCPConnection;

class TIdSplicePipe {
public:
    TIdSplicePipe() = default;
    ~TIdSplicePipe() { Close(); }
    TIdSplicePipe(const TIdSplicePipe&) = delete;
    TIdSplicePipe& operator=(const TIdSplicePipe&) = delete;

    static constexpr std::size_t kBytes = 32768;
    // Fill's answer when this direction cannot splice (Off is set).
    static constexpr long kRefused = -2;

    // Receives from `from` into the (empty) pipe, at most `limit` bytes:
    // their number, 0 when the peer has ended its sending, -1 when nothing
    // is waiting, kRefused when nothing could be spliced. Socket failures
    // raise as ReceiveSome's do.
    long Fill(TIdTCPConnection& from, std::size_t limit);
    // Sends what `to` takes of the pipe's bytes (0 when it takes none now).
    // False when `to` will not splice: the pipe's bytes have then been read
    // into `spill`, and the direction copies from here on.
    bool Drain(TIdTCPConnection& to, std::size_t& sent, std::string& spill);

    // Bytes in the pipe, not yet sent.
    std::size_t Held() const { return held_; }
    // Bytes that went through the pipe over its life.
    std::size_t Moved() const { return moved_; }
    // This direction copies from now on.
    bool Off() const { return off_; }
    void SetOff() { off_ = true; }

    // Closes the pipe; what it held is dropped.
    void Close();

private:
    // Reads what the pipe holds into `spill` and stops splicing.
    void Spill(std::string& spill);

    sock::SplicePipe pipe_;
    std::size_t held_ = 0;
    std::size_t moved_ = 0;
    bool off_ = false;
};
