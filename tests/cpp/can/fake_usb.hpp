// A scripted USB bus behind the interface of can/usb.hpp: devices with descriptors, errors on
// demand, a log of every call, bulk IN data played back in order and bulk OUT transfers that
// move as many bytes as the script says.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "can/usb.hpp"

namespace qv::testing {

// Recorded before any scripted error is looked up, so a request that fails is in the log as well
// as one that succeeds.
struct ControlCall {
    std::uint8_t request_type;
    std::uint8_t request;
    std::uint16_t value;
    std::uint16_t index;
    std::vector<std::uint8_t> data;  // what the host sent (OUT) or the buffer length in zeros (IN)
    unsigned timeout_ms;
};

// The defaults describe an adapter that the driver can find and open. Tests change the fields
// through the shared pointer from FakeUsbBus::add(), and handles that are already open see the
// change at their next call.
struct FakeUsbDevice {
    can::usb::DeviceDescriptor descriptor{0x1D50, 0x606F, 1, 2, 3};
    // One interface with one alternate setting, number 0, and two bulk endpoints (attribute 2).
    // Bit 7 of the address gives the direction: 0x81 is IN, 0x02 is OUT.
    can::usb::ConfigDescriptor config{{{{{0, {{0x81, 2}, {0x02, 2}}}}}}};
    std::uint8_t bus = 1;
    std::uint8_t address = 4;
    // In these error fields 0 means success; another value is handed to the driver as the libusb
    // code.
    int descriptor_error = 0;
    int config_error = 0;
    int open_error = 0;
    int reset_error = 0;
    int claim_error = 0;
    std::map<std::uint8_t, int> control_errors;  // by bRequest
    // The answer to every IN control request, whatever its number. The driver takes byte 3 plus
    // one as the channel count, so the 1 here makes two channels.
    std::vector<std::uint8_t> device_config{0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
    std::map<std::uint8_t, std::vector<std::uint8_t>> strings;  // by index; absent: an error

    // Bulk OUT: each transfer moves at most `moved` bytes and ends with `status`; unscripted
    // transfers move everything.
    struct OutStep {
        int status;
        std::size_t moved;
    };
    // Taken from the front, one step per transfer, so a step left over from one send would shape
    // the next.
    std::deque<OutStep> out_script;
    // Bulk IN: each transfer gives `bytes` and `status`; unscripted transfers time out empty.
    struct InStep {
        int status;
        std::vector<std::uint8_t> bytes;
    };
    // A step is used up by one read, even if the caller's buffer was too small for its bytes.
    std::deque<InStep> in_script;

    // What happened.
    std::vector<std::string> calls;
    std::vector<ControlCall> controls;
    std::vector<std::vector<std::uint8_t>> out_transfers;
    // One entry per bulk IN transfer, those that time out included, so its size is the number of
    // reads.
    std::vector<unsigned> in_timeouts;
    // Raised by a successful open and lowered as the handle is destroyed; 0 at the end means no
    // handle leaked.
    int open_handles = 0;
};

// Sessions, devices and handles keep a plain reference to the bus, so it must outlive all of them
// and also the factory it gave out.
class FakeUsbBus {
public:
    std::shared_ptr<FakeUsbDevice> add(FakeUsbDevice d = {}) {
        auto p = std::make_shared<FakeUsbDevice>(std::move(d));
        std::lock_guard lk(mu);
        devices.push_back(p);
        return p;
    }
    // One call makes one bulk read: frames joined in `bytes` arrive together, frames from separate
    // calls need a read each.
    void queue_in(const std::shared_ptr<FakeUsbDevice>& d, std::vector<std::uint8_t> bytes, int status = 0) {
        std::lock_guard lk(mu);
        d->in_script.push_back({status, std::move(bytes)});
    }
    // Returns a copy made under the lock, so that a test can look at it while the driver goes on
    // logging.
    std::vector<std::string> calls(const std::shared_ptr<FakeUsbDevice>& d) {
        std::lock_guard lk(mu);
        return d->calls;
    }
    std::size_t in_reads(const std::shared_ptr<FakeUsbDevice>& d) {
        std::lock_guard lk(mu);
        return d->in_timeouts.size();
    }

    can::usb::SessionFactory factory();

    // One lock for the device list, the scripts, the logs and the counters. It is not recursive:
    // code that holds it must not call Handle::note() or the locking methods above.
    std::mutex mu;
    std::vector<std::shared_ptr<FakeUsbDevice>> devices;
    int session_error = 0;
    int list_error = 0;
    // Counts successful starts and never falls, while sessions_alive drops again as a session is
    // destroyed. Together they tell a reused session from one closed and opened anew.
    int sessions_opened = 0;
    int sessions_alive = 0;
};

namespace fake_usb_detail {

using namespace can::usb;

// Shares ownership of the session, so the session lives at least as long as a handle opened from
// it.
class Handle final : public DeviceHandle {
public:
    Handle(FakeUsbBus& bus, std::shared_ptr<FakeUsbDevice> d, std::shared_ptr<Session> s)
        : bus_(bus), d_(std::move(d)), s_(std::move(s)) {}
    // The lock ends with this body, before the members are destroyed. If s_ is the last share,
    // ~Sess can then take the same mutex without a deadlock.
    ~Handle() override {
        std::lock_guard lk(bus_.mu);
        d_->calls.push_back("close");
        --d_->open_handles;
    }
    int set_auto_detach_kernel_driver(bool on) override { return note(fmt::format("auto_detach {}", on), 0); }
    int reset_device() override { return note("reset", d_->reset_error); }
    int claim_interface(std::uint8_t n) override { return note(fmt::format("claim {}", n), d_->claim_error); }
    int release_interface(std::uint8_t n) override { return note(fmt::format("release {}", n), 0); }

