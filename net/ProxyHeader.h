// The header a load balancer puts in front of a connection it passes on,
// telling the address and port of the client it came from: a text line
// ("PROXY TCP4 192.0.2.7 198.51.100.1 51234 119\r\n", version 1) or a
// binary block (a 12-byte signature, version 2).
//
// Parse looks at the bytes received so far and says whether they are a
// whole header, can still become one, or cannot. While they can, it says
// how many more bytes to read at least: reading exactly that many never
// takes a byte past the header's end, so that what the client sends after
// it stays unread for the dialogue (or a TLS handshake) that follows.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "net/sock.h"

namespace proxy_header {

// The longest version 1 header, its CR LF included.
inline constexpr std::size_t kMaxTextLength = 107;

enum class State {
    kIncomplete,  // a prefix of a header: read `need` more bytes
    kComplete,    // a header of `length` bytes
    kInvalid,     // no header: `problem` says why
};

struct Result {
    State state = State::kIncomplete;
    std::size_t need = 0;    // kIncomplete: bytes to read, at least 1
    std::size_t length = 0;  // kComplete: the header's bytes
    // kComplete: false for a balancer's own connection (version 1
    // UNKNOWN, version 2 LOCAL or an unspecified family): no client is
    // named, and the connection stands for the balancer itself.
    bool hasClient = false;
    sock::Address client;  // the source the balancer names
    int clientPort = 0;
    sock::Address server;  // the destination the client connected to
    int serverPort = 0;
    std::string problem;  // kInvalid: for the log line
};

Result Parse(std::string_view bytes);

}  // namespace proxy_header
