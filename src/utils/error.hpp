// Errors as values: a message with a chain of causes, outermost first.
#pragma once

#include <expected>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>

namespace qv {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}

    template <typename... Args>
    static Error format(fmt::format_string<Args...> f, Args&&... args) {
        return Error(fmt::format(f, std::forward<Args>(args)...));
    }

    // Wraps this error under a new outer message; the old message becomes the first cause.
    [[nodiscard]] Error context(std::string outer) const& {
        Error e(std::move(outer));
        e.causes_.reserve(causes_.size() + 1);
        e.causes_.push_back(message_);
        e.causes_.insert(e.causes_.end(), causes_.begin(), causes_.end());
        return e;
    }
    [[nodiscard]] Error context(std::string outer) && {
        causes_.insert(causes_.begin(), std::move(message_));
        message_ = std::move(outer);
        return std::move(*this);
    }

    const std::string& message() const { return message_; }
    const std::vector<std::string>& causes() const { return causes_; }

    // The message followed by "\n\nCaused by:" and the causes, numbered when there are several.
    std::string full() const;
    // The message and its causes joined by ": " on one line.
    std::string chain() const;

    bool operator==(const Error&) const = default;

private:
    std::string message_;
    std::vector<std::string> causes_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected<Error>(Error(std::move(message)));
}
template <typename... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> f, Args&&... args) {
    return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// A programming error. Caught at the Python boundary and raised as the panic exception;
// never allowed to terminate the process.
class Panic : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

template <typename... Args>
[[noreturn]] void panic(fmt::format_string<Args...> f, Args&&... args) {
    throw Panic(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace qv

template <>
struct fmt::formatter<qv::Error> {
    constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
    auto format(const qv::Error& e, fmt::format_context& ctx) const {
        return fmt::format_to(ctx.out(), "{}", e.message());
    }
};
