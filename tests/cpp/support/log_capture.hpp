// Captures log records in the test process. The facade takes one logger per process, so
// every test shares this one; call LogCapture::get().clear() at the start of a test.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "utils/logging.hpp"

namespace qv::testing {

// Owns its text. The logger copies target and message into strings, so a record stays readable
// after the logging call has returned.
struct CapturedRecord {
    log::Level level;
    std::string target;
    std::string message;
};

class LogCapture final : public log::Logger {
public:
    static LogCapture& get() {
        // Installed on the first call to get(), and only once even if threads race to it. The
        // object is never deleted, so the logging facade can keep its pointer until the process
        // ends.
        static LogCapture* instance = [] {
            auto* c = new LogCapture();
            (void)log::set_logger(c, log::Level::Debug);
            return c;
        }();
        return *instance;
    }
    // Accepts whatever reaches it; the limit is the Debug maximum given to set_logger.
    bool enabled(log::Level, std::string_view) override { return true; }
    void log(const log::Record& r) override {
        std::lock_guard lock(mu_);
        records_.push_back({r.level, std::string(r.target), std::string(r.message)});
    }
    // Returns a copy made under the lock, so a test can walk it while other threads still log.
    std::vector<CapturedRecord> records() {
        std::lock_guard lock(mu_);
        return records_;
    }
    std::vector<std::string> messages(log::Level level) {
        std::lock_guard lock(mu_);
        std::vector<std::string> out;
        for (const auto& r : records_)
            if (r.level == level) out.push_back(r.message);
        return out;
    }
    // Compares the entire message, so a fragment does not match.
    bool contains(log::Level level, const std::string& message) {
        std::lock_guard lock(mu_);
        for (const auto& r : records_)
            if (r.level == level && r.message == message) return true;
        return false;
    }
    void clear() {
        std::lock_guard lock(mu_);
        records_.clear();
    }

private:
    std::mutex mu_;
    std::vector<CapturedRecord> records_;
};

}  // namespace qv::testing
