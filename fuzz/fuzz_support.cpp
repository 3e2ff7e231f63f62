// Linked into every fuzz target: a logger that takes every record at every level and drops
// it, so that the arguments of each log line (slices of what the device sent) are computed
// and formatted as they are in a program that logs everything.
#include "utils/logging.hpp"

namespace {

class DroppingLogger final : public qv::log::Logger {
public:
    bool enabled(qv::log::Level, std::string_view) override { return true; }
    void log(const qv::log::Record&) override {}
};

const bool g_installed = [] {
    static DroppingLogger logger;
    return qv::log::set_logger(&logger, qv::log::Level::Trace).has_value();
}();

}  // namespace
