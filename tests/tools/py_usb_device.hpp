// A USB bus of one device played by a Python object (sim/nermont_adapter.py), behind the USB
// interface of the CAN adapter. Each call takes the interpreter lock for the Python call only;
// a Python exception becomes an I/O error. The object provides:
//   vendor_id, product_id, endpoints [(address, attributes)]   attributes
//   auto_detach(on) reset() claim(n) release(n)                -> int (0 or a libusb code)
//   control(request_type, request, value, index, data)          -> bytes read (IN: data is the
//                                                                  length) or bytes written
//   bulk_out(endpoint, data) -> bytes moved     bulk_in(endpoint, size, timeout_ms) -> bytes
#pragma once

#include <memory>
#include <string>

#include "can/usb.hpp"
#include "python/binding/convert.hpp"
#include "python/binding/py.hpp"

namespace qv::probe {

// Plays a USB bus of one device by turning transport calls into method calls and attribute reads
// on a Python object. python_usb_sessions returns a factory whose sessions list one Dev, and
// opening that Dev gives a Handle for the transfers. They all share one PyUsbDevice, whose with()
// is the single way to the object and turns a failed Python call into a caller-chosen fallback.
// Dev and Handle also hold their Session, so it lives at least as long as they do.
class PyUsbDevice {
public:
    explicit PyUsbDevice(py::Ref obj) : obj_(std::move(obj)) {}

