// The PROXY header reader, two ways.
//
// Raw bytes (first byte even): reading as the reader asks never goes past
// the header it then finds, ends where the whole input says, and gives the
// same verdict and fields as one parse of the whole input.
//
// Built headers (first byte odd): the rest of the input chooses a header's
// form and fields (text or binary, family, addresses, ports, command, extra
// bytes), a model writes it and says what must be read from it, and the
// reader must agree, with the dialogue's bytes right behind the header.
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "net/ProxyHeader.h"

namespace {

using fuzz::Fail;
using fuzz::Show;
using proxy_header::Parse;
using proxy_header::Result;
using proxy_header::State;

bool Same(const Result& a, const Result& b) {
    if (a.state != b.state) return false;
    if (a.state != State::kComplete) return true;
    return a.length == b.length && a.hasClient == b.hasClient &&
           (!a.hasClient || (a.client == b.client && a.clientPort == b.clientPort && a.server == b.server &&
                             a.serverPort == b.serverPort));
}

// Reads `stream` as the reader asks; `taken` is how far it got.
Result ReadAsAsked(std::string_view stream, std::size_t& taken) {
    taken = 0;
    Result r = Parse(stream.substr(0, 0));
    while (r.state == State::kIncomplete && taken + r.need <= stream.size()) {
        if (r.need == 0) Fail("asked for no bytes", Show(stream.substr(0, taken)));
        taken += r.need;
        r = Parse(stream.substr(0, taken));
    }
    return r;
}

void CheckRaw(std::string_view input) {
    std::size_t taken = 0;
    const Result stepwise = ReadAsAsked(input, taken);
    const Result whole = Parse(input);
    if (stepwise.state == State::kIncomplete) {
        // Ran out of input: the whole of it is a prefix too, or it asked beyond it.
        if (whole.state != State::kIncomplete)
            Fail("the whole input decided what the steps could not", Show(input));
        return;
    }
    if (!Same(stepwise, whole)) Fail("reading as asked and one parse disagree", Show(input));
    if (stepwise.state == State::kComplete && stepwise.length != taken)
        Fail("read past the header (or stopped before its end)",
             Show(input) + " length " + std::to_string(stepwise.length) + " read " + std::to_string(taken));
}

// Takes bytes from the front of the input; zeros once it is used up.
struct Source {
    std::string_view in;
    unsigned Byte() {
        if (in.empty()) return 0;
        const unsigned b = static_cast<unsigned char>(in[0]);
        in.remove_prefix(1);
        return b;
    }
    unsigned Word() { return (Byte() << 8) | Byte(); }
};

std::string AddressText(const sock::Address& a) {
    char text[64] = {};
    inet_ntop(a.family == sock::Family::kIPv4 ? AF_INET : AF_INET6, a.bytes, text, sizeof text);
    return text;
}

void CheckBuilt(std::string_view input) {
    Source s{input};
    const unsigned form = s.Byte();
    const bool binary = form & 1;
    const bool ipv6 = form & 2;
    const bool local = (form & 0x0C) == 0x04;  // LOCAL (binary) or UNKNOWN (text)
    Result expected;
    expected.state = State::kComplete;
    expected.hasClient = !local;
    sock::Address addresses[2];
    for (sock::Address& a : addresses) {
        a.family = ipv6 ? sock::Family::kIPv6 : sock::Family::kIPv4;
        for (int i = 0; i < (ipv6 ? 16 : 4); ++i) a.bytes[i] = static_cast<std::uint8_t>(s.Byte());
    }
    // Written as given; a text TCP6 line with an IPv4-mapped address then
    // names the IPv4 client.
    const std::string texts[2] = {AddressText(addresses[0]), AddressText(addresses[1])};
    if (ipv6 && !binary) {
        static const std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        for (sock::Address& a : addresses) {
            if (std::memcmp(a.bytes, mapped, 12) == 0) {
                sock::Address v4;
                std::memcpy(v4.bytes, a.bytes + 12, 4);
                a = v4;
            }
        }
    }
    const int ports[2] = {static_cast<int>(s.Word()), static_cast<int>(s.Word())};
    expected.client = addresses[0];
    expected.server = addresses[1];
    expected.clientPort = ports[0];
    expected.serverPort = ports[1];

    std::string header;
    if (binary) {
        const std::size_t extra = s.Byte();
        header.assign("\r\n\r\n\0\r\nQUIT\n", 12);
        header += static_cast<char>(local ? 0x20 : 0x21);
        header += static_cast<char>(ipv6 ? 0x21 : 0x11);
        const std::size_t block = (ipv6 ? 36 : 12) + extra;
        header += static_cast<char>(block >> 8);
        header += static_cast<char>(block & 0xFF);
        const std::size_t size = ipv6 ? 16 : 4;
        for (const sock::Address& a : addresses) header.append(reinterpret_cast<const char*>(a.bytes), size);
        for (int p : ports) {
            header += static_cast<char>(p >> 8);
            header += static_cast<char>(p & 0xFF);
        }
        for (std::size_t i = 0; i < extra; ++i) header += static_cast<char>(s.Byte());
    } else if (local) {
        header = "PROXY UNKNOWN\r\n";
    } else {
        header = std::string("PROXY ") + (ipv6 ? "TCP6 " : "TCP4 ") + texts[0] + " " + texts[1] + " " +
                 std::to_string(ports[0]) + " " + std::to_string(ports[1]) + "\r\n";
    }
    expected.length = header.size();
    const std::string stream = header + std::string(s.in);

    std::size_t taken = 0;
    const Result got = ReadAsAsked(stream, taken);
    if (!Same(got, expected))
        Fail("the reader disagrees with the header written",
             Show(header) + (got.state == State::kInvalid ? ": " + got.problem : std::string()));
    if (taken != header.size()) Fail("read past the header", Show(stream));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1)
        CheckBuilt(input);
    else
        CheckRaw(input);
    return 0;
}
