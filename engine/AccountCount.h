// Live sessions per news account: one user part at one news server, both
// compared without letter case. The login dialogue takes a place before it
// connects and gives it back when the login fails or the session ends, so
// that a cap on sessions per account holds across every connection, and
// across every server object sharing the count (one that lives on after
// new settings took over counts on with the new one).
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class TAccountCount {
public:
    // The account a login names: user part and host, in lower case.
    using Account = std::pair<std::string, std::string>;
    static Account Of(const std::string& user, const std::string& host);

    // Takes one place for the account unless `cap` places (above 0) are
    // taken already; 0 or less: no cap, the session is only counted.
    bool Take(const Account& account, int cap);
    void Release(const Account& account);

    std::size_t Sessions(const Account& account) const;
    // Every account with live sessions, with their number.
    std::vector<std::pair<Account, std::size_t>> Accounts() const;

private:
    mutable std::mutex lock_;
    std::map<Account, std::size_t> live_;
};

// One session's place in a count, given back when it is released or freed.
class TAccountPlace {
public:
    TAccountPlace() = default;
    ~TAccountPlace() { Release(); }
    TAccountPlace(const TAccountPlace&) = delete;
    TAccountPlace& operator=(const TAccountPlace&) = delete;

    // Gives back any place held, then takes one in `count`; false (nothing
    // held) when the account is at its cap.
    bool Take(const std::shared_ptr<TAccountCount>& count, const TAccountCount::Account& account, int cap);
    void Release();

private:
    std::shared_ptr<TAccountCount> count_;
    TAccountCount::Account account_;
};