    UsbResult<std::size_t> control_transfer(std::uint8_t type, std::uint8_t req, std::uint16_t value,
                                            std::uint16_t index, std::span<std::uint8_t> data,
                                            unsigned timeout_ms) override {
        std::lock_guard lk(bus_.mu);
        d_->calls.push_back(fmt::format("control {:02X} {}", type, req));
        d_->controls.push_back({type, req, value, index, {data.begin(), data.end()}, timeout_ms});
        if (auto it = d_->control_errors.find(req); it != d_->control_errors.end()) return std::unexpected(it->second);
        // Bit 7 of the request type means device to host: C1 is answered here, 41 is not. A 3-byte
        // device_config in a 12-byte buffer gives 3 and leaves the other nine bytes as the caller
        // set them.
        if (type & 0x80) {
            const std::size_t n = std::min(data.size(), d_->device_config.size());
            std::copy_n(d_->device_config.begin(), n, data.begin());
            return n;
        }
        return data.size();
    }

    Transfer bulk_transfer(std::uint8_t ep, std::span<std::uint8_t> data, unsigned timeout_ms) override {
        std::lock_guard lk(bus_.mu);
        if (ep & 0x80) {
            d_->in_timeouts.push_back(timeout_ms);
            // No waiting: an unscripted read reports its timeout at once, which keeps tests that
            // count reads fast.
            if (d_->in_script.empty()) return {kErrorTimeout, 0};
            auto step = std::move(d_->in_script.front());
            d_->in_script.pop_front();
            const std::size_t n = std::min(step.bytes.size(), data.size());
            std::copy_n(step.bytes.begin(), n, data.begin());
            // Status and bytes are independent, so a step can time out and still deliver a whole
            // frame.
            return {step.status, n};
        }
        d_->calls.push_back(fmt::format("bulk_out {:02X} {} {}", ep, data.size(), timeout_ms));
        FakeUsbDevice::OutStep step{0, data.size()};
        if (!d_->out_script.empty()) {
            step = d_->out_script.front();
            d_->out_script.pop_front();
        }
        const std::size_t n = std::min(step.moved, data.size());
        // Keeps just the bytes that moved. With 80 bytes offered and 30 moved, 30 are stored and
        // reported, and joining the entries gives what reached the device.
        d_->out_transfers.emplace_back(data.begin(), data.begin() + n);
        return {step.status, n};
    }

    UsbResult<std::vector<std::uint8_t>> string_descriptor_ascii(std::uint8_t index) override {
        std::lock_guard lk(bus_.mu);
        auto it = d_->strings.find(index);
        if (it == d_->strings.end()) return std::unexpected(kErrorPipe);
        return it->second;
    }

private:
    // Takes the lock itself, so callers must not hold it. The call is logged whatever its result.
    int note(std::string call, int result) {
        std::lock_guard lk(bus_.mu);
        d_->calls.push_back(std::move(call));
        return result;
    }

    FakeUsbBus& bus_;
    std::shared_ptr<FakeUsbDevice> d_;
    std::shared_ptr<Session> s_;
};

class Dev final : public Device {
public:
    Dev(FakeUsbBus& bus, std::shared_ptr<FakeUsbDevice> d, std::shared_ptr<Session> s)
        : bus_(bus), d_(std::move(d)), s_(std::move(s)) {}
    UsbResult<DeviceDescriptor> descriptor() override {
        if (d_->descriptor_error) return std::unexpected(d_->descriptor_error);
        return d_->descriptor;
    }
    UsbResult<ConfigDescriptor> active_config() override {
        if (d_->config_error) return std::unexpected(d_->config_error);
        return d_->config;
    }
    UsbResult<std::unique_ptr<DeviceHandle>> open() override {
        std::lock_guard lk(bus_.mu);
        d_->calls.push_back("open");
        // A refused open is in the log but does not count as an open handle.
        if (d_->open_error) return std::unexpected(d_->open_error);
        ++d_->open_handles;
        return std::make_unique<Handle>(bus_, d_, s_);
    }
    std::uint8_t bus_number() override { return d_->bus; }
    std::uint8_t address() override { return d_->address; }

private:
    FakeUsbBus& bus_;
    std::shared_ptr<FakeUsbDevice> d_;
    std::shared_ptr<Session> s_;
};

// Hands a share of itself to each Dev, which works only while a shared_ptr owns it; the factory
// therefore creates it with make_shared.
class Sess final : public Session, public std::enable_shared_from_this<Sess> {
public:
    explicit Sess(FakeUsbBus& bus) : bus_(bus) {}
    ~Sess() override {
        std::lock_guard lk(bus_.mu);
        --bus_.sessions_alive;
    }
    UsbResult<std::vector<std::unique_ptr<Device>>> devices() override {
        std::lock_guard lk(bus_.mu);
        if (bus_.list_error) return std::unexpected(bus_.list_error);
        std::vector<std::unique_ptr<Device>> out;
        for (const auto& d : bus_.devices) out.push_back(std::make_unique<Dev>(bus_, d, shared_from_this()));
        return out;
    }

private:
    FakeUsbBus& bus_;
};

}  // namespace fake_usb_detail

// Defined down here because it needs Sess as a complete type. A scripted start error returns
// before the counters move.
inline can::usb::SessionFactory FakeUsbBus::factory() {
    return [this]() -> can::usb::UsbResult<std::shared_ptr<can::usb::Session>> {
        std::lock_guard lk(mu);
        if (session_error) return std::unexpected(session_error);
        ++sessions_opened;
        ++sessions_alive;
        return std::make_shared<fake_usb_detail::Sess>(*this);
    };
}

}  // namespace qv::testing
