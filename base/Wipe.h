// Clearing memory that held a secret. A newsreader's login and password
// pass through the proxy's buffers; a freed buffer keeps its bytes until the
// allocator reuses it, so a core dump or a later bug could show them. Every
// buffer that may hold such a line is overwritten before it is released or
// shrunk, in a way the compiler may not drop as a dead store.
#pragma once

#include <cstddef>
#include <string>

// Overwrites n bytes at p with zeros.
void WipeBytes(void* p, std::size_t n);

// Overwrites the whole of a string's storage (its capacity, not only its
// size) and leaves it empty; the storage itself is kept for reuse.
void Wipe(std::string& s);

// A string that wipes its storage when it is destroyed.
class WipedString {
public:
    WipedString() = default;
    explicit WipedString(std::string s) : s_(std::move(s)) {}
    ~WipedString() { Wipe(s_); }
    WipedString(const WipedString&) = delete;
    WipedString& operator=(const WipedString&) = delete;
    std::string& operator*() { return s_; }
    std::string* operator->() { return &s_; }

private:
    std::string s_;
};
