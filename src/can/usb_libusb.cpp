// The USB interface over libusb-1.0.
#include <libusb.h>

#include <limits>
#include <utility>

#include "can/usb.hpp"

namespace qv::can::usb {

// A switch over string literals, so the returned pointer stays valid for the life of the program
// and is not to be freed. kErrorOther (-99) has no case of its own and takes the default branch,
// as does a code that is no error, such as 0.
const char* error_text(int code) {
    switch (code) {
        case kErrorIo: return "Input/Output Error";
        case kErrorInvalidParam: return "Invalid parameter";
        case kErrorAccess: return "Access denied (insufficient permissions)";
        case kErrorNoDevice: return "No such device (it may have been disconnected)";
        case kErrorNotFound: return "Entity not found";
        case kErrorBusy: return "Resource busy";
        case kErrorTimeout: return "Operation timed out";
        case kErrorOverflow: return "Overflow";
        case kErrorPipe: return "Pipe error";
        case kErrorInterrupted: return "System call interrupted (perhaps due to signal)";
        case kErrorNoMem: return "Insufficient memory";
        case kErrorNotSupported: return "Operation not supported or unimplemented on this platform";
        default: return "Other error";
    }
}

namespace {

// Owns the libusb context. Each device it lists holds a shared_ptr to it, and so does each handle
// opened from such a device, so libusb_exit runs only after the last of them is gone. It must
// itself be owned by a shared_ptr, because devices() calls shared_from_this().
class LibusbSession final : public Session, public std::enable_shared_from_this<LibusbSession> {
public:
    explicit LibusbSession(libusb_context* ctx) : ctx_(ctx) {}
    ~LibusbSession() override { libusb_exit(ctx_); }
    LibusbSession(const LibusbSession&) = delete;
    LibusbSession& operator=(const LibusbSession&) = delete;

    UsbResult<std::vector<std::unique_ptr<Device>>> devices() override;

private:
    libusb_context* ctx_;
};

// Owns an open libusb handle. The destructor body runs before the members are destroyed, so
// libusb_close still finds a live context even when this handle holds the last reference to the
// session.
class LibusbHandle final : public DeviceHandle {
public:
    LibusbHandle(libusb_device_handle* h, std::shared_ptr<Session> session) : h_(h), session_(std::move(session)) {}
    ~LibusbHandle() override { libusb_close(h_); }
    LibusbHandle(const LibusbHandle&) = delete;
    LibusbHandle& operator=(const LibusbHandle&) = delete;

    int set_auto_detach_kernel_driver(bool enable) override {
        return libusb_set_auto_detach_kernel_driver(h_, enable ? 1 : 0);
    }
    int reset_device() override { return libusb_reset_device(h_); }
    int claim_interface(std::uint8_t n) override { return libusb_claim_interface(h_, n); }
    int release_interface(std::uint8_t n) override { return libusb_release_interface(h_, n); }

    UsbResult<std::size_t> control_transfer(std::uint8_t request_type, std::uint8_t request, std::uint16_t value,
                                            std::uint16_t index, std::span<std::uint8_t> data,
                                            unsigned timeout_ms) override {
        // The length field of a control transfer has 16 bits. Without this test the cast below
        // would turn a span of 65536 bytes into a length of 0.
        if (data.size() > std::numeric_limits<std::uint16_t>::max()) return std::unexpected(kErrorInvalidParam);
        const int r = libusb_control_transfer(h_, request_type, request, value, index, data.data(),
                                              static_cast<std::uint16_t>(data.size()), timeout_ms);
        // libusb returns the byte count and the error in one int: 18 means 18 bytes moved, -7 a
        // timeout.
        if (r < 0) return std::unexpected(r);
        return static_cast<std::size_t>(r);
    }

