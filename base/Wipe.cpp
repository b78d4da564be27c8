// Zeroing that the optimiser may not drop, even when the memory is freed
// right after: with GCC and Clang a plain memset followed by a barrier that
// claims to read the memory; elsewhere the stores go through a volatile
// pointer. The memset runs at memory speed: the relay wipes every chunk and
// buffer it gives back, several KiB per session.
#include "base/Wipe.h"

#include <cstring>

void WipeBytes(void* p, std::size_t n) {
    if (n == 0) return;
#if defined(__GNUC__) || defined(__clang__)
    std::memset(p, 0, n);
    __asm__ __volatile__("" : : "r"(p) : "memory");
#else
    volatile unsigned char* bytes = static_cast<volatile unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = 0;
#endif
}

void Wipe(std::string& s) {
    // Bytes between size and capacity may hold an earlier, longer content.
    s.resize(s.capacity());
    WipeBytes(s.data(), s.size());
    s.clear();
}
