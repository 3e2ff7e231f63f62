// A CAN bus behind fake adapter handlers installed in the process-wide callback registry.
// Handlers stay installed for the life of the process; each test installs a fresh bus.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "callback/callback_rs.hpp"

namespace qv::testing {

struct SentFrame {
    std::uint8_t slave;
    std::uint32_t id;
    std::vector<std::uint8_t> data;
    bool operator==(const SentFrame&) const = default;
};

struct ReadCall {
    std::uint8_t slave;
    std::uint32_t id;
    std::uint8_t count;
    bool operator==(const ReadCall&) const = default;
};

class FakeCanBus {
public:
    // Installs a new bus as the adapter TX and RX handlers.
    static std::shared_ptr<FakeCanBus> install() {
        auto bus = std::make_shared<FakeCanBus>();
        callback::register_can_tx_handler([bus](std::uint8_t slave, std::uint32_t id, std::vector<std::uint8_t> data) {
            return bus->on_tx(slave, id, std::move(data));
        });
        callback::register_can_rx_handler(
            [bus](std::uint8_t slave, std::uint32_t id, std::uint8_t count) { return bus->on_rx(slave, id, count); });
        return bus;
    }

    // Replies given in order; an empty queue gives "nothing received" (identifier 0, no data).
    void reply(std::uint32_t id, std::vector<std::uint8_t> data) {
        std::lock_guard lk(mu_);
        replies_.push_back(callback::CanFrame{id, std::move(data)});
    }
    void reply_error(std::string text) {
        std::lock_guard lk(mu_);
        replies_.push_back(std::unexpected(Error(std::move(text))));
    }
    void fail_sends(std::string text) {
        std::lock_guard lk(mu_);
        tx_result_ = std::unexpected(Error(std::move(text)));
    }
    std::vector<SentFrame> sent() {
        std::lock_guard lk(mu_);
        return sent_;
    }
    std::vector<ReadCall> reads() {
        std::lock_guard lk(mu_);
        return reads_;
    }

private:
    Status on_tx(std::uint8_t slave, std::uint32_t id, std::vector<std::uint8_t> data) {
        std::lock_guard lk(mu_);
        if (!tx_result_) return tx_result_;
        sent_.push_back({slave, id, std::move(data)});
        return {};
    }
    Result<callback::CanFrame> on_rx(std::uint8_t slave, std::uint32_t id, std::uint8_t count) {
        std::lock_guard lk(mu_);
        reads_.push_back({slave, id, count});
        if (replies_.empty()) return callback::CanFrame{};
        auto r = std::move(replies_.front());
        replies_.pop_front();
        return r;
    }

    std::mutex mu_;
    Status tx_result_;
    std::vector<SentFrame> sent_;
    std::vector<ReadCall> reads_;
    std::deque<Result<callback::CanFrame>> replies_;
};

}  // namespace qv::testing
