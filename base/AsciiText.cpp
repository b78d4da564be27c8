// ASCII-only case folding, comparison, prefix test and search.
#include "base/AsciiText.h"

#include <string>

namespace ascii {
namespace {

template <class Char>
bool Equal(std::basic_string_view<Char> a, std::basic_string_view<Char> b) {
    // Folding maps one character to one character, so texts of different length can't match; this
    // check also keeps b[i] within range.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Upper(a[i]) != Upper(b[i])) return false;
    return true;
}

}  // namespace

bool EqualsIgnoringCase(std::string_view a, std::string_view b) { return Equal(a, b); }

bool EqualsIgnoringCase(std::wstring_view a, std::wstring_view b) { return Equal(a, b); }

bool StartsWithIgnoringCase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && EqualsIgnoringCase(s.substr(0, prefix.size()), prefix);
}

std::size_t FindIgnoringCase(std::string_view haystack, std::string_view needle) {
    // Also guards needle[0] below and makes the loop's size arithmetic meaningful.
    if (needle.empty() || needle.size() > haystack.size()) return std::string::npos;
    const char first = Upper(needle[0]);
    for (std::size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
        // Cheap filter: the full comparison runs only where the folded first byte agrees.
        if (Upper(haystack[i]) != first) continue;
        if (EqualsIgnoringCase(haystack.substr(i, needle.size()), needle)) return i;
    }
    return std::string::npos;
}

int CompareIgnoringCase(std::string_view a, std::string_view b) {
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
        // Through unsigned char, bytes from 128 up sort after ASCII even where char is signed.
        // Folding down matters too: 'A' becomes 97 and sorts after '_' (95).
        const int x = static_cast<unsigned char>(Lower(a[i]));
        const int y = static_cast<unsigned char>(Lower(b[i]));
        if (x != y) return x - y;
    }
    // The common part is equal, so the shorter text sorts first: "ab" against "ABC" gives -1.
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

}  // namespace ascii
