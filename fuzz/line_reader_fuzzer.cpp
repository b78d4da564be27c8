// The line reader: fuzzer-chosen bytes, sent over a real loopback TCP
// connection in fuzzer-chosen chunks, read with TIdTCPConnection::ReadLine
// and compared with a model of the line rules:
//   - a line is the bytes before an LF, with one CR directly before the LF
//     removed;
//   - more than MaxLineLength bytes before the LF (a CR counted), or that many
//     bytes of a line still without its LF, fail once with
//     EIdReadLnMaxLineLengthExceeded, and the rest of that line is dropped;
//   - a close after part of a line gives an empty line once; every read
//     after the close fails with EIdConnClosedGracefully.
//
// Input: byte 0 picks MaxLineLength (below 0x80: 16384, else 0 to 127),
// byte 1 the receive size (0: the default, else 1 to 255 bytes per
// receive); the rest is the chunked body of fuzz_support.h.
#include <atomic>
#include <thread>

#include "fuzz/fuzz_support.h"
#include "net/IdException.h"
#include "net/IdTCPConnection.h"

namespace {

struct Outcome {
    enum Kind { kLine, kTooLong, kClosed, kOther } kind;
    std::string text;  // the line, or what the other failure said

    bool operator==(const Outcome& o) const { return kind == o.kind && text == o.text; }
    std::string Describe() const {
        switch (kind) {
            case kLine: return "line " + fuzz::Show(text);
            case kTooLong: return "EIdReadLnMaxLineLengthExceeded";
            case kClosed: return "EIdConnClosedGracefully";
            default: return "other failure: " + text;
        }
    }
};

// What ReadLine must give, call after call, for a stream that the peer
// sends and then closes.
std::vector<Outcome> Model(const std::string& stream, std::size_t maxLen) {
    std::vector<Outcome> out;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t lf = stream.find('\n', pos);
        if (lf == std::string::npos) break;
        if (lf - pos > maxLen) {
            out.push_back({Outcome::kTooLong, ""});
        } else {
            std::string line = stream.substr(pos, lf - pos);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            out.push_back({Outcome::kLine, line});
        }
        pos = lf + 1;
    }
    const std::size_t rest = stream.size() - pos;
    if (rest > maxLen)
        out.push_back({Outcome::kTooLong, ""});
    else if (rest > 0)
        out.push_back({Outcome::kLine, ""});
    out.push_back({Outcome::kClosed, ""});
    return out;
}

Outcome ReadOne(TIdTCPConnection& c) {
    try {
        return {Outcome::kLine, c.ReadLine()};
    } catch (const EIdReadLnMaxLineLengthExceeded& e) {
        if (e.Message() != kMsgMaxLineLengthExceeded) return {Outcome::kOther, e.Message()};
        return {Outcome::kTooLong, ""};
    } catch (const EIdConnClosedGracefully& e) {
        if (e.Message() != kMsgConnClosedGracefully) return {Outcome::kOther, e.Message()};
        return {Outcome::kClosed, ""};
    } catch (const EIdException& e) {
        return {Outcome::kOther, e.Kind() + ": " + e.Message()};
    }
}

// Sends every byte within the time; false when the connection failed.
bool SendAll(const sock::Handle& h, const std::string& data, fuzz::Clock::time_point deadline) {
    std::size_t done = 0;
    while (done < data.size()) {
        int err = 0;
        const long n = sock::Send(h, data.data() + done, data.size() - done, err);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && err != sock::kEWOULDBLOCK) return false;
        sock::WaitItem item{&h, sock::kWrite, 0};
        if (sock::Wait(&item, 1, nullptr, fuzz::MsLeft(deadline)) <= 0) return false;
    }
    return true;
}

struct Listener {
    Listener() { handle = fuzz::ListenLoopback(port); }
    sock::Handle handle;
    int port = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Listener* listener = new Listener;  // one for the whole run
    if (size < 2) return 0;

    const int maxLen = data[0] < 0x80 ? 16384 : (data[0] & 0x7F);
    const int recvSize = data[1] == 0 ? 32768 : data[1];
    // Small receives are slow: they get less data (the small line limits
    // still give them over-long lines).
    const std::size_t cap = recvSize < 256 ? 4096 : 200000;
    // Each line read moves the rest of the buffer (slow under the sanitizer):
    // at most 4096 lines.
    const std::vector<fuzz::Chunk> chunks = fuzz::ParseChunks(data + 2, size - 2, cap, 4096);
    std::string stream;
    for (const auto& c : chunks) stream += c.data;
    const std::vector<Outcome> expected = Model(stream, static_cast<std::size_t>(maxLen));

    TIdTCPClient reader;
    reader.Host = "127.0.0.1";
    reader.Port = listener->port;
    reader.MaxLineLength = maxLen;
    reader.RecvBufferSize = recvSize;
    reader.Connect(5000);
    sock::Handle writer = fuzz::AcceptWithin(listener->handle, 5000);
    if (!writer.Valid()) fuzz::Fail("the loopback connection was not accepted");

    // The writer sends a chunk, waits until the reader has received all of
    // it, then sends the next; then it closes.
    const std::intptr_t readerFd = reader.Socket().fd;
    std::atomic<bool> readerDone{false};
    std::thread sender([&] {
        const auto deadline = fuzz::Clock::now() + std::chrono::seconds(20);
        sock::Handle peek;
        peek.fd = readerFd;
        for (const auto& c : chunks) {
            if (!SendAll(writer, c.data, deadline)) fuzz::Fail("the writer could not send");
            int spins = 0;
            while (sock::Pending(peek) > 0 && !readerDone.load()) {
                if (fuzz::Clock::now() > deadline) fuzz::Fail("the reader stopped taking bytes");
                if (++spins > 100)
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
                else
                    std::this_thread::yield();
            }
        }
        sock::ShutdownSend(writer);
    });

    std::vector<Outcome> got;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        got.push_back(ReadOne(reader));
        if (!(got.back() == expected[i])) {
            readerDone = true;
            std::string detail = "maxLen " + std::to_string(maxLen) + ", receive size " +
                                 std::to_string(recvSize) + ", " + std::to_string(chunks.size()) +
                                 " chunks, stream " + fuzz::Show(stream) + "\n";
            for (std::size_t k = 0; k < got.size(); ++k)
                detail += "  read " + std::to_string(k) + ": expected " + expected[k].Describe() + ", got " +
                          got[k].Describe() + "\n";
            fuzz::Fail("ReadLine disagrees with the line model", detail);
        }
    }
    readerDone = true;
    sender.join();
    // Closed for good: the next read fails the same way, and nothing is kept.
    if (!(ReadOne(reader) == Outcome{Outcome::kClosed, ""}))
        fuzz::Fail("a read after the close did not fail with EIdConnClosedGracefully");
    if (reader.Connected()) fuzz::Fail("Connected() after the peer closed");
    if (reader.InputBufferSize() != 0) fuzz::Fail("bytes left in the input buffer after the close");
    sock::Close(writer);
    return 0;
}
