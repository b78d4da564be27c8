// The thread that writes interim records of open sessions.
#include "control/InterimRecords.h"

#include <algorithm>

void TInterimRecords::Start(std::shared_ptr<TIdSessionTable> table, std::chrono::milliseconds interval,
                            TConnectionLogWriter writer) {
    Stop();
    if (!table || !writer || interval.count() <= 0) return;
    {
        std::lock_guard<std::mutex> lk(lock_);
        stop_ = false;
    }
    thread_ = std::thread([this, table = std::move(table), interval, writer = std::move(writer)] {
        Run(table, interval, writer);
    });
}

void TInterimRecords::Stop() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> lk(lock_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void TInterimRecords::Run(const std::shared_ptr<TIdSessionTable>& table, std::chrono::milliseconds interval,
                          const TConnectionLogWriter& writer) {
    using std::chrono::steady_clock;
    std::map<std::uint64_t, std::int64_t>& written = written_;
    for (;;) {
        const TIdSessionSnapshot snapshot = table->Snapshot();
        std::map<std::uint64_t, std::int64_t> still;
        // Sessions that join after this snapshot are younger than a whole
        // interval: looking again within one finds them in time.
        steady_clock::duration next = interval;
        for (const TIdSessionRecord& s : snapshot.Live) {
            const std::int64_t due = s.Duration / interval;
            std::int64_t& done = still[s.Id];
            const auto known = written.find(s.Id);
            done = known == written.end() ? 0 : known->second;
            if (due > done) {
                writer(InterimLogLine(s));
                done = due;
            }
            next = std::min<steady_clock::duration>(next, (due + 1) * interval - s.Duration);
        }
        written.swap(still);
        // A session due in a moment waits a little longer rather than
        // being looked at twice in a row.
        next = std::max<steady_clock::duration>(next, std::chrono::milliseconds(10));
        std::unique_lock<std::mutex> lk(lock_);
        if (wake_.wait_for(lk, next, [this] { return stop_; })) return;
    }
}
