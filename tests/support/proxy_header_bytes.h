// The balancer's binary PROXY header as tests write it: the signature,
// the version and command byte, the family and transport byte, then the
// address block with its length written in front of it.
#pragma once

#include <initializer_list>
#include <string>

namespace testing_support {

inline const std::string kProxySignature("\r\n\r\n\0\r\nQUIT\n", 12);

inline std::string ProxyHeaderBytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) s += static_cast<char>(v);
    return s;
}

inline std::string BinaryProxyHeader(unsigned char versionCommand, unsigned char familyTransport,
                                     const std::string& block) {
    std::string h = kProxySignature;
    h += static_cast<char>(versionCommand);
    h += static_cast<char>(familyTransport);
    h += static_cast<char>(block.size() >> 8);
    h += static_cast<char>(block.size() & 0xFF);
    return h + block;
}

}  // namespace testing_support
