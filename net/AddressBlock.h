// Address blocks (CIDR): a prefix of an IPv4 or IPv6 address and its
// length. Client and target rules are lists of them; a block matches every
// address whose first `bits` bits equal its own.
//
// An IPv4 address written in IPv6 form (::ffff:a.b.c.d) is the IPv4 address
// for matching, so neither spelling gets around an IPv4 rule.
#pragma once

#include <string>
#include <vector>

#include "net/sock.h"

struct TIdAddressBlock {
    sock::Address prefix;
    int bits = 0;  // 0..32 for IPv4, 0..128 for IPv6

    // The block of one address.
    static TIdAddressBlock Single(const sock::Address& address);
    bool Contains(const sock::Address& address) const;
};

// Whether the address (known: not null) is in one of the blocks.
bool InAny(const std::vector<TIdAddressBlock>& list, const sock::Address* address);
// Whether a list of blocks lets the address in: an empty list lets every
// address in, another one only an address in one of them.
bool AllowedBy(const std::vector<TIdAddressBlock>& list, const sock::Address* address);

// The address with an IPv4-mapped IPv6 address turned into plain IPv4.
sock::Address Unmapped(const sock::Address& address);

// A block from "192.0.2.0/24", "2001:db8::/32", a single address ("192.0.2.7",
// "::1") or an IPv6 block in brackets ("[2001:db8::]/32", "[::1]"). Never
// asks a name service. Bits below the prefix length are ignored. False for
// any other text.
bool ParseAddressBlock(const std::string& text, TIdAddressBlock& block);

// A list of blocks separated by commas and blanks (spaces, tabs, line
// ends); an empty text is an empty list. False at the first entry that is
// no block, which is then given in `bad`.
bool ParseAddressBlockList(const std::string& text, std::vector<TIdAddressBlock>& blocks, std::string& bad);

// Splits a list text at commas and blanks into its non-empty entries.
std::vector<std::string> SplitListText(const std::string& text);

// The ranges that always mean this machine: the loopback ranges
// (127.0.0.0/8, ::1) and the unspecified addresses (0.0.0.0/8, ::), which a
// connect takes to this machine too.
bool IsLoopbackOrUnspecified(const sock::Address& address);
