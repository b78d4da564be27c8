// Applying new settings while the proxy runs, without a stop: a new server
// takes the running one's place, the replaced servers serve their live
// sessions to the end and then go, and the apply tells what it did.
#include <algorithm>

#include "control/DMProxy.h"
#include "control/SettingsTable.h"

std::string TApplyReport::Text() const {
    std::string text;
    for (const std::string& name : Changed) text += (text.empty() ? "" : ", ") + name;
    text = text.empty() ? "no setting changed" : text + " changed";
    text += "; " + std::to_string(Kept) + (Kept == 1 ? " session" : " sessions") + " kept, " +
            std::to_string(Ended) + " ended";
    return text;
}

std::vector<std::string> TDMProxy::ChangedSettings(const std::map<std::string, std::string>& before,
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

TApplyReport TDMProxy::ApplyInPlace(TSettingsCheck check) {
    const TTarnwickOptions previous = Options;
    const std::map<std::string, std::string> previousTexts = restoredTexts_;
    auto rules = std::make_shared<const std::vector<TTargetRule>>();
    std::unique_ptr<TServer> next;
    try {
        // Checked in full (ApplySettings) before anything of the running proxy changes.
        FormStorageGlobal.Restore();
        Options = check.Options;
        rules = std::make_shared<const std::vector<TTargetRule>>(Options.TargetAllowList);
        next = NewServer();
        ConfigureServer(*next, rules, check.ClientTls);
        next->TerminateWaitTime = Server->TerminateWaitTime;
        next->MaxIdleThreads = Server->MaxIdleThreads;
        next->IdleThreadMs = Server->IdleThreadMs;
        next->Counts = Server->Counts;
        next->ActivateInPlaceOf(*Server);
    } catch (...) {
        Options = previous;
        restoredTexts_ = previousTexts;
        throw;
    }
    stored_ = Options;
    warnings_ = std::move(check.Warnings);
    {
        std::lock_guard<std::mutex> lk(targetsNow_->lock);
        targetsNow_->rules = rules;
    }
    retired_.push_back(std::move(Server));
    Server = std::move(next);
    StartReaper();

    TApplyReport report;
    report.InPlace = true;
    report.Changed = ChangedSettings(previousTexts, restoredTexts_);
    // The sessions the new rules would not let in end; the others go on.
    const std::vector<TIdAddressBlock>& clients = Server->ClientAllowList;
    const TIdTCPClient::TConnectFilter& targets = Server->TargetFilter;
    const auto refused = [&](TIdPeerThread& thread) {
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
    for (auto& server : retired_) {
        report.Kept += server->LiveThreadCount();
        report.Ended += server->EndSessions(refused, session_end::kRefusedAfterApply);
    }
    report.Kept -= std::min(report.Kept, report.Ended);
    return report;
}

std::size_t TDMProxy::LiveSessions() const {
    std::lock_guard<std::recursive_mutex> control(controlLock_);
    std::size_t live = Server ? Server->LiveThreadCount() : 0;
    for (const auto& server : retired_) live += server->LiveThreadCount();
    return live;
}

std::size_t TDMProxy::ReplacedServers() const {
    std::lock_guard<std::recursive_mutex> control(controlLock_);
    return retired_.size();
}

void TDMProxy::StartReaper() {
    if (reaper_.joinable()) return;
    {
        std::lock_guard<std::mutex> lk(reaperLock_);
        reaperCancel_ = false;
    }
    reaper_ = std::thread([this] { ReapLoop(); });
}

void TDMProxy::WakeReaper() {
    std::lock_guard<std::mutex> lk(reaperLock_);
    reaperDue_ = true;
    reaperWake_.notify_one();
}

void TDMProxy::StopReaper() {
    if (!reaper_.joinable()) return;
    {
        std::lock_guard<std::mutex> lk(reaperLock_);
        reaperCancel_ = true;
    }
    reaperWake_.notify_one();
    reaper_.join();
}

void TDMProxy::ReapLoop() {
    for (;;) {
        {
            std::unique_lock<std::mutex> lk(reaperLock_);
            reaperWake_.wait(lk, [this] { return reaperDue_ || reaperCancel_; });
            if (reaperCancel_) return;
            reaperDue_ = false;
        }
        // A drained server may be freed at once: it has no listener, so no
        // thread can join it any more.
        std::lock_guard<std::recursive_mutex> control(controlLock_);
        ReapDrained();
    }
}

void TDMProxy::ReapDrained() {
    std::erase_if(retired_, [](const std::unique_ptr<TServer>& server) { return server->Drained(); });
}
