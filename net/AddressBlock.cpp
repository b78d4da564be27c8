// Parsing and matching of address blocks.
#include "net/AddressBlock.h"

#include <cstring>

#include "net/AddressLiteral.h"

namespace {

int MaxBits(sock::Family family) { return family == sock::Family::kIPv4 ? 32 : 128; }

// The limit of three digits keeps std::stoi within range. A value such as 999 still passes here,
// and the caller checks it against the family's maximum.
bool IsDigits(const std::string& text) {
    return !text.empty() && text.size() <= 3 && text.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

sock::Address Unmapped(const sock::Address& address) {
    if (address.family != sock::Family::kIPv6) return address;
    static const std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(address.bytes, mapped, sizeof mapped) != 0) return address;
    const std::uint32_t v4 = (std::uint32_t{address.bytes[12]} << 24) |
                             (std::uint32_t{address.bytes[13]} << 16) |
                             (std::uint32_t{address.bytes[14]} << 8) | address.bytes[15];
    return sock::Address::IPv4(v4);
}

TIdAddressBlock TIdAddressBlock::Single(const sock::Address& address) {
    TIdAddressBlock block;
    block.prefix = Unmapped(address);
    // Taken from the family after unmapping, so a mapped address gives a 32-bit block and not a
    // 128-bit one.
    block.bits = MaxBits(block.prefix.family);
    return block;
}

// Compares whole bytes first, then the bits left over. The candidate is unmapped but the prefix is
// not, so the prefix must already be in unmapped form to match IPv4 clients. Scope plays no part,
// and 0 bits match every address of the prefix's family.
bool TIdAddressBlock::Contains(const sock::Address& candidate) const {
    const sock::Address address = Unmapped(candidate);
    if (address.family != prefix.family) return false;
    const int whole = bits / 8;
    if (std::memcmp(address.bytes, prefix.bytes, static_cast<std::size_t>(whole)) != 0) return false;
    const int rest = bits % 8;
    // Needed before the masked compare: with 128 bits, whole is 16 and bytes[16] would lie past
    // the address.
    if (rest == 0) return true;
    // For a /20, whole is 2 and rest is 4, so the mask is 0xF0 and a third byte of 16 matches one
    // of 31 but not one of 32.
    const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
    return (address.bytes[whole] & mask) == (prefix.bytes[whole] & mask);
}

// The block is written only once every check has passed, so a refused text leaves it as it was.
bool ParseAddressBlock(const std::string& text, TIdAddressBlock& block) {
    std::string address = text;
    std::string length;
    const std::size_t slash = text.find('/');
    if (slash != std::string::npos) {
        address = text.substr(0, slash);
        length = text.substr(slash + 1);
        // Refuses a bare trailing slash too, so an empty length further down means that no slash
        // was written.
        if (!IsDigits(length)) return false;
    }
    if (!address.empty() && address.front() == '[') {
        if (address.size() < 3 || address.back() != ']') return false;
        address = address.substr(1, address.size() - 2);
        if (address.find(':') == std::string::npos) return false;  // brackets hold IPv6 only
    }
    sock::Address parsed;
    if (!ParseAddressLiteral(address, parsed)) return false;
    // An IPv4-mapped literal parses as its IPv4 address: its block is the
    // same part of the IPv4 space.
    const bool writtenAsIPv6 = address.find(':') != std::string::npos;
    int bits = MaxBits(parsed.family);
    if (!length.empty()) {
        bits = std::stoi(length);
        if (bits > (writtenAsIPv6 ? 128 : 32)) return false;
        if (writtenAsIPv6 && parsed.family == sock::Family::kIPv4) {
            if (bits < 96) return false;  // wider than the mapped range
            bits -= 96;
        }
    }
    const sock::Address plain = parsed;
    block.prefix = plain;
    block.prefix.scope = 0;
    block.bits = bits;
    return true;
}

std::vector<std::string> SplitListText(const std::string& text) {
    std::vector<std::string> entries;
    std::string current;
    for (char c : text) {
        if (c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            // Skipping empty entries lets separators run together, as in "a, b", or stand at
            // either end.
            if (!current.empty()) entries.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) entries.push_back(current);
    return entries;
}

// Entries collect in a local list, so a bad one leaves the caller's blocks untouched. On success
// the old blocks are replaced, not added to.
bool ParseAddressBlockList(const std::string& text, std::vector<TIdAddressBlock>& blocks, std::string& bad) {
    std::vector<TIdAddressBlock> parsed;
    for (const std::string& entry : SplitListText(text)) {
        TIdAddressBlock block;
        if (!ParseAddressBlock(entry, block)) {
            bad = entry;
            return false;
        }
        parsed.push_back(block);
    }
    blocks = std::move(parsed);
    return true;
}

bool IsLoopbackOrUnspecified(const sock::Address& candidate) {
    const sock::Address address = Unmapped(candidate);
    if (address.family == sock::Family::kIPv4) return address.bytes[0] == 127 || address.bytes[0] == 0;
    static const std::uint8_t zero[15] = {};
    return std::memcmp(address.bytes, zero, sizeof zero) == 0 &&
           (address.bytes[15] == 0 || address.bytes[15] == 1);
}

bool InAny(const std::vector<TIdAddressBlock>& list, const sock::Address* address) {
    if (!address) return false;
    for (const TIdAddressBlock& block : list)
        if (block.Contains(*address)) return true;
    return false;
}

// The empty list is tested first, so it admits even a null address, while a list with entries
// refuses null through InAny.
bool AllowedBy(const std::vector<TIdAddressBlock>& list, const sock::Address* address) {
    return list.empty() || InAny(list, address);
}
