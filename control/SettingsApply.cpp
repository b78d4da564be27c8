// What an apply in place reports, and the sessions the new rules end.
#include "control/SettingsApply.h"

#include <utility>

#include "control/SettingsTable.h"

std::string TApplyReport::Text() const {
    std::string text;
    for (const std::string& name : Changed) text += (text.empty() ? "" : ", ") + name;
    text = text.empty() ? "no setting changed" : text + " changed";
    text += "; " + std::to_string(Kept) + (Kept == 1 ? " session" : " sessions") + " kept, " +
            std::to_string(Ended) + " ended";
    return text;
}

std::vector<std::string> ChangedSettings(const std::map<std::string, std::string>& before,
                                         const std::map<std::string, std::string>& after) {
    std::vector<std::string> changed;
    for (const TSetting& setting : Settings()) {
        const auto was = before.find(setting.Name);
        const auto is = after.find(setting.Name);
        const std::string wasText = was == before.end() ? std::string() : was->second;
        const std::string isText = is == after.end() ? std::string() : is->second;
        if (wasText != isText) changed.emplace_back(setting.Name);
    }
    return changed;
}

std::function<bool(TIdPeerThread&)> RefusedByNewRules(std::vector<TIdAddressBlock> clients,
                                                      TIdTCPClient::TConnectFilter targets) {
    return [clients = std::move(clients), targets = std::move(targets)](TIdPeerThread& thread) {
        sock::Address peer;
        const TIdPeerThread::TRuleClient client = thread.RuleClient(peer);
        if (client != TIdPeerThread::TRuleClient::kPending &&
            !AllowedBy(clients, client == TIdPeerThread::TRuleClient::kKnown ? &peer : nullptr))
            return true;
        const auto* relay = dynamic_cast<const TIdMappedPortThread*>(&thread);
        if (!relay || !targets) return false;
        const TIdMappedPortThread::TTarget target = relay->ConnectedTarget();
        return target.Known && !targets(target.Host, target.Address, target.Port).empty();
    };
}