    Transfer bulk_transfer(std::uint8_t endpoint, std::span<std::uint8_t> data, unsigned timeout_ms) override {
        // libusb takes the length as an int, so a larger span is refused before anything is sent.
        if (data.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return {kErrorInvalidParam, 0};
        int moved = 0;
        const int r =
            libusb_bulk_transfer(h_, endpoint, data.data(), static_cast<int>(data.size()), &moved, timeout_ms);
        // Status and count are passed on side by side, as a timeout does not undo what has moved:
        // if 512 bytes went through before it, the result is {-7, 512}. A caller that repeats the
        // whole buffer would send those bytes twice.
        return {r, moved > 0 ? static_cast<std::size_t>(moved) : 0};
    }

    UsbResult<std::vector<std::uint8_t>> string_descriptor_ascii(std::uint8_t index) override {
        std::vector<std::uint8_t> buf(255);
        const int r = libusb_get_string_descriptor_ascii(h_, index, buf.data(), static_cast<int>(buf.size()));
        if (r < 0) return std::unexpected(r);
        // On success r is the number of characters written, so the vector shrinks from 255 to the
        // text itself, with no terminator counted.
        buf.resize(static_cast<std::size_t>(r));
        return buf;
    }

private:
    libusb_device_handle* h_;
    std::shared_ptr<Session> session_;
};

// Holds its own reference to the libusb device, which keeps dev_ valid after the list it came from
// is freed. As in the handle, the destructor body gives up the reference while session_ still
// keeps the context.
class LibusbDevice final : public Device {
public:
    // Takes a reference of `dev`.
    LibusbDevice(libusb_device* dev, std::shared_ptr<Session> session)
        : dev_(libusb_ref_device(dev)), session_(std::move(session)) {}
    ~LibusbDevice() override { libusb_unref_device(dev_); }
    LibusbDevice(const LibusbDevice&) = delete;
    LibusbDevice& operator=(const LibusbDevice&) = delete;

    UsbResult<DeviceDescriptor> descriptor() override {
        libusb_device_descriptor d{};
        if (const int r = libusb_get_device_descriptor(dev_, &d); r < 0) return std::unexpected(r);
        return DeviceDescriptor{d.idVendor, d.idProduct, d.iManufacturer, d.iProduct, d.iSerialNumber};
    }

    // Copies the parts of libusb's descriptor tree that the interface exposes into plain vectors,
    // so the result stays valid after the tree is freed. On an error libusb has allocated nothing,
    // and the early return has nothing to release.
    UsbResult<ConfigDescriptor> active_config() override {
        libusb_config_descriptor* c = nullptr;
        if (const int r = libusb_get_active_config_descriptor(dev_, &c); r < 0) return std::unexpected(r);
        ConfigDescriptor out;
        for (int i = 0; i < c->bNumInterfaces; ++i) {
            const libusb_interface& itf = c->interface[i];
            // The reference stays valid while it is filled, because the outer vector grows only on
            // the next pass. The same holds for oa below.
            Interface& o = out.interfaces.emplace_back();
            for (int a = 0; a < itf.num_altsetting; ++a) {
                const libusb_interface_descriptor& alt = itf.altsetting[a];
                AltSetting& oa = o.alt_settings.emplace_back();
                oa.interface_number = alt.bInterfaceNumber;
                for (int e = 0; e < alt.bNumEndpoints; ++e)
                    oa.endpoints.push_back(Endpoint{alt.endpoint[e].bEndpointAddress, alt.endpoint[e].bmAttributes});
            }
        }
        libusb_free_config_descriptor(c);
        return out;
    }

    UsbResult<std::unique_ptr<DeviceHandle>> open() override {
        libusb_device_handle* h = nullptr;
        if (const int r = libusb_open(dev_, &h); r < 0) return std::unexpected(r);
        // The handle gets its own share of the session, so it may outlive this device object.
        return std::make_unique<LibusbHandle>(h, session_);
    }

    std::uint8_t bus_number() override { return libusb_get_bus_number(dev_); }
    std::uint8_t address() override { return libusb_get_device_address(dev_); }

private:
    libusb_device* dev_;
    std::shared_ptr<Session> session_;
};

// Turns libusb's list into owning objects. An empty list is a success with an empty vector; only a
// negative count is an error.
UsbResult<std::vector<std::unique_ptr<Device>>> LibusbSession::devices() {
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx_, &list);
    if (n < 0) return std::unexpected(static_cast<int>(n));
    std::vector<std::unique_ptr<Device>> out;
    out.reserve(static_cast<std::size_t>(n));
    for (ssize_t i = 0; i < n; ++i) out.push_back(std::make_unique<LibusbDevice>(list[i], shared_from_this()));
    // The 1 drops the list's own reference to each device. This has to follow the loop, in which
    // each LibusbDevice took a reference of its own; before it, the pointers could already be
    // dead.
    libusb_free_device_list(list, 1);
    return out;
}

}  // namespace

// A failed init leaves no context to release. From here on the session owns the context, and
// make_shared sets up what shared_from_this() needs later.
UsbResult<std::shared_ptr<Session>> open_libusb_session() {
    libusb_context* ctx = nullptr;
    if (const int r = libusb_init(&ctx); r < 0) return std::unexpected(r);
    return std::make_shared<LibusbSession>(ctx);
}

}  // namespace qv::can::usb
