// UTF-8 / UTF-16 conversions.
#include "base/windows/wide.h"

#include <windows.h>

// The first call only measures, the second writes into a string of that size. The explicit length
// means no terminator is counted.
std::wstring Widen(const std::string& s) {
    // The API reports an error for a zero length, so empty text is answered here.
    if (s.empty()) return {};
    int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

// Measures, then converts, like Widen; s needs no terminator because length bounds it.
std::string Narrow(const wchar_t* s, std::size_t length) {
    if (length == 0) return {};
    const int len = static_cast<int>(length);
    int n = ::WideCharToMultiByte(CP_UTF8, 0, s, len, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, s, len, out.data(), n, nullptr, nullptr);
    return out;
}

std::string Narrow(const std::wstring& s) { return Narrow(s.data(), s.size()); }
