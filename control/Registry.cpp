// The parts of the registry interface that are the same on every platform.
#include "control/Registry.h"

namespace reg {

// Bytes are taken by shifting, not copied from memory, so the stored order is the same on any
// host: 258 (0x0102) becomes 02 01 00 00.
Value Value::Dword(std::uint32_t n) {
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xFF);
    return {kDword, bytes};
}

std::uint32_t Value::AsDword() const {
    if (type != kDword) return 0;
    std::uint32_t n = 0;
    // Data shorter than four bytes reads as if its missing high bytes were zero, and bytes past
    // the fourth are ignored. The step through unsigned char matters where char is signed: a byte
    // 0x80 would otherwise widen to 0xFFFFFF80 and set every higher bit of the result.
    for (std::size_t i = 0; i < 4 && i < data.size(); ++i)
        n |= static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])) << (8 * i);
    return n;
}

const char* RootName(Root root) {
    return root == Root::LocalMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
}

std::string ErrorText(int err) {
    switch (err) {
        case kOk: return "The operation completed successfully.";
        case kNotFound: return "The system was unable to find the specified registry key or value.";
        case kAccessDenied: return "Access is denied.";
        case kDiskFull: return "There is not enough space on the disk.";
        case kInvalidName: return "The key or value name is not valid.";
        case kInvalidData: return "The configuration file holds only text values on one line each.";
        case kValueExists: return "The value exists already.";
        case kCorrupt: return "The configuration registry database is corrupt.";
        case kIoFailed: return "An I/O operation initiated by the registry failed.";
        case kLinkRefused:
            return "A key folder or values file is a symbolic link, which the settings store never follows.";
        // A number without a text of its own still shows in the message, so 87 gives "Registry
        // error 87."
        default: return "Registry error " + std::to_string(err) + ".";
    }
}

}  // namespace reg
