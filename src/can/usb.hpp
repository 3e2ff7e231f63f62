// The few USB operations the USB CAN FD adapter needs, as a small interface of our own: the
// product implements it over libusb-1.0 (usb_libusb.cpp), tests script a device behind it.
// Errors are libusb's negative codes; their texts come from our own table, not from
// libusb_strerror (whose text depends on the locale).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace qv::can::usb {

// libusb's error codes.
enum ErrorCode : int {
    kErrorIo = -1,
    kErrorInvalidParam = -2,
    kErrorAccess = -3,
    kErrorNoDevice = -4,
    kErrorNotFound = -5,
    kErrorBusy = -6,
    kErrorTimeout = -7,
    kErrorOverflow = -8,
    kErrorPipe = -9,
    kErrorInterrupted = -10,
    kErrorNoMem = -11,
    kErrorNotSupported = -12,
    kErrorOther = -99,
};

// The text of a libusb error code ("Other error" for a code outside the table).
const char* error_text(int code);

template <typename T>
using UsbResult = std::expected<T, int>;

struct DeviceDescriptor {
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::uint8_t manufacturer_index = 0;
    std::uint8_t product_index = 0;
    std::uint8_t serial_number_index = 0;
};

struct Endpoint {
    std::uint8_t address = 0;     // bit 7 set: IN
    std::uint8_t attributes = 0;  // bits 0-1: transfer type (2 bulk)
    bool is_bulk() const { return (attributes & 0x3) == 2; }
    bool is_in() const { return (address & 0x80) != 0; }
};

struct AltSetting {
    std::uint8_t interface_number = 0;
    std::vector<Endpoint> endpoints;
};

struct Interface {
    std::vector<AltSetting> alt_settings;
};

struct ConfigDescriptor {
    std::vector<Interface> interfaces;
};

// One transfer: 0 or an error code, and the bytes moved (also when it timed out part way).
struct Transfer {
    int status = 0;
    std::size_t transferred = 0;
};

class DeviceHandle {
public:
    virtual ~DeviceHandle() = default;  // closes the device
    virtual int set_auto_detach_kernel_driver(bool enable) = 0;
    virtual int reset_device() = 0;
    virtual int claim_interface(std::uint8_t interface_number) = 0;
    virtual int release_interface(std::uint8_t interface_number) = 0;
    // Bytes moved, or an error code. The direction is bit 7 of `request_type`.
    virtual UsbResult<std::size_t> control_transfer(std::uint8_t request_type, std::uint8_t request,
                                                    std::uint16_t value, std::uint16_t index,
                                                    std::span<std::uint8_t> data, unsigned timeout_ms) = 0;
    // The direction is bit 7 of `endpoint`.
    virtual Transfer bulk_transfer(std::uint8_t endpoint, std::span<std::uint8_t> data, unsigned timeout_ms) = 0;
    // The bytes of a string descriptor in ASCII (at most 255).
    virtual UsbResult<std::vector<std::uint8_t>> string_descriptor_ascii(std::uint8_t index) = 0;
};

class Device {
public:
    virtual ~Device() = default;
    virtual UsbResult<DeviceDescriptor> descriptor() = 0;
    virtual UsbResult<ConfigDescriptor> active_config() = 0;
    virtual UsbResult<std::unique_ptr<DeviceHandle>> open() = 0;
    virtual std::uint8_t bus_number() = 0;
    virtual std::uint8_t address() = 0;
};

// A USB session (a libusb context). Devices and handles keep their session alive.
class Session {
public:
    virtual ~Session() = default;
    virtual UsbResult<std::vector<std::unique_ptr<Device>>> devices() = 0;
};

using SessionFactory = std::function<UsbResult<std::shared_ptr<Session>>()>;

// A new libusb session; fails with a code (not a crash) where libusb cannot start, as on a
// machine without /dev/bus/usb.
UsbResult<std::shared_ptr<Session>> open_libusb_session();

}  // namespace qv::can::usb
