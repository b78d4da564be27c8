// Zeroing through a volatile pointer: the stores are observable, so the
// optimiser keeps them even when the memory is freed right after.
#include "base/Wipe.h"

void WipeBytes(void* p, std::size_t n) {
    volatile unsigned char* bytes = static_cast<volatile unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = 0;
}

void Wipe(std::string& s) {
    // Bytes between size and capacity may hold an earlier, longer content.
    s.resize(s.capacity());
    WipeBytes(s.data(), s.size());
    s.clear();
}
