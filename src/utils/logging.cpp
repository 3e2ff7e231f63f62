/*
 * Keeps the process-wide logger and maximum level in atomics, so logging threads take no lock
 * here. The state moves one way, from Unset through Setting to Set, and readers use the logger
 * pointer only after seeing Set.
 */
#include "utils/logging.hpp"

#include <atomic>

namespace qv::log {

namespace {

enum State : int { Unset = 0, Setting = 1, Set = 2 };

std::atomic<int> g_state{Unset};
std::atomic<Logger*> g_logger{nullptr};
std::atomic<std::uint8_t> g_max{static_cast<std::uint8_t>(Level::Off)};

}  // namespace

Status set_logger(Logger* logger, Level max) {
    int expected = Unset;
    // Only one caller can win this exchange; later ones fail even while the winner is still in
    // Setting.
    if (!g_state.compare_exchange_strong(expected, Setting, std::memory_order_acq_rel)) {
        return fail("attempted to set a logger after the logging system was already initialized");
    }
    g_logger.store(logger, std::memory_order_release);
    g_max.store(static_cast<std::uint8_t>(max), std::memory_order_release);
    // Stored last, so a reader that sees Set also sees the logger pointer.
    g_state.store(Set, std::memory_order_release);
    return {};
}

Level max_level() { return static_cast<Level>(g_max.load(std::memory_order_relaxed)); }

bool enabled(Level level, std::string_view target) {
    // Cheapest test first. Before installation the maximum is Off (0), so Error (1) already stops
    // here.
    if (static_cast<std::uint8_t>(level) > g_max.load(std::memory_order_relaxed)) return false;
    if (g_state.load(std::memory_order_acquire) != Set) return false;
    return g_logger.load(std::memory_order_acquire)->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message, const char* file,
           std::uint32_t line) {
    // Checks the state but not the level, which callers test through enabled.
    if (g_state.load(std::memory_order_acquire) != Set) return;
    g_logger.load(std::memory_order_acquire)->log(Record{level, target, message, file, line});
}

}  // namespace qv::log
