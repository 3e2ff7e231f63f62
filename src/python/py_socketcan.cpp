// Module functions of the SocketCAN transport.
#include <optional>
#include <string>

#include "can/socketcan.hpp"
#include "python/module_items.hpp"
#include "python/py_blocking.hpp"
#include "utils/logging.hpp"

namespace qv::python {

namespace {

constexpr const char* kTarget = "qv_halvex_sdk::python::py_socketcan";

// Shared body of the two init functions. The canfd flag selects the device mode and also the word
// used in the error and log texts, so the two cannot disagree.
void init_socketcan(const std::optional<std::string>& iface, bool canfd) {
    const char* mode = canfd ? "CANFD" : "CAN";
    // The name is resolved once, before opening, so the open call, the exception and the log line
    // all speak of the same interface, even when the caller passed None.
    const std::string name = can::socketcan_interface(iface);
    // The lambda may capture by reference because run_blocking hands back its result while this
    // frame is still alive. The success line below has no condition of its own, so it relies on
    // py::raise leaving the function.
    if (auto opened = run_blocking([&] { return can::open_socketcan_device(name, canfd); }); !opened)
        py::raise(PyExc_RuntimeError, "Failed to initialize SocketCAN {} device on {}: {}", mode, name,
                  opened.error().chain());
    QV_INFO(kTarget, "SocketCAN {} device initialized: iface={}", mode, name);
}

// Python sees one function per mode, so the flag is fixed here and is not an argument of the call.
// An omitted iface arrives as an empty optional.
void init_socketcan_can(std::optional<std::string> iface) { init_socketcan(iface, false); }
void init_socketcan_canfd(std::optional<std::string> iface) { init_socketcan(iface, true); }

// Joins adjacent string literals at compile time, so summary must itself be a literal and not a
// variable.
#define QV_SOCKETCAN_INIT_DOC(summary)                                                                   \
    summary "\n\nArgs:\n    iface: Interface name (e.g. \"can0\"). If None, uses HALVEX_SOCKETCAN_IFACE env " \
            "var or \"can0\"\n\nRaises:\n    RuntimeError: Initialization failed or not on Linux"

constexpr py::FnSpec kInitSocketcanCan{"init_socketcan_can", "(iface=None)",
                                       QV_SOCKETCAN_INIT_DOC("Initialize SocketCAN CAN 2.0 device (Linux only)")};
constexpr py::FnSpec kInitSocketcanCanfd{"init_socketcan_canfd", "(iface=None)",
                                         QV_SOCKETCAN_INIT_DOC("Initialize SocketCAN CANFD device (Linux only)")};
#undef QV_SOCKETCAN_INIT_DOC

void close_socketcan() {
    // Waits for a receive attempt that holds the socket.
    run_blocking([] { can::close_socketcan_device(); });
}
constexpr py::FnSpec kCloseSocketcan{"close_socketcan", "()", "Close SocketCAN device (Linux only)", nullptr, true};

// Called directly, without the run_blocking used for opening and closing. Its iface has no
// default, so None does not select an interface here.
bool is_socketcan_available(std::string iface) { return can::socketcan_interface_up(iface); }
constexpr py::FnSpec kIsSocketcanAvailable{
    "is_socketcan_available", "(iface)",
    "Check if SocketCAN interface is available (Linux only)\n\nArgs:\n    iface: Interface name (e.g. \"can0\")\n\n"
    "Returns:\n    bool: True if interface exists and is up"};

}  // namespace

// The functions and specs above have internal linkage; these four item functions are how the
// module definition reaches them.
py::ModuleItem init_socketcan_can_item() { return py::function_item<&init_socketcan_can, kInitSocketcanCan>(); }
py::ModuleItem init_socketcan_canfd_item() { return py::function_item<&init_socketcan_canfd, kInitSocketcanCanfd>(); }
py::ModuleItem close_socketcan_item() { return py::function_item<&close_socketcan, kCloseSocketcan>(); }
py::ModuleItem is_socketcan_available_item() {
    return py::function_item<&is_socketcan_available, kIsSocketcanAvailable>();
}

}  // namespace qv::python
