// The module's entry point: the logging bridge, the version line, then every class and
// function in their fixed order.
#include <vector>

#include "python/binding/errors.hpp"
#include "python/module_items.hpp"
#include "python/py_enums.hpp"
#include "python/py_logging.hpp"
#include "python/py_records.hpp"
#include "python/py_shared_buffer.hpp"
#include "utils/logging.hpp"

namespace qv::python {

namespace {

// The logging bridge turns each "::" into a dot, so Python sees the logger
// qv_halvex_sdk.python.py_mod.
constexpr const char* kTarget = "qv_halvex_sdk::python::py_mod";

// Order is part of the API: it is the order of `__all__`.
std::vector<py::ModuleItem> registration_table() {
    // main_mod walks this list from front to back, so the position of a new entry decides where
    // its name appears.
    return {
        // classes
        py::class_item<LogLevel>(),
        py::class_item<MsgType>(),
        py::class_item<HalvexHardwareType>(),
        py::class_item<HalvexProtocolType>(),
        py::class_item<Baudrate>(),
        py::class_item<BaudrateCAN>(),
        py::class_item<HalvexError>(),
        py::class_item<SkuType>(),
        py::class_item<FingerId>(),
        py::class_item<FingerUnitMode>(),
        py::class_item<MotorState>(),
        py::class_item<ContactState>(),
        py::class_item<LedMode>(),
        py::class_item<LedColor>(),
        py::class_item<ForceLevel>(),
        py::class_item<PressState>(),
        py::class_item<ActionSequenceId>(),
        py::class_item<ActionCmd>(),
        py::class_item<ActionStatus>(),
        py::class_item<DfuState>(),
        py::class_item<RegisterAddressV1>(),
        py::class_item<RegisterAddressV2>(),
        py::class_item<ModulusTouchDataType>(),
        py::class_item<TouchVendor>(),
        py::class_item<V3ControlMode>(),
        py::class_item<V3MotorError>(),
        py::class_item<V3Rs485Baudrate>(),
        py::class_item<V3CanFdBaudrate>(),
        device_context_item(),
        py::class_item<SerialPortCfg>(),
        py::class_item<DeviceInfo>(),
        py::class_item<MotorStatusData>(),
        py::class_item<MotorSettings>(),
        py::class_item<TouchRawData>(),
        py::class_item<TouchFingerItem>(),
        py::class_item<TouchSensorItem>(),
        py::class_item<LedInfo>(),
        py::class_item<ButtonPressEvent>(),
        py::class_item<ActionSequenceItem>(),
        py::class_item<ActionSequence>(),
        py::class_item<TurboConfig>(),
        py::class_item<V3MotorStatusData>(),
        py::class_item<V3TouchData>(),
        py::class_item<FingertipPose>(),
        py::class_item<halvex::MotorStatusBuffer>(),
        py::class_item<halvex::V3MotorStatusBuffer>(),
        py::class_item<halvex::V3TouchDataBuffer>(),
        py::class_item<halvex::TouchStatusBuffer>(),
        py::class_item<halvex::PressureSummaryBuffer>(),
        py::class_item<halvex::PressureDetailedBuffer>(),
        py::class_item<halvex::Force3DTouchDataBuffer>(),
        py::class_item<halvex::ArrayPressureTouchDataBuffer>(),
        data_collector_item(),
        // functions
        get_sdk_version_item(),
        init_logging_item(),
        available_usb_ports_item(),
        list_available_ports_item(),
        modbus_open_item(),
        modbus_close_item(),
        protobuf_open_item(),
        init_device_handler_item(),
        close_device_handler_item(),
        detected_device_item(),
        auto_detect_item(),
        auto_detect_device_item(),
        auto_detect_modbus_zelto1_item(),
        auto_detect_modbus_zelto2_item(),
        auto_detect_modbus_zelto3_item(),
        init_from_detected_item(),
        zqwl_device_info_item(),
        list_zqwl_devices_item(),
        init_zqwl_can_item(),
        init_zqwl_canfd_item(),
        close_zqwl_item(),
        scan_can_devices_item(),
        scan_canfd_devices_item(),
        init_socketcan_can_item(),
        init_socketcan_canfd_item(),
        close_socketcan_item(),
        is_socketcan_available_item(),
        set_can_tx_callback_item(),
        set_can_rx_callback_item(),
        set_modbus_read_input_callback_item(),
        set_modbus_read_holding_callback_item(),
        set_modbus_write_callback_item(),
        set_v3_protocol_item(),
        get_v3_protocol_item(),
    };
}

// Runs as an atexit callback, while the interpreter is still whole. Both parameters are there only
// because the C function type asks for them.
PyObject* on_exit(PyObject*, PyObject*) {
    // From here on, worker threads must not call into the interpreter.
    py::shut_out_worker_threads(2000);
    Py_RETURN_NONE;
}

// Has static storage because the function object keeps a pointer to this definition and does not
// copy it.
PyMethodDef g_on_exit_def{"_qv_halvex_sdk_exit", &on_exit, METH_NOARGS, nullptr};

// atexit keeps its own reference to the function, so the local Ref may drop its one. Callbacks run
// in reverse order of registration, so hooks that a script registers after importing this module
// run before on_exit.
void register_exit_hook() {
    py::Ref atexit = py::Ref::check(PyImport_ImportModule("atexit"));
    py::Ref fn = py::Ref::check(PyCFunction_NewEx(&g_on_exit_def, nullptr, nullptr));
    py::call_method(atexit.get(), "register", fn.get());
}

// The order matters: the bridge comes first so that the version line can reach Python's logging,
// and the exit hook comes last, so an earlier step that throws leaves no hook behind.
void main_mod(PyObject* module) {
    install_logging_bridge();
    // Made now, under the lock: worker threads use it later to report panics.
    if (!py::panic_exception_type()) throw py::ErrorAlreadySet{};
    QV_INFO(kTarget, "qv_halvex_sdk version: {}", kSdkVersion);
    // Registration happens in table order, and an exception from one item ends the initialisation
    // with the later ones not added.
    for (const auto& item : registration_table()) item.add(module);
    register_exit_hook();
}

// The size of -1 tells Python that the module keeps its state in globals and does not support
// sub-interpreters. The method table is null because main_mod adds the functions itself.
PyModuleDef g_module_def = {PyModuleDef_HEAD_INIT, "main_mod", nullptr, -1, nullptr,
                            nullptr, nullptr, nullptr, nullptr};

// Stays null until main_mod has succeeded, which makes it the marker for the check in
// PyInit_main_mod.
PyObject* g_module = nullptr;  // the module once initialised; never released

}  // namespace

}  // namespace qv::python

// Python finds this function by name: the part after PyInit_ must equal the last part of the
// module's import name.
PyMODINIT_FUNC PyInit_main_mod() {
    using namespace qv;
    // C++ exceptions must not travel into the interpreter's C code. The null given as the last
    // argument is the result that tells the import machinery of a failure.
    return py::boundary(
        []() -> PyObject* {
            if (python::g_module) {
                py::raise(PyExc_ImportError,
                          "qv_halvex_sdk.main_mod may only be initialized once per interpreter process");
            }
            // Owned by a Ref during setup, so the half-built module is dropped if main_mod throws.
            py::Ref module = py::Ref::check(PyModule_Create(&python::g_module_def));
            python::main_mod(module.get());
            // Two references are needed: the clone stays in g_module for good, and the original
            // goes to the interpreter as the return value.
            python::g_module = module.clone().release();
            return module.release();
        },
        static_cast<PyObject*>(nullptr));
}
