// The text rules of the login dialogue, checked by properties and against
// independent references (folded copies with std::string::find, strtol,
// inet_pton): trimming, the prefix test, the separator search with
// separators of any length and case, the host/port split, the port number
// form and the port rule, the dotted IPv4 form, and the login split the dialogue makes of an
// AUTHINFO USER line.
//
// Input: byte 0 gives the separator's length (0 to 15), the next bytes the
// separator, the rest is the text.
#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "engine/LoginText.h"
#include "fuzz/fuzz_support.h"
#include "net/AddressLiteral.h"
#include "net/IdTCPConnection.h"

namespace {

using namespace login_text;
using fuzz::Fail;
using fuzz::Show;

constexpr std::size_t npos = std::string::npos;

bool IsControl(char c) { return static_cast<unsigned char>(c) <= 32; }
char FoldUp(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
char FoldDown(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Map(std::string_view s, char (*f)(char)) {
    std::string out(s);
    for (char& c : out) c = f(c);
    return out;
}

// Every ASCII letter of s with its case swapped.
std::string SwapCase(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = (c >= 'a' && c <= 'z') ? FoldUp(c) : FoldDown(c);
    return out;
}

bool AllControl(std::string_view s) {
    for (char c : s)
        if (!IsControl(c)) return false;
    return true;
}

std::size_t ReferenceFind(std::string_view haystack, std::string_view needle) {
    if (needle.empty()) return npos;
    return Map(haystack, FoldUp).find(Map(needle, FoldUp));
}

void CheckTrim(const std::string& s) {
    const std::string t = Trim(s), l = TrimLeft(s), r = TrimRight(s);
    // TrimLeft: a suffix of s; what it removed is control bytes, what it
    // kept starts with a byte above 32.
    if (l.size() > s.size() || s.compare(s.size() - l.size(), l.size(), l) != 0 ||
        !AllControl(std::string_view(s).substr(0, s.size() - l.size())) ||
        (!l.empty() && IsControl(l.front())))
        Fail("TrimLeft", Show(s) + " -> " + Show(l));
    if (r.size() > s.size() || s.compare(0, r.size(), r) != 0 ||
        !AllControl(std::string_view(s).substr(r.size())) || (!r.empty() && IsControl(r.back())))
        Fail("TrimRight", Show(s) + " -> " + Show(r));
    if (t != TrimLeft(r) || t != TrimRight(l)) Fail("Trim is not both trims", Show(s) + " -> " + Show(t));
    if (Trim(t) != t) Fail("Trim is not idempotent", Show(s));
}

void CheckStartsWith(const std::string& s, const std::string& prefix) {
    const bool expected =
        s.size() >= prefix.size() && Map(s.substr(0, prefix.size()), FoldUp) == Map(prefix, FoldUp);
    if (StartsWith(s, prefix) != expected)
        Fail("StartsWith", Show(s) + " / " + Show(prefix) + " expected " + (expected ? "true" : "false"));
    // Every prefix of s, in swapped case, is a prefix of s.
    const std::size_t k = prefix.size() <= s.size() ? prefix.size() : s.size() / 2;
    if (!StartsWith(s, SwapCase(s.substr(0, k))))
        Fail("StartsWith misses its own prefix in the other case", Show(s) + " k=" + std::to_string(k));
}

void CheckFind(const std::string& haystack, const std::string& needle) {
    const std::size_t got = Find(haystack, needle);
    const std::size_t expected = ReferenceFind(haystack, needle);
    if (got != expected)
        Fail("Find is not the first case-insensitive match",
             Show(haystack) + " / " + Show(needle) + ": got " + (got == npos ? "npos" : std::to_string(got)) +
                 ", expected " + (expected == npos ? "npos" : std::to_string(expected)));
}

void CheckAfterFirstBlank(const std::string& s) {
    const std::string got = AfterFirstBlank(s);
    const std::size_t blank = s.find(' ');
    if (blank == npos ? !got.empty()
                      : (got.size() != s.size() - blank - 1 || s.compare(blank + 1, npos, got) != 0))
        Fail("AfterFirstBlank", Show(s) + " -> " + Show(got));
}

bool IsSeparator(char c) { return c == '\t' || c == ' ' || c == ':'; }

void CheckSplitHostPort(const std::string& text) {
    std::string host = "junk", port = "junk";
    SplitHostPort(text, host, port);
    const std::string what = Show(text) + " -> host " + Show(host) + ", port " + Show(port);
    const std::size_t close = !text.empty() && text[0] == '[' ? text.find(']') : npos;
    std::size_t rest;
    if (close != npos) {
        // The bracketed form: the host is what the brackets enclose.
        if (host != text.substr(1, close - 1))
            Fail("the bracketed host is not what the brackets enclose", what);
        rest = close + 1;
    } else {
        // The host is everything before the first TAB, blank or ':', control
        // bytes and all, so that none of them can be dropped unseen.
        const std::size_t stop =
            static_cast<std::size_t>(std::find_if(text.begin(), text.end(), IsSeparator) - text.begin());
        if (host != text.substr(0, stop)) Fail("the host is not the text before the first separator", what);
        rest = stop;
    }
    // The port text is the rest after the run of TAB, blank and ':', as it stands.
    while (rest < text.size() && IsSeparator(text[rest])) ++rest;
    if (port != text.substr(rest)) Fail("the port text is not the rest after the separators", what);
    // Joined again with ':' the parts split the same way.
    if (close == npos && (port.empty() || !IsSeparator(port.front()))) {
        std::string h2, p2;
        SplitHostPort(host + ":" + port, h2, p2);
        if (h2 != host || p2 != port) Fail("host:port does not split back", what);
    }
}

// The port rule, against strtol: only a signed decimal from 1 to 65535 is a
// port; every refusal is one line of printable ASCII of bounded length.
void CheckReadPort(const std::string& text) {
    int port = 12345;
    std::string refusal;
    const PortText got = ReadPort(text, port, refusal);
    const std::string what = Show(text) + " -> " + Show(refusal);
    if (text.empty()) {
        if (got != PortText::kNone || port != 12345) Fail("an empty port text named a port", what);
        return;
    }
    std::size_t i = (text[0] == '+' || text[0] == '-') ? 1 : 0;
    bool form = i < text.size();
    for (std::size_t k = i; k < text.size(); ++k)
        if (text[k] < '0' || text[k] > '9') form = false;
    bool expectPort = false;
    long ref = 0;
    if (form) {
        errno = 0;
        ref = std::strtol(text.c_str(), nullptr, 10);
        expectPort = errno != ERANGE && ref >= 1 && ref <= 65535;
    }
    if (expectPort) {
        if (got != PortText::kPort || port != ref) Fail("ReadPort refused or misread a port", what);
        return;
    }
    if (got != PortText::kRefused || port != 12345) Fail("ReadPort took a text that is no port", what);
    if (refusal.empty() || refusal.size() > 200 || refusal.compare(0, 5, "Port ") != 0)
        Fail("ReadPort's refusal is not one short sentence", what);
    for (char c : refusal)
        if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126)
            Fail("ReadPort's refusal holds a byte that is not printable ASCII", what);
    const std::string range = " is out of range (1 to 65535)", invalid = "\" is not a valid port number";
    auto endsWith = [&](const std::string& tail) {
        return refusal.size() >= tail.size() &&
               refusal.compare(refusal.size() - tail.size(), tail.size(), tail) == 0;
    };
    const bool saysRange = refusal.compare(0, 6, "Port \"") != 0 && endsWith(range);
    const bool saysInvalid = refusal.compare(0, 6, "Port \"") == 0 && endsWith(invalid);
    if (form ? !saysRange : !saysInvalid) Fail("ReadPort's refusal names the wrong fault", what);
}

void CheckParseInteger(const std::string& text) {
    int value = 12345;
    const bool ok = ParseInteger(text, value);
    std::size_t i = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
    bool form = i < text.size();
    for (std::size_t k = i; k < text.size(); ++k)
        if (text[k] < '0' || text[k] > '9') form = false;
    if (!form) {
        if (ok || value != 12345) Fail("ParseInteger took a text that is no signed decimal", Show(text));
        return;
    }
    errno = 0;
    char* end = nullptr;
    const long ref = std::strtol(text.c_str(), &end, 10);
    const bool fits =
        errno != ERANGE && ref >= INT_MIN && ref <= INT_MAX && end == text.c_str() + text.size();
    if (ok != fits || (ok && value != ref) || (!ok && value != 12345))
        Fail("ParseInteger disagrees with strtol", Show(text) + ": got " +
                                                       (ok ? std::to_string(value) : "false") + ", strtol " +
                                                       std::to_string(ref) + (fits ? "" : " (out of range)"));
}

// The address literal: the system's reading of an IPv4 text and nothing
// else, and never a text with a NUL, a bracket or a leading zero in a part.
void CheckAddressLiteral(const std::string& text) {
    sock::Address address;
    const bool ok = ParseAddressLiteral(text, address);
    if (text.find('\0') != npos || text.find_first_of("[]") != npos) {
        if (ok) Fail("ParseAddressLiteral took a text with a NUL or a bracket", Show(text));
        return;
    }
    if (IsAmbiguousDottedQuad(text)) {
        if (ok) Fail("ParseAddressLiteral took a dotted quad with a leading zero", Show(text));
        return;
    }
    in_addr ref{};
    const bool v4 = inet_pton(AF_INET, text.c_str(), &ref) == 1;
    if (v4 && (!ok || address != sock::Address::IPv4(ntohl(ref.s_addr))))
        Fail("ParseAddressLiteral refuses or misreads an address inet_pton takes", Show(text));
    if (ok && !v4 && text.find(':') == npos)
        Fail("ParseAddressLiteral took an IPv4 text inet_pton refuses", Show(text));
}

// The split of a login line as the dialogue makes it (user part, separator,
// host-and-port text), by properties of its pieces.
void CheckLoginSplit(const std::string& line, const std::string& separator) {
    const std::string trimmed = Trim(line);
    const std::string rest = AfterFirstBlank(AfterFirstBlank(trimmed));
    const std::size_t at = Find(rest, separator);
    if (at == npos) {
        if (!separator.empty() && ReferenceFind(rest, separator) != npos)
            Fail("the separator was missed", Show(rest) + " / " + Show(separator));
        return;
    }
    if (separator.empty() || at + separator.size() > rest.size())
        Fail("Find gave a match that does not fit", Show(rest) + " / " + Show(separator));
    const std::string user = rest.substr(0, at);
    const std::string matched = rest.substr(at, separator.size());
    if (Map(matched, FoldUp) != Map(separator, FoldUp))
        Fail("the matched separator differs beyond letter case", Show(rest) + " / " + Show(separator));
    // No earlier match: the user part and the separator's first bytes hold none.
    if (ReferenceFind(rest.substr(0, at + separator.size() - 1), separator) != npos)
        Fail("the separator matched late", Show(rest) + " / " + Show(separator));
    CheckSplitHostPort(TrimLeft(std::string_view(rest).substr(at + separator.size())));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t k = std::min<std::size_t>(data[0] & 15, size - 1);
    const std::string separator(reinterpret_cast<const char*>(data + 1), k);
    const std::string text(reinterpret_cast<const char*>(data + 1 + k), size - 1 - k);

    CheckTrim(text);
    CheckStartsWith(text, separator);
    CheckStartsWith(text, "MODE READER");
    CheckFind(text, separator);
    CheckFind(separator, text);
    // A slice of the text in the other case is found, at its place or before.
    if (!text.empty()) {
        const std::size_t from = separator.size() % text.size();
        const std::size_t len = std::min<std::size_t>(k + 1, text.size() - from);
        const std::string needle = SwapCase(text.substr(from, len));
        CheckFind(text, needle);
        if (Find(text, needle) > from)
            Fail("Find missed a slice of the text", Show(text) + " / " + Show(needle));
    }
    CheckAfterFirstBlank(text);
    CheckSplitHostPort(text);
    CheckSplitHostPort(separator);
    CheckParseInteger(text);
    CheckParseInteger(separator);
    CheckReadPort(text);
    CheckReadPort(separator);
    CheckAddressLiteral(text);
    CheckLoginSplit(text, separator);
    return 0;
}
