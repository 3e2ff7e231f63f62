/*
 * Prints log records to standard output, one line each with a UTC time in milliseconds.
 * init_console_logger hands a ConsoleLogger to set_logger; from then on the facade asks its
 * enabled whether to keep a record and its log to print it. log itself filters nothing.
 */
#include "utils/logging_desktop.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>

namespace qv::log {

namespace {

const char* level_text(Level l) {
    switch (l) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
        default: return "OFF";
    }
}

bool is_io_library(std::string_view target) {
    return !target.starts_with("qv_halvex_sdk");
}

class ConsoleLogger final : public Logger {
public:
    explicit ConsoleLogger(Level threshold) : threshold_(threshold) {}
    bool enabled(Level level, std::string_view target) override {
        // Other targets stay capped at Warn even when the threshold is Trace. With a threshold of
        // Error, the facade's maximum level has already stopped their warnings.
        if (is_io_library(target)) return level <= Level::Warn;
        return level <= threshold_;
    }
    void log(const Record& r) override {
        using namespace std::chrono;
        auto now = system_clock::now();
        std::time_t t = system_clock::to_time_t(now);
        std::tm tm{};
        // Fills the local tm, so threads formatting at once, before the lock, share no buffer.
        gmtime_r(&t, &tm);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
        // strftime has no milliseconds, so they come from the same instant: 7 prints as ".007".
        auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
        std::lock_guard lock(mu_);
        // The precision bounds the read, since a string_view need not end in a null byte.
        std::fprintf(stdout, "%s.%03lldZ[%s] %.*s\n", stamp, static_cast<long long>(ms), level_text(r.level),
                     static_cast<int>(r.message.size()), r.message.data());
        std::fflush(stdout);
    }

private:
    Level threshold_;
    std::mutex mu_;
};

}  // namespace

Status init_console_logger(std::uint8_t threshold) {
    // Values above 5 become Trace; 0 stays Off, yet still takes the single logger slot.
    auto level = static_cast<Level>(threshold > 5 ? 5 : threshold);
    auto logger = std::make_unique<ConsoleLogger>(level);
    // If installation fails, the unique_ptr frees the logger; ownership is given up only after
    // success, because the facade keeps the raw pointer.
    if (auto st = set_logger(logger.get(), level); !st) return st;
    logger.release();  // installed for the life of the process
    return {};
}

}  // namespace qv::log
