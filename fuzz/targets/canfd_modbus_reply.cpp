// Modbus over CAN FD: the reply checks of register reads and writes, and the firmware-update
// exchange, with the fuzzer's frames as what the adapter receives. Input: operation, master,
// slave, count; then the received frames, each as (kind, length, bytes). A kind with bit 2 set
// gives its frame as a receiver without arrival times does, handed over in (kind >> 3) * 50 us:
// replies in doubt make the next request look at the line first.
#include <chrono>
#include <deque>
#include <vector>

#include "callback/callback_rs.hpp"
#include "fuzz_input.hpp"
#include "modbus/canfd_ctx.hpp"
#include "utils/crc.hpp"

namespace {

using namespace qv;
using Bytes = std::vector<std::uint8_t>;

// What the receive handler gives, one item a read; nothing received once they run out.
std::deque<Result<callback::CanFrame>> g_received;
std::size_t g_sent = 0;

const bool g_installed = [] {
    callback::register_can_tx_handler([](std::uint8_t, std::uint32_t id, Bytes data) -> Status {
        QV_FUZZ_CHECK(data.size() == modbus::canfd_padded_length(id & 0xFF));
        ++g_sent;
        return {};
    });
    return true;
}();

// A new receiver for every input: a request that an earlier input gave up on leaves its reply
// awaited on the old one, and the bus of this input never carries it.
void install_receiver() {
    callback::register_can_rx_handler([](std::uint8_t, std::uint32_t, std::uint8_t) -> Result<callback::CanFrame> {
        if (g_received.empty()) return callback::CanFrame{};
        auto r = std::move(g_received.front());
        g_received.pop_front();
        return r;
    });
}

// The data bytes a read reply carries when every check passes.
bool reply_checks(const Bytes& reply, std::uint8_t function) {
    if (reply.size() < 5 || reply[1] != function || reply[2] % 2 != 0 || reply.size() < reply[2] + 5u) return false;
    const std::size_t n = reply[2];
    return crc16_modbus(std::span(reply).first(n + 3)) == (reply[n + 3] | reply[n + 4] << 8);
}

// A reply that confirms the write of `second` (value or quantity) at `address`.
bool confirms_write(const Bytes& reply, std::uint8_t function, std::uint16_t address, std::uint16_t second) {
    if (reply.size() < 8 || reply[1] != function) return false;
    if (crc16_modbus(std::span(reply).first(6)) != (reply[6] | reply[7] << 8)) return false;
    return (reply[2] << 8 | reply[3]) == address && (reply[4] << 8 | reply[5]) == second;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput in(data, size);
    const std::uint8_t op = in.byte() % 5;
    const std::uint8_t master = in.byte();
    const std::uint8_t slave = in.byte();
    const auto count = static_cast<std::uint16_t>(in.byte() % 64);

    install_receiver();
    g_received.clear();
    g_sent = 0;
    // The frame the first exchange takes as its reply: the first of ours, unless something
    // else ends the wait before it (nothing received, an empty frame, a failure, eight others).
    Bytes first_reply;
    bool first_is_ours = false;
    bool first_decided = false;
    int skipped = 0;
    while (!in.empty()) {
        const std::uint8_t kind = in.byte();
        const auto body = in.take(in.byte() % 65);
        const Bytes bytes(body.begin(), body.end());
        auto frame = [&](std::uint32_t id) {
            callback::CanFrame f{id, bytes};
            if (kind & 4) f.handover = std::chrono::microseconds((kind >> 3) * 50);
            return f;
        };
        switch (kind % 4) {
            case 0:  // from our slave to our master
                if (!first_decided && !bytes.empty()) {
                    first_reply = bytes;
                    first_is_ours = true;
                }
                first_decided = true;
                g_received.push_back(frame(modbus::canfd_identifier(slave, master, bytes.size())));
                break;
            case 1:  // another node's
                if (!first_decided && (bytes.empty() || ++skipped == 8)) first_decided = true;
                g_received.push_back(frame(modbus::canfd_identifier(slave ^ 1, master, bytes.size())));
                break;
            case 2:
                first_decided = true;
                g_received.push_back(callback::CanFrame{});
                break;
            case 3:
                first_decided = true;
                g_received.push_back(std::unexpected(Error("adapter gone")));
                break;
        }
    }

    const auto function = static_cast<std::uint8_t>(op == 0 ? 0x03 : 0x04);
    switch (op) {
        case 0:
        case 1: {
            auto r = modbus::canfd_read(master, slave,
                                        op == 0 ? modbus::FunctionCode::ReadHoldingRegisters
                                                : modbus::FunctionCode::ReadInputRegisters,
                                        0x0100, count);
            if (r) {
                QV_FUZZ_CHECK(g_sent >= 1);
                // Exactly the registers asked for, or no values at all.
                QV_FUZZ_CHECK(r->size() == count);
                // One frame: the values are the checked reply's data words.
                if (count <= modbus::CANFD_MAX_REGISTERS_PER_FRAME) {
                    QV_FUZZ_CHECK(first_is_ours && reply_checks(first_reply, function));
                    QV_FUZZ_CHECK(r->size() == first_reply[2] / 2u);
                    for (std::size_t i = 0; i < r->size(); ++i)
                        QV_FUZZ_CHECK((*r)[i] == (first_reply[3 + 2 * i] << 8 | first_reply[4 + 2 * i]));
                }
            }
            break;
        }
        case 2: {
            auto s = modbus::canfd_write_single(master, slave, 7, 0x1234);
            if (!s) QV_FUZZ_CHECK(!s.error().message().empty());
            // Done only when confirmed, or as a broadcast, which nothing answers.
            if (s && slave != modbus::BROADCAST_SLAVE) QV_FUZZ_CHECK(first_is_ours && confirms_write(first_reply, 0x06, 7, 0x1234));
            break;
        }
        case 3: {
            std::vector<std::uint16_t> values(count + 1u, 0xA5A5);
            (void)modbus::canfd_write_multiple(master, slave, 0x0200, values);
            break;
        }
        case 4: {
            const std::uint8_t command[] = {0xF0, 0x00};
            auto r = modbus::canfd_request(master, true, slave, command);
            if (r) QV_FUZZ_CHECK(!r->empty());
            break;
        }
    }
    return 0;
}
