#include "testing/support/capture_log.h"

#include "internal/platform/json.h"

namespace tarnvale::testsupport {

void CaptureLog::Emit(const platform::Context&, logger::Level level, const platform::Err& err,
                      logger::Fields fields, std::string msg, bool publish) {
    {
        std::lock_guard lk(mu_);
        entries_.push_back({level, err, std::move(fields), std::move(msg), publish});
    }
    cv_.notify_all();
}

std::vector<CaptureLog::Entry> CaptureLog::Entries() const {
    std::lock_guard lk(mu_);
    return entries_;
}

std::vector<CaptureLog::Entry> CaptureLog::WaitFor(size_t n, std::chrono::nanoseconds timeout) const {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, timeout, [&] { return entries_.size() >= n; });
    return entries_;
}

std::vector<CaptureLog::Entry> CaptureLog::WithMsg(std::string_view msg) const {
    std::vector<Entry> out;
    for (auto& e : Entries()) {
        if (e.msg == msg) out.push_back(e);
    }
    return out;
}

std::string CaptureLog::AllText() const {
    std::string all;
    for (const auto& e : Entries()) {
        all += e.msg + " " + e.err.Text();
        for (const auto& [k, v] : e.fields) {
            all += " " + k + "=" + platform::json::Encode(v, false).value_or("<unencodable>");
        }
        all += "\n";
    }
    return all;
}

}  // namespace tarnvale::testsupport
