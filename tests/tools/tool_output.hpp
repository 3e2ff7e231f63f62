// What the command-line drivers of our link layers share: one JSON object per output line
// for every log record and every operation's outcome, and the parsing of their arguments.
#pragma once

#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "utils/json.hpp"
#include "utils/logging.hpp"

namespace qv::tools {

inline void emit(const std::string& line) {
    static std::mutex mu;
    std::lock_guard lk(mu);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

inline std::string quoted(std::string_view s) { return json::quote(s); }

// {"log": "WARN", "target": "...", "msg": "..."} for every record, Trace included.
class JsonLogger final : public log::Logger {
public:
    bool enabled(log::Level, std::string_view) override { return true; }
    void log(const log::Record& r) override {
        static constexpr const char* names[] = {"OFF", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
        emit(fmt::format(R"({{"log": "{}", "target": {}, "msg": {}}})", names[static_cast<int>(r.level)],
                         quoted(r.target), quoted(r.message)));
    }
};

inline void install_json_logger() {
    static JsonLogger logger;
    (void)log::set_logger(&logger, log::Level::Trace);
}

inline std::vector<std::string> split(std::string_view s, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        auto pos = s.find(sep, start);
        out.emplace_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
        if (pos == std::string_view::npos) return out;
        start = pos + 1;
    }
}

inline unsigned long num(const std::string& s) { return std::stoul(s, nullptr, 0); }

struct Outcome {
    bool ok = true;
    std::string error;
    std::optional<std::string> values;  // JSON text
};

// The op "sleep:MS".
inline asio::awaitable<Outcome> sleep_op(const std::string& ms) {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(num(ms)));
    co_await t.async_wait(asio::use_awaitable);
    co_return Outcome{};
}

// {"op": "...", "ok": true, "values": ..., "ms": 1.234} or with "error" in place of "values".
inline void report(const std::string& op, const Outcome& o, std::chrono::steady_clock::duration took) {
    const double ms = std::chrono::duration<double, std::milli>(took).count();
    std::string line = fmt::format(R"({{"op": {}, "ok": {})", quoted(op), o.ok ? "true" : "false");
    if (o.values) line += fmt::format(R"(, "values": {})", *o.values);
    if (!o.ok) line += fmt::format(R"(, "error": {})", quoted(o.error));
    line += fmt::format(R"(, "ms": {:.3f}}})", ms);
    emit(line);
}

}  // namespace qv::tools
