// Product-family vocabulary shared by every frame builder and parser, and the log verbosity
// of the module's API.
#pragma once

#include "proto/enum_model.hpp"

namespace qv {

// Type code of a frame builder or parser. Declaration order is not value order.
#define QV_MSG_TYPE(X) \
    X(Paskel, 0)       \
    X(Ombrith, 1)      \
    X(Vintor, 3)       \
    X(VintorV1_5, 4)   \
    X(Quessa, 5)       \
    X(QuessaV2, 6)     \
    X(Drovane, 2)      \
    X(Ysolt, 7)        \
    X(KAV, 8)          \
    X(Tirrel, 9)       \
    X(Halvex, 10)      \
    X(Wennick, 11)     \
    X(Osk, 12)         \
    X(Carvix, 13)      \
    X(Sornel, 15)      \
    X(Ilvane, 16)
QV_ENUM(MsgType, 8, QV_MSG_TYPE, QV_FALLBACK(Paskel))

// Verbosity asked of the console logger; never built from a number.
#define QV_LOG_LEVEL(X) \
    X(Error, 0)         \
    X(Warn, 1)          \
    X(Info, 2)          \
    X(Debug, 3)         \
    X(Trace, 4)
QV_ENUM(LogLevel, 8, QV_LOG_LEVEL, QV_NO_FALLBACK(""))

// Threshold on the logging facade's scale (Error 1 ... Trace 5).
constexpr std::uint8_t log_threshold(LogLevel level) {
    return static_cast<std::uint8_t>(to_value(level) + 1);
}

}  // namespace qv
