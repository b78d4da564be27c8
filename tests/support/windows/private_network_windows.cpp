// Windows has no network namespaces: a test that needs one skips.
#include "support/private_network.h"

namespace testing_support {

PrivateNetwork::PrivateNetwork() : why_("Windows has no network namespaces") {}
PrivateNetwork::~PrivateNetwork() = default;
bool PrivateNetwork::Ip(const std::string&) { return false; }

}  // namespace testing_support
