// The logging facade every component logs through. One process-wide logger is installed
// once; records below the maximum level, or that the logger says it will drop, are never
// formatted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "utils/error.hpp"

namespace qv::log {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Record {
    Level level;
    std::string_view target;   // module path such as "qv_halvex_sdk::modbus::device_ctx"
    std::string_view message;  // fully formatted
    const char* file;          // may be null
    std::uint32_t line;        // 0 when unknown
};

class Logger {
public:
    virtual ~Logger() = default;
    // A cheap pre-check; returning false drops the record before it is formatted.
    virtual bool enabled(Level level, std::string_view target) = 0;
    virtual void log(const Record& record) = 0;
};

// Installs the process-wide logger (never destroyed) and the maximum level. Fails when a
// logger is already installed or being installed.
[[nodiscard]] Status set_logger(Logger* logger, Level max_level);
Level max_level();
bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message, const char* file,
           std::uint32_t line);

}  // namespace qv::log

#define QV_LOG(lvl, target, ...)                                                          \
    do {                                                                                  \
        if (::qv::log::enabled((lvl), (target))) {                                        \
            ::qv::log::write((lvl), (target), ::fmt::format(__VA_ARGS__), __FILE__, __LINE__); \
        }                                                                                 \
    } while (0)

#define QV_ERROR(target, ...) QV_LOG(::qv::log::Level::Error, target, __VA_ARGS__)
#define QV_WARN(target, ...) QV_LOG(::qv::log::Level::Warn, target, __VA_ARGS__)
#define QV_INFO(target, ...) QV_LOG(::qv::log::Level::Info, target, __VA_ARGS__)
#define QV_DEBUG(target, ...) QV_LOG(::qv::log::Level::Debug, target, __VA_ARGS__)
#define QV_TRACE(target, ...) QV_LOG(::qv::log::Level::Trace, target, __VA_ARGS__)
