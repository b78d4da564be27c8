// One direction of the relay: the chunk received from one side and not yet
// all sent to the other, and how far the direction has got towards its end.
//
// A direction holds at most one chunk: nothing more is received while bytes
// of the last one wait to be sent, so a slow receiver slows its sender and a
// connection's memory stays bounded. The chunk starts small and doubles, up
// to the connection's receive size, each time a receive fills it: an
// interactive relay holds little, a bulk one takes whole chunks per call.
// Relayed bytes include the login and password, so storage is wiped before
// it is given back (when the chunk grows, when the direction goes idle, and
// when the direction is freed).
//
// An idle relay should cost little memory: a direction whose receives are
// still small takes them into a buffer of the caller's (on the stack) and
// keeps in the chunk only what the sink did not take at once, and a
// direction that waits for input with nothing held gives its chunk's
// storage back (ReleaseStorage). Most relays then hold no chunk at all
// between exchanges.
//
// Where the system allows, a chunk may instead sit in the direction's
// kernel pipe (Pipe, net/SplicePipe.h): it counts as held just the same.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "net/SplicePipe.h"

class TIdRelayDirection {
public:
    TIdRelayDirection() = default;
    ~TIdRelayDirection();
    TIdRelayDirection(const TIdRelayDirection&) = delete;
    TIdRelayDirection& operator=(const TIdRelayDirection&) = delete;

    // Bytes received and not yet all sent.
    bool Holding() const { return sent_ < chunk_.size() || Pipe.Held() > 0; }
    // Another chunk may be received: none held and the source has not ended.
    bool WantsInput() const { return !Holding() && !SourceEnded; }
    // The source has ended and all it sent is out: time to end the sink's
    // sending direction.
    bool ReadyToShut() const { return SourceEnded && !Holding() && !SinkShut; }

    // Room for the next receive, at most `limit` bytes; Received says how
    // many arrived (0 when none did).
    std::size_t PrepareReceive(std::size_t limit, char*& at);
    void Received(std::size_t n);

    // The chunk as a whole, for a hook that may replace it; Restart after
    // a replacement so that all of it is sent.
    std::string& Chunk() { return chunk_; }
    void Restart() { sent_ = 0; }

    std::string_view Unsent() const { return std::string_view(chunk_).substr(sent_); }
    void Sent(std::size_t n) { sent_ += n; }

    // Wipes the chunk's storage and closes the pipe; nothing is held afterwards.
    void Clear();

    // The next receive may go to a caller's buffer of kFirstReceive bytes:
    // the chunk has no storage of that size and the receives have not grown.
    bool ReceivesIntoCallersBuffer() const {
        return next_ <= kFirstReceive && chunk_.capacity() < kFirstReceive;
    }
    // Size of such a receive, at most `limit` bytes.
    std::size_t CallersBufferReceiveSize(std::size_t limit);
    // What such a receive brought (`n` bytes, of which the sink took
    // `taken`): the rest is held in the chunk, and the receives grow as
    // Received lets them.
    void ReceivedIntoCallersBuffer(const char* bytes, std::size_t n, std::size_t taken);
    // With nothing held: wipes the chunk and gives its storage back.
    void ReleaseStorage();

    // How much the next receive asks for (for tests).
    std::size_t NextReceive() const { return next_; }

    bool SourceEnded = false;  // orderly close seen on the source
    bool SinkShut = false;     // the sink's sending direction has been ended
    // The last receive brought bytes: the next one is tried before any wait.
    bool Flowing = false;
    TIdSplicePipe Pipe;

    static constexpr std::size_t kFirstReceive = 1024;

private:
    std::string chunk_;
    std::size_t sent_ = 0;
    std::size_t asked_ = 0;  // the size of the receive in progress
    std::size_t next_ = kFirstReceive;
};
