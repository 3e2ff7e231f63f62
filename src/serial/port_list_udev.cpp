// Serial ports from libudev. Attributes are read from sysfs, so this also works where the
// udev database is absent (containers).
#include <libudev.h>

#include <charconv>
#include <memory>

#include "serial/port_list.hpp"

namespace qv::serial {

namespace {

struct UdevDeleter {
    void operator()(udev* u) const { udev_unref(u); }
    void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
    void operator()(udev_device* d) const { udev_device_unref(d); }
};
template <typename T>
using UdevPtr = std::unique_ptr<T, UdevDeleter>;

std::optional<std::string> attr(udev_device* dev, const char* name) {
    const char* v = udev_device_get_sysattr_value(dev, name);
    if (!v) return std::nullopt;
    return std::string(v);
}

std::uint16_t hex16(const std::optional<std::string>& s) {
    unsigned v = 0;
    if (s) std::from_chars(s->data(), s->data() + s->size(), v, 16);
    return static_cast<std::uint16_t>(v);
}

PortRecord record_for(udev_device* dev, const char* node) {
    PortRecord rec;
    rec.port_name = node;
    // Parents are owned by the child device: no unref.
    if (udev_device* usb = udev_device_get_parent_with_subsystem_devtype(dev, "usb", "usb_device")) {
        rec.kind = PortKind::Usb;
        rec.vid = hex16(attr(usb, "idVendor"));
        rec.pid = hex16(attr(usb, "idProduct"));
        rec.serial_number = attr(usb, "serial");
        rec.manufacturer = attr(usb, "manufacturer");
        rec.product = attr(usb, "product");
        if (udev_device* intf = udev_device_get_parent_with_subsystem_devtype(dev, "usb", "usb_interface")) {
            if (auto n = attr(intf, "bInterfaceNumber")) rec.interface_number = hex16(n);
        }
    } else if (udev_device_get_parent_with_subsystem_devtype(dev, "pci", nullptr)) {
        rec.kind = PortKind::Pci;
    } else if (udev_device_get_parent_with_subsystem_devtype(dev, "bluetooth", nullptr)) {
        rec.kind = PortKind::Bluetooth;
    }
    return rec;
}

class UdevPortSource final : public PortSource {
public:
    Result<std::vector<PortRecord>> enumerate() override {
        UdevPtr<udev> u(udev_new());
        if (!u) return fail("failed to create udev context");
        UdevPtr<udev_enumerate> en(udev_enumerate_new(u.get()));
        if (!en) return fail("failed to create udev enumeration");
        if (udev_enumerate_add_match_subsystem(en.get(), "tty") < 0 || udev_enumerate_scan_devices(en.get()) < 0) {
            return fail("failed to enumerate tty devices");
        }
        std::vector<PortRecord> ports;
        for (udev_list_entry* e = udev_enumerate_get_list_entry(en.get()); e; e = udev_list_entry_get_next(e)) {
            UdevPtr<udev_device> dev(udev_device_new_from_syspath(u.get(), udev_list_entry_get_name(e)));
            if (!dev) continue;
            const char* node = udev_device_get_devnode(dev.get());
            // Virtual terminals have no parent device; they are not serial ports.
            if (!node || !udev_device_get_parent(dev.get())) continue;
            ports.push_back(record_for(dev.get(), node));
        }
        return ports;
    }
};

}  // namespace

PortSource& system_port_source() {
    static auto* source = new UdevPortSource();
    return *source;
}

}  // namespace qv::serial