    // Runs `f(object)` under the interpreter lock; a Python error gives `fallback`.
    template <typename F, typename R>
    R with(F&& f, R fallback) {
        // If the lock is not obtained, the fallback goes back before any Python call is made. The
        // guard sits outside the try block so that it is still held when the handler clears the
        // error.
        py::Gil gil;
        if (!gil) return fallback;
        try {
            return f(obj_.get());
        } catch (const py::ErrorAlreadySet&) {
            // A pending exception left on this thread would surface in the next, unrelated Python
            // call. Other C++ exception types are not caught here and pass to the caller.
            PyErr_Clear();
            return fallback;
        }
    }
    // An empty `arg` means the method is called with no argument at all, not with None. The
    // object's own return code passes through unchanged.
    int int_call(const char* name, py::Ref arg = {}) {
        return with(
            [&](PyObject* o) {
                py::Ref r = arg ? py::call_method(o, name, arg.get()) : py::call_method(o, name);
                return py::extract<int>(r.get());
            },
            int{can::usb::kErrorIo});
    }

private:
    py::Handle obj_;
};

namespace py_usb_detail {

using namespace can::usb;

// Copies the content out, so the result outlives the Python object. The explicit length keeps
// embedded zero bytes, and an object that is not bytes raises, which with() turns into its
// fallback.
std::string bytes_of(PyObject* o) {
    char* p = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(o, &p, &n) < 0) throw py::ErrorAlreadySet{};
    return std::string(p, static_cast<std::size_t>(n));
}

py::Ref py_bytes(std::span<const std::uint8_t> b) {
    return py::bytes(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

class Handle final : public DeviceHandle {
public:
    Handle(std::shared_ptr<PyUsbDevice> d, std::shared_ptr<Session> s) : d_(std::move(d)), s_(std::move(s)) {}
    int set_auto_detach_kernel_driver(bool on) override {
        return d_->int_call("auto_detach", py::Ref::borrow(on ? Py_True : Py_False));
    }
    int reset_device() override { return d_->int_call("reset"); }
    int claim_interface(std::uint8_t n) override { return d_->int_call("claim", py::to_py(int{n})); }
    int release_interface(std::uint8_t n) override { return d_->int_call("release", py::to_py(int{n})); }

    // Bit 7 of the request type gives the direction: 0xC0 reads into `data`, 0x40 sends it. The
    // timeout is not passed to the Python object.
    UsbResult<std::size_t> control_transfer(std::uint8_t type, std::uint8_t req, std::uint16_t value,
                                            std::uint16_t index, std::span<std::uint8_t> data, unsigned) override {
        return d_->with(
            [&](PyObject* o) -> UsbResult<std::size_t> {
                const bool in = type & 0x80;
                py::Ref arg = in ? py::to_py(data.size()) : py_bytes(data);
                py::Ref r = py::call_method(o, "control", py::to_py(int{type}).get(), py::to_py(int{req}).get(),
                                            py::to_py(int{value}).get(), py::to_py(int{index}).get(), arg.get());
                // For an OUT transfer the object's count is returned as it is, without the cap
                // that bulk OUT applies.
                if (!in) return py::extract<std::size_t>(r.get());
                const std::string got = bytes_of(r.get());
                // The reply may be longer than the caller's buffer, so the copy is capped: 8 bytes
                // for a 4-byte buffer store 4 and return 4, and the rest is dropped.
                const std::size_t n = std::min(got.size(), data.size());
                std::copy_n(got.begin(), n, data.begin());
                return n;
            },
            UsbResult<std::size_t>(std::unexpected(kErrorIo)));
    }

    Transfer bulk_transfer(std::uint8_t ep, std::span<std::uint8_t> data, unsigned timeout_ms) override {
        return d_->with(
            [&](PyObject* o) -> Transfer {
                // Bit 7 of the endpoint address is the direction, so 0x01 takes this OUT branch
                // and 0x81 the read below. Only the read receives the timeout.
                if (!(ep & 0x80)) {
                    py::Ref r = py::call_method(o, "bulk_out", py::to_py(int{ep}).get(), py_bytes(data).get());
                    const auto n = std::min(py::extract<std::size_t>(r.get()), data.size());
                    // A partial write is a timeout that still tells how much moved: 3 of 8 bytes
                    // gives {kErrorTimeout, 3}. Because the count is capped above, a larger answer
                    // from the object counts as a full write.
                    return {n == data.size() ? 0 : kErrorTimeout, n};
                }
                py::Ref r = py::call_method(o, "bulk_in", py::to_py(int{ep}).get(), py::to_py(data.size()).get(),
                                            py::to_py(timeout_ms).get());
                const std::string got = bytes_of(r.get());
                const std::size_t n = std::min(got.size(), data.size());
                std::copy_n(got.begin(), n, data.begin());
                // Empty bytes from the object stand for a timeout. A short but non-empty read is a
                // success with its real length.
                return {n == 0 ? kErrorTimeout : 0, n};
            },
            Transfer{kErrorIo, 0});
    }

    // Answers without asking the Python object, which has no method for string descriptors.
    UsbResult<std::vector<std::uint8_t>> string_descriptor_ascii(std::uint8_t) override {
        return std::unexpected(kErrorNotSupported);
    }

private:
    std::shared_ptr<PyUsbDevice> d_;
    std::shared_ptr<Session> s_;
};

class Dev final : public Device {
public:
    Dev(std::shared_ptr<PyUsbDevice> d, std::shared_ptr<Session> s) : d_(std::move(d)), s_(std::move(s)) {}
    UsbResult<DeviceDescriptor> descriptor() override {
        return d_->with(
            [](PyObject* o) -> UsbResult<DeviceDescriptor> {
                // Only the two ids come from the object; the other fields keep the defaults of
                // DeviceDescriptor.
                DeviceDescriptor desc;
                desc.vendor_id = py::extract<std::uint16_t>(py::getattr(o, "vendor_id").get());
                desc.product_id = py::extract<std::uint16_t>(py::getattr(o, "product_id").get());
                return desc;
            },
            UsbResult<DeviceDescriptor>(std::unexpected(kErrorIo)));
    }
    UsbResult<ConfigDescriptor> active_config() override {
        return d_->with(
            [](PyObject* o) -> UsbResult<ConfigDescriptor> {
                AltSetting alt;
                // Each entry must be an (address, attributes) pair; an entry of another length is
                // skipped without an error.
                for (const auto& ep :
                     py::extract<std::vector<std::vector<std::uint8_t>>>(py::getattr(o, "endpoints").get()))
                    if (ep.size() == 2) alt.endpoints.push_back(Endpoint{ep[0], ep[1]});
                // The endpoints all go into one interface with one alternate setting, whatever the
                // object lists.
                return ConfigDescriptor{{Interface{{alt}}}};
            },
            UsbResult<ConfigDescriptor>(std::unexpected(kErrorIo)));
    }
    // Opening makes no Python call and cannot report a USB error. Handles opened one after another
    // act on the same object, so its state carries over.
    UsbResult<std::unique_ptr<DeviceHandle>> open() override { return std::make_unique<Handle>(d_, s_); }
    std::uint8_t bus_number() override { return 1; }
    std::uint8_t address() override { return 1; }

private:
    std::shared_ptr<PyUsbDevice> d_;
    std::shared_ptr<Session> s_;
};

// Must be owned by a shared_ptr, as python_usb_sessions makes it: devices() calls
// shared_from_this(), which throws std::bad_weak_ptr otherwise.
class Sess final : public Session, public std::enable_shared_from_this<Sess> {
public:
    explicit Sess(std::shared_ptr<PyUsbDevice> d) : d_(std::move(d)) {}
    UsbResult<std::vector<std::unique_ptr<Device>>> devices() override {
        std::vector<std::unique_ptr<Device>> out;
        out.push_back(std::make_unique<Dev>(d_, shared_from_this()));
        return out;
    }

private:
    std::shared_ptr<PyUsbDevice> d_;
};

}  // namespace py_usb_detail

// Sessions that list the one device `obj` plays.
inline can::usb::SessionFactory python_usb_sessions(py::Ref obj) {
    // Created once, outside the lambda, so that sessions from repeated factory calls reach the
    // same Python object. It stays alive while the factory or anything made from it does.
    auto d = std::make_shared<PyUsbDevice>(std::move(obj));
    return [d]() -> can::usb::UsbResult<std::shared_ptr<can::usb::Session>> {
        return std::make_shared<py_usb_detail::Sess>(d);
    };
}

}  // namespace qv::probe
