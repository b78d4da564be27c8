// The two header forms a load balancer sends (version 1 text, version 2
// binary), read strictly: any byte out of place makes the header invalid.
#include "net/ProxyHeader.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "net/AddressLiteral.h"

namespace proxy_header {
namespace {

constexpr std::string_view kTextStart = "PROXY ";
constexpr char kBinarySignature[12] = {'\r', '\n', '\r', '\n', '\0', '\r', '\n', 'Q', 'U', 'I', 'T', '\n'};
constexpr std::string_view kSignature(kBinarySignature, sizeof kBinarySignature);
// The binary header's fixed part.
constexpr std::size_t kBinaryFixedLength = 16;

Result Invalid(std::string problem) {
    Result r;
    r.state = State::kInvalid;
    r.problem = std::move(problem);
    return r;
}

Result Incomplete(std::size_t need) {
    Result r;
    r.need = std::max<std::size_t>(1, need);
    return r;
}

// Whether `bytes` begins as `form` does, as far as both go.
bool StartsAs(std::string_view bytes, std::string_view form) {
    const std::size_t n = std::min(bytes.size(), form.size());
    return bytes.substr(0, n) == form.substr(0, n);
}

// A port in decimal, 0 to 65535, without a sign or a leading zero.
bool ReadPort(std::string_view text, int& port) {
    if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return false;
    long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value > 65535) return false;
    port = static_cast<int>(value);
    return true;
}

// An address of the family the line names; no zone, no other spelling.
bool ReadAddress(std::string_view text, sock::Family family, sock::Address& address) {
    if (text.empty() || text.find('%') != std::string_view::npos) return false;
    if (family == sock::Family::kIPv4 && text.find(':') != std::string_view::npos) return false;
    if (family == sock::Family::kIPv6 && text.find(':') == std::string_view::npos) return false;
    if (!ParseAddressLiteral(text, address)) return false;
    // An IPv4-mapped IPv6 text reads as IPv4: still a TCP6 line's address.
    return family == sock::Family::kIPv6 || address.family == sock::Family::kIPv4;
}

std::vector<std::string_view> Words(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t from = 0;
    for (;;) {
        const std::size_t blank = line.find(' ', from);
        words.push_back(
            line.substr(from, blank == std::string_view::npos ? std::string_view::npos : blank - from));
        if (blank == std::string_view::npos) return words;
        from = blank + 1;
    }
}

Result ParseText(std::string_view bytes) {
    const std::size_t lf = bytes.find('\n');
    if (lf == std::string_view::npos) {
        if (bytes.size() >= kMaxTextLength) return Invalid("a PROXY line longer than 107 bytes");
        // The line's end may come with any byte: one at a time.
        return Incomplete(1);
    }
    if (lf + 1 > kMaxTextLength) return Invalid("a PROXY line longer than 107 bytes");
    if (lf == 0 || bytes[lf - 1] != '\r') return Invalid("a PROXY line that does not end in CR LF");
    const std::string_view line = bytes.substr(kTextStart.size(), lf - 1 - kTextStart.size());
    Result r;
    r.state = State::kComplete;
    r.length = lf + 1;
    // UNKNOWN: the balancer's own connection, whatever follows the word.
    if (line == "UNKNOWN" || line.substr(0, 8) == "UNKNOWN ") return r;
    if (line.find('\r') != std::string_view::npos || line.find('\0') != std::string_view::npos)
        return Invalid("a PROXY line with a control byte");
    const std::vector<std::string_view> words = Words(line);
    if (words.size() != 5) return Invalid("a PROXY line without five fields after PROXY");
    sock::Family family = sock::Family::kIPv4;
    if (words[0] == "TCP6")
        family = sock::Family::kIPv6;
    else if (words[0] != "TCP4")
        return Invalid("a PROXY line for a protocol other than TCP4, TCP6 or UNKNOWN");
    if (!ReadAddress(words[1], family, r.client) || !ReadAddress(words[2], family, r.server))
        return Invalid("a PROXY line with an address that is not " + std::string(words[0]));
    if (!ReadPort(words[3], r.clientPort) || !ReadPort(words[4], r.serverPort))
        return Invalid("a PROXY line with a port that is not a number from 0 to 65535");
    r.hasClient = true;
    return r;
}

int Port16(const unsigned char* p) { return (p[0] << 8) | p[1]; }

Result ParseBinary(std::string_view bytes) {
    if (bytes.size() < kBinaryFixedLength) return Incomplete(kBinaryFixedLength - bytes.size());
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const int version = p[12] >> 4;
    const int command = p[12] & 0x0F;
    const int family = p[13] >> 4;
    const int transport = p[13] & 0x0F;
    const std::size_t length = static_cast<std::size_t>(Port16(p + 14));
    if (version != 2) return Invalid("a binary PROXY header of version " + std::to_string(version));
    if (command > 1) return Invalid("a binary PROXY header with command " + std::to_string(command));
    if (family > 3 || transport > 2) return Invalid("a binary PROXY header of an unknown address family");
    if (bytes.size() < kBinaryFixedLength + length)
        return Incomplete(kBinaryFixedLength + length - bytes.size());
    Result r;
    r.state = State::kComplete;
    r.length = kBinaryFixedLength + length;
    // LOCAL: the balancer's own connection (a health check); its
    // addresses, if any, mean nothing.
    if (command == 0) return r;
    if (family == 0 && transport == 0) return r;  // the balancer does not know the client
    if (family == 3 || transport != 1)
        return Invalid("a binary PROXY header for a connection that is not TCP");
    if (family == 0) return Invalid("a binary PROXY header of an unknown address family");
    const unsigned char* a = p + kBinaryFixedLength;
    if (family == 1) {
        if (length < 12) return Invalid("a binary PROXY header too short for its IPv4 addresses");
        std::uint32_t src = 0, dst = 0;
        for (int i = 0; i < 4; ++i) {
            src = (src << 8) | a[i];
            dst = (dst << 8) | a[4 + i];
        }
        r.client = sock::Address::IPv4(src);
        r.server = sock::Address::IPv4(dst);
        r.clientPort = Port16(a + 8);
        r.serverPort = Port16(a + 10);
    } else {
        if (length < 36) return Invalid("a binary PROXY header too short for its IPv6 addresses");
        std::uint8_t src[16], dst[16];
        std::memcpy(src, a, 16);
        std::memcpy(dst, a + 16, 16);
        r.client = sock::Address::IPv6(src);
        r.server = sock::Address::IPv6(dst);
        r.clientPort = Port16(a + 32);
        r.serverPort = Port16(a + 34);
    }
    r.hasClient = true;
    return r;
}

}  // namespace

Result Parse(std::string_view bytes) {
    if (bytes.empty()) return Incomplete(1);
    // Byte by byte until the form is known: bytes that are no header are
    // refused as soon as they show it.
    if (StartsAs(bytes, kTextStart))
        return bytes.size() < kTextStart.size() ? Incomplete(1) : ParseText(bytes);
    if (StartsAs(bytes, kSignature))
        return bytes.size() < kSignature.size() ? Incomplete(1) : ParseBinary(bytes);
    return Invalid("no PROXY header");
}

}  // namespace proxy_header
