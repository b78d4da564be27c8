// Text rules of the login dialogue.
#include "engine/LoginText.h"

#include <cstdint>

namespace login_text {
namespace {

bool IsControl(char c) { return static_cast<unsigned char>(c) <= 32; }

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

}  // namespace

std::string TrimLeft(std::string_view s) {
    std::size_t b = 0;
    while (b < s.size() && IsControl(s[b])) ++b;
    return std::string(s.substr(b));
}

std::string TrimRight(std::string_view s) {
    std::size_t e = s.size();
    while (e > 0 && IsControl(s[e - 1])) --e;
    return std::string(s.substr(0, e));
}

std::string Trim(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && IsControl(s[b])) ++b;
    while (e > b && IsControl(s[e - 1])) --e;
    return std::string(s.substr(b, e - b));
}

bool StartsWith(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (Upper(s[i]) != Upper(prefix[i])) return false;
    return true;
}

std::size_t Find(std::string_view haystack, std::string_view needle) {
    if (needle.empty() || needle.size() > haystack.size()) return std::string::npos;
    const char first = Upper(needle[0]);
    for (std::size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
        if (Upper(haystack[i]) != first) continue;
        if (StartsWith(haystack.substr(i), needle)) return i;
    }
    return std::string::npos;
}

std::string AfterFirstBlank(std::string_view s) {
    std::size_t blank = s.find(' ');
    return blank == std::string_view::npos ? std::string() : std::string(s.substr(blank + 1));
}

void SplitHostPort(std::string_view text, std::string& host, std::string& port) {
    host.clear();
    port.clear();
    if (text.empty()) return;
    std::size_t end = 0;
    while (end < text.size()) {
        char c = text[end];
        if (c == '\0' || c == '\t' || c == ' ' || c == ':') break;
        ++end;
    }
    std::size_t p = end;
    while (p < text.size() && (text[p] == '\t' || text[p] == ' ' || text[p] == ':')) ++p;
    host = TrimRight(text.substr(0, end));
    port = TrimLeft(text.substr(p));
}

bool ParseInteger(std::string_view text, int& value) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i == text.size()) return false;
    std::int64_t v = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        v = v * 10 + (text[i] - '0');
        if (v > 2147483648LL) return false;
    }
    if (negative) v = -v;
    if (v > 2147483647LL || v < -2147483648LL) return false;
    value = static_cast<int>(v);
    return true;
}

}  // namespace login_text
