// The table of live sessions and the totals.
#include "net/SessionTable.h"

const char* SessionStateName(TIdSessionState state) {
    switch (state) {
        case TIdSessionState::kDialogue: return "dialogue";
        case TIdSessionState::kConnecting: return "connecting";
        case TIdSessionState::kRelaying: return "relaying";
        case TIdSessionState::kClosing: return "closing";
    }
    return "closing";
}

void TIdSessionTable::Join(TIdSessionRecord& record) {
    std::lock_guard<std::mutex> lk(lock_);
    record.Id = nextId_++;
    record.table_.lock = &lock_;
    record.table_.prev = last_;
    record.table_.next = nullptr;
    (last_ ? last_->table_.next : first_) = &record;
    last_ = &record;
    ++live_;
    ++totals_.Sessions;
}

void TIdSessionTable::Leave(TIdSessionRecord& record) {
    std::lock_guard<std::mutex> lk(lock_);
    if (record.table_.lock != &lock_) return;
    TIdSessionRecord* prev = record.table_.prev;
    TIdSessionRecord* next = record.table_.next;
    (prev ? prev->table_.next : first_) = next;
    (next ? next->table_.prev : last_) = prev;
    --live_;
    record.table_.prev = record.table_.next = nullptr;
    record.table_.lock = nullptr;
    totals_.BytesFromClient += record.BytesFromClient.Get();
    totals_.BytesToClient += record.BytesToClient.Get();
    CountRefusalLocked(record.Ending);
}

void TIdSessionTable::Refused(const std::string& reason) {
    std::lock_guard<std::mutex> lk(lock_);
    ++totals_.Refusals[reason];
}

void TIdSessionTable::LoginFailed() {
    std::lock_guard<std::mutex> lk(lock_);
    ++totals_.FailedLogins;
}

void TIdSessionTable::CountRefusalLocked(const std::string& ending) {
    const std::string prefix = session_end::kRefusedPrefix;
    if (ending.compare(0, prefix.size(), prefix) == 0) ++totals_.Refusals[ending.substr(prefix.size())];
}

namespace {

// What a reader of the table sees of a live record: the fields fixed as it
// joined, those its thread changes under the table's lock (Change), and
// the atomics. The ending and a login's failure are its thread's alone
// until it leaves.
void CopyShown(const TIdSessionRecord& from, TIdSessionRecord& to) {
    to.Id = from.Id;
    to.Started = from.Started;
    to.StartedSteady = from.StartedSteady;
    to.ClientAddress = from.ClientAddress;
    to.ClientPort = from.ClientPort;
    to.LoggedIn = from.LoggedIn;
    to.User = from.User;
    to.TargetHost = from.TargetHost;
    to.TargetPort = from.TargetPort;
    to.TargetAddress = from.TargetAddress;
    to.ClientTlsVersion = from.ClientTlsVersion;
    to.ClientTlsCipher = from.ClientTlsCipher;
    to.ServerTlsVersion = from.ServerTlsVersion;
    to.ServerTlsCipher = from.ServerTlsCipher;
    to.BytesFromClient = from.BytesFromClient;
    to.BytesToClient = from.BytesToClient;
    to.SetState(from.State());
}

}  // namespace

TIdSessionSnapshot TIdSessionTable::Snapshot() const {
    TIdSessionSnapshot snapshot;
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lk(lock_);
    snapshot.Totals = totals_;
    snapshot.Live.reserve(live_);
    for (const TIdSessionRecord* record = first_; record; record = record->table_.next) {
        TIdSessionRecord& copy = snapshot.Live.emplace_back();
        CopyShown(*record, copy);
        copy.Duration = now - copy.StartedSteady;
        snapshot.Totals.BytesFromClient += copy.BytesFromClient.Get();
        snapshot.Totals.BytesToClient += copy.BytesToClient.Get();
    }
    return snapshot;
}

std::size_t TIdSessionTable::LiveCount() const {
    std::lock_guard<std::mutex> lk(lock_);
    return live_;
}
