// What an apply of new settings in place reports, and which of the live
// sessions it ends: those the new client and target rules would not let
// in. The controller (TDMProxy::ApplySettings) makes the apply itself.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/IdMappedPortNNTP.h"

// What an apply did, for the operator.
struct TApplyReport {
    // The proxy ran here and took the new settings without a stop: the
    // other fields tell what changed. False: it was started (or the
    // service was asked to apply them).
    bool InPlace = false;
    std::vector<std::string> Changed;  // the settings whose stored text changed, in the table's order
    std::size_t Kept = 0;              // live sessions that go on
    std::size_t Ended = 0;             // live sessions the new rules refuse, ended
    // "ListenPort, ClientAllowList changed; 12 sessions kept, 2 ended".
    std::string Text() const;
};

// The names of the settings whose texts differ between two restores (texts
// by name; a missing one is empty), in the table's order.
std::vector<std::string> ChangedSettings(const std::map<std::string, std::string>& before,
                                         const std::map<std::string, std::string>& after);

// Whether a live session is one that the new rules refuse (for
// TIdTCPServer::EndSessions): `clients` refuses its client, or `targets`
// the target it is connected to. A session whose client is still pending
// (a PROXY header awaited) is judged by its target alone.
std::function<bool(TIdPeerThread&)> RefusedByNewRules(std::vector<TIdAddressBlock> clients,
                                                      TIdTCPClient::TConnectFilter targets);
