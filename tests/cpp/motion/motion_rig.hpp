// A device context on one of the links a motion command can take, with a recorder on the far
// side that shows what went on the wire in one form for every link:
//   "W 1010 [100,0]"       holding registers written from 1010 (one write, any register road)
//   "R 2000 24"            input registers read
//   "C 0x10E [0,0,100]"    a classic-CAN frame
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "can/fake_bus.hpp"
#include "links/fakes.hpp"
#include "modbus/device_ctx.hpp"
#include "utils/runtime.hpp"

namespace qv::testing {

enum class Link {
    Rtu,       // Modbus RTU client
    CanFd,     // CAN FD flag, no RTU client
    Callback,  // Modbus RTU client with the user's register callbacks registered
    Can,       // classic CAN
    None,      // no link at all
};

inline const char* link_name(Link l) {
    switch (l) {
        case Link::Rtu: return "rtu";
        case Link::CanFd: return "canfd";
        case Link::Callback: return "callback";
        case Link::Can: return "can";
        case Link::None: return "none";
    }
    return "?";
}

struct MotionRig {
    MotionRig(Link link, std::uint8_t slave, HalvexHardwareType h, FingerUnitMode mode = FingerUnitMode::Normalized)
        : link(link), transport(std::make_shared<FakeTransport>()) {
        switch (link) {
            case Link::Rtu:
            case Link::Callback: {
                auto c = std::make_unique<RecordingClient>();
                client = c.get();
                ctx = modbus::DeviceContext::from_modbus_client(std::move(c), "rig", 115200);
                if (link == Link::Callback) {
                    transport->write_callback_result = Status{};
                    transport->input_callback = std::vector<std::uint16_t>{};
                }
                break;
            }
            case Link::CanFd: ctx = modbus::DeviceContext::new_ctx(HalvexProtocolType::CanFd, 1); break;
            case Link::Can:
                ctx = modbus::DeviceContext::new_ctx(HalvexProtocolType::Can, 0);
                bus = FakeCanBus::install();
                break;
            case Link::None: break;
        }
        ctx.set_register_transport(transport);
        if (slave < modbus::SLAVE_TABLE_SIZE) {
            ctx.set_slave_hardware_type(slave, h);
            ctx.set_slave_unit_mode(slave, mode);
        }
    }

    // What the register layer reads back, on whichever register road the rig has.
    void reply(std::vector<std::uint16_t> regs) {
        if (client) client->reply = regs;
        transport->canfd_reply = regs;
        if (transport->input_callback) transport->input_callback = regs;
    }

    template <typename A>
    auto run(A op) {
        return rt::block_on(std::move(op));
    }

    std::vector<std::string> wire() const {
        std::vector<std::string> out;
        if (client && link == Link::Rtu) {
            // "write_single A V", "write_multiple A [..]", "read_input A N"
            for (const auto& call : client->calls) {
                const auto f = words(call);
                if (f[0] == "write_single") out.push_back(fmt::format("W {} [{}]", f[1], f[2]));
                else if (f[0] == "write_multiple") out.push_back(fmt::format("W {} {}", f[1], f[2]));
                else if (f[0] == "read_input") out.push_back(fmt::format("R {} {}", f[1], f[2]));
            }
        }
        // "canfd_write M S 0xFF A [..]", "write_callback S A [..]", "canfd_read M S input A N",
        // "input_callback S A N"
        for (const auto& call : transport->calls) {
            const auto f = words(call);
            if (f[0] == "canfd_write") out.push_back(fmt::format("W {} {}", f[4], f[5]));
            else if (f[0] == "write_callback") out.push_back(fmt::format("W {} {}", f[2], f[3]));
            else if (f[0] == "canfd_read") out.push_back(fmt::format("R {} {}", f[4], f[5]));
            else if (f[0] == "input_callback") out.push_back(fmt::format("R {} {}", f[2], f[3]));
        }
        if (bus) {
            for (const auto& frame : bus->sent())
                out.push_back(fmt::format("C 0x{:03X} [{}]", frame.id, fmt::join(frame.data, ",")));
        }
        return out;
    }

    Link link;
    modbus::DeviceContext ctx;
    RecordingClient* client = nullptr;
    std::shared_ptr<FakeTransport> transport;
    std::shared_ptr<FakeCanBus> bus;

private:
    static std::vector<std::string> words(const std::string& s) {
        std::vector<std::string> out;
        std::size_t at = 0;
        for (;;) {
            const std::size_t sp = s.find(' ', at);
            out.push_back(s.substr(at, sp == std::string::npos ? std::string::npos : sp - at));
            if (sp == std::string::npos) return out;
            at = sp + 1;
        }
    }
};

}  // namespace qv::testing
