// Shared pieces of the fuzz targets: the chunked input layout of the socket
// targets, loopback sockets with bounded waits, and the failure report.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "net/sock.h"

namespace fuzz {

// Reports a broken property and aborts, so that libFuzzer keeps the input.
[[noreturn]] inline void Fail(const char* what, const std::string& detail = std::string()) {
    std::fprintf(stderr, "\n*** property broken: %s\n", what);
    if (!detail.empty()) std::fprintf(stderr, "%s\n", detail.c_str());
    std::fflush(stderr);
    std::abort();
}

// Printable form of bytes for reports: C escapes, cut after `max` bytes.
inline std::string Show(std::string_view s, std::size_t max = 200) {
    static const char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size() && i < max; ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 32 && c < 127)
            out += static_cast<char>(c);
        else {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    out += "\"";
    if (s.size() > max) out += "... (" + std::to_string(s.size()) + " bytes)";
    return out;
}

// The body of a socket target's input: the bytes to send, cut into chunks.
//   0xFE        ends a chunk: one send, taken by the receiver before the next
//   0xFC        ends a chunk and asks for a pause after it
//   0xFD a b v  appends (a + 256 * b) copies of byte v (how a 0xFC..0xFE
//               byte is sent, and how long lines stay short in the corpus)
//   any other byte is sent as it is.
// Bytes beyond `cap` in total, and after the `maxLf`th LF, are dropped.
struct Chunk {
    std::string data;
    bool pause = false;
};

inline std::vector<Chunk> ParseChunks(const std::uint8_t* p, std::size_t n, std::size_t cap,
                                      std::size_t maxLf = SIZE_MAX) {
    std::vector<Chunk> chunks(1);
    std::size_t total = 0, lfs = 0;
    auto append = [&](std::size_t count, char byte) {
        if (lfs >= maxLf) return;
        if (total + count > cap) count = cap - total;
        if (byte == '\n' && count > maxLf - lfs) count = maxLf - lfs;
        if (byte == '\n') lfs += count;
        chunks.back().data.append(count, byte);
        total += count;
    };
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t b = p[i];
        if (b == 0xFE || b == 0xFC) {
            chunks.back().pause = b == 0xFC;
            chunks.emplace_back();
        } else if (b == 0xFD) {
            if (i + 3 >= n) break;  // an incomplete fill ends the input
            const std::size_t count = p[i + 1] + 256u * p[i + 2];
            append(count, static_cast<char>(p[i + 3]));
            i += 3;
        } else {
            append(1, static_cast<char>(b));
        }
    }
    // Empty chunks carry nothing to send.
    std::vector<Chunk> out;
    for (auto& c : chunks) {
        if (!c.data.empty())
            out.push_back(std::move(c));
        else if (c.pause && !out.empty())
            out.back().pause = true;
    }
    return out;
}

using Clock = std::chrono::steady_clock;

inline int MsLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// A listening socket on 127.0.0.1 and a free port.
inline sock::Handle ListenLoopback(int& port) {
    sock::Startup();
    sock::Handle h;
    if (sock::OpenTcp(h) != 0 || sock::Bind(h, 0x7F000001u, 0) != 0 || sock::Listen(h, 128) != 0)
        Fail("cannot listen on 127.0.0.1");
    port = sock::LocalPort(h);
    return h;
}

// Accepts one client within the time; an invalid handle otherwise.
inline sock::Handle AcceptWithin(const sock::Handle& listener, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        sock::Handle client;
        const int err = sock::Accept(listener, client);
        if (err == 0) return client;
        if (err != sock::kEWOULDBLOCK) return sock::Handle{};
        sock::WaitItem item{&listener, sock::kRead, 0};
        if (sock::Wait(&item, 1, nullptr, MsLeft(deadline)) <= 0) return sock::Handle{};
    }
}

// Connects to 127.0.0.1:port within the time; an invalid handle otherwise.
inline sock::Handle ConnectLoopback(int port, int timeoutMs) {
    sock::Handle h;
    if (sock::OpenTcp(h) != 0) return h;
    int err = sock::StartConnect(h, 0x7F000001u, port);
    if (err == sock::kEWOULDBLOCK) {
        sock::WaitItem item{&h, sock::kWrite, 0};
        err = sock::Wait(&item, 1, nullptr, timeoutMs) > 0 ? sock::ConnectResult(h) : -1;
    }
    if (err != 0)
        sock::Close(h);
    else
        sock::SetNoDelay(h);
    return h;
}

}  // namespace fuzz
