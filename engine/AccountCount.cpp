// The count of live sessions per news account.
#include "engine/AccountCount.h"

#include "base/AsciiText.h"

namespace {

std::string Folded(std::string text) {
    for (char& c : text) c = ascii::Lower(c);
    return text;
}

}  // namespace

TAccountCount::Account TAccountCount::Of(const std::string& user, const std::string& host) {
    return {Folded(user), Folded(host)};
}

bool TAccountCount::Take(const Account& account, int cap) {
    std::lock_guard<std::mutex> lk(lock_);
    std::size_t& live = live_[account];
    if (cap > 0 && live >= static_cast<std::size_t>(cap)) {
        if (live == 0) live_.erase(account);
        return false;
    }
    ++live;
    return true;
}

void TAccountCount::Release(const Account& account) {
    std::lock_guard<std::mutex> lk(lock_);
    const auto it = live_.find(account);
    if (it != live_.end() && --it->second == 0) live_.erase(it);
}

std::size_t TAccountCount::Sessions(const Account& account) const {
    std::lock_guard<std::mutex> lk(lock_);
    const auto it = live_.find(account);
    return it == live_.end() ? 0 : it->second;
}

std::vector<std::pair<TAccountCount::Account, std::size_t>> TAccountCount::Accounts() const {
    std::lock_guard<std::mutex> lk(lock_);
    return {live_.begin(), live_.end()};
}

bool TAccountPlace::Take(const std::shared_ptr<TAccountCount>& count, const TAccountCount::Account& account,
                         int cap) {
    Release();
    if (!count || !count->Take(account, cap)) return false;
    count_ = count;
    account_ = account;
    return true;
}

void TAccountPlace::Release() {
    if (!count_) return;
    count_->Release(account_);
    count_.reset();
}
