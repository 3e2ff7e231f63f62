// DeviceContext methods of the pressure ("modulus"), Force3D and array-pressure sensors. The
// Force3D and array-pressure results are plain dicts, built on the event loop's thread.
#include "halvex/api/array_pressure_touch.hpp"
#include "halvex/api/force3d_touch.hpp"
#include "halvex/api/touch_sensor.hpp"
#include "python/device_methods.hpp"
#include "python/py_device_call.hpp"
#include "python/py_enums.hpp"

namespace qv::python {

// Results that reach Python as dicts rather than as objects of a data class.
struct Force3DSummaryDict {
    // Holds the complete reading, although the conversion below takes just the summary of each
    // finger from it.
    Force3DTouchData data;
};
// A type of its own, so that the conversion to Python is chosen by this wrapper and not by the
// vector inside it. The order of the points becomes the order of the list.
struct Force3DPointDicts {
    std::vector<Force3DPoint> points;
};
struct ArrayPressureDict {
    // Carries both parts of the reading, the status and the register values, which become the two
    // keys of the outer dict.
    ArrayPressureTouchData data;
};

}  // namespace qv::python

namespace qv::py {

namespace {

// PyDict_SetItemString does not take over the caller's reference; the dict adds its own. Callers
// may therefore pass a temporary Ref that is released at the end of the statement. On failure the
// Python error is already set, and the exception just carries it outwards.
void set_item(const Ref& dict, const char* key, const Ref& value) {
    if (PyDict_SetItemString(dict.get(), key, value.get()) < 0) throw ErrorAlreadySet{};
}

// PyDict_New returns null when memory runs out, so the result goes through the checked constructor
// before anyone uses it.
Ref new_dict() { return Ref::check(PyDict_New()); }

// {"fx": int, "fy": int, "fz": int}, in this order.
Ref point_dict(const Force3DPoint& p) {
    Ref d = new_dict();
    set_item(d, "fx", to_py(p.fx));
    set_item(d, "fy", to_py(p.fy));
    set_item(d, "fz", to_py(p.fz));
    return d;
}

}  // namespace

template <>
struct ToPy<python::Force3DSummaryDict> {
    // Python dicts keep insertion order, so the order of these calls is the order a user sees when
    // iterating. There is no thumb entry, because this sensor covers four fingers.
    static Ref convert(const python::Force3DSummaryDict& v) {
        Ref d = new_dict();
        set_item(d, "index", point_dict(v.data.index.summary));
        set_item(d, "middle", point_dict(v.data.middle.summary));
        set_item(d, "ring", point_dict(v.data.ring.summary));
        set_item(d, "pinky", point_dict(v.data.pinky.summary));
        return d;
    }
};

template <>
struct ToPy<python::Force3DPointDicts> {
    static Ref convert(const python::Force3DPointDicts& v) {
        // Starting with an empty list and appending means that no unfilled slot can exist if a
        // conversion throws midway; the Ref then releases the partial list. An empty vector gives
        // an empty list, not None.
        Ref list = Ref::check(PyList_New(0));
        // The list takes its own reference to the new dict, so the temporary Ref may let go of its
        // reference after the append.
        for (const auto& p : v.points)
            if (PyList_Append(list.get(), point_dict(p).get()) < 0) throw ErrorAlreadySet{};
        return list;
    }
};

template <>
struct ToPy<python::ArrayPressureDict> {
    static Ref convert(const python::ArrayPressureDict& v) {
        // The inner status dict is filled completely before it is stored, so the outer dict never
        // holds a half-built one.
        Ref status = new_dict();
        set_item(status, "sensor_status", to_py(v.data.status.sensor_status));
        set_item(status, "warmup_complete", to_py(v.data.status.warmup_complete));
        Ref d = new_dict();
        set_item(d, "status", status);
        // The register values stay one flat list; no grouping by finger is done here.
        set_item(d, "data", to_py(v.data.data));
        return d;
    }
};

}  // namespace qv::py

namespace qv::python {

namespace {

namespace api = halvex::api;
using Words = std::vector<std::uint16_t>;

// Failure level of the pressure methods, which do log, in contrast to the other two sensor
// families.
constexpr auto kInfo = log::Level::Info;
// The Force3D and array-pressure methods write no log line for a failure.
constexpr std::optional<log::Level> kUnlogged = std::nullopt;

// `Op(ctx, slave_id, args...)`, its value handed to Python as `As{value}`.
template <typename As, auto Op, typename... Args>
py::Ref unlogged_call_as(PyDeviceContext& self, const char* error_format, std::uint8_t slave_id, Args... args) {
    // The operation starts after this function's parameters may be gone, so slave_id and the extra
    // arguments are captured by value. Captures of a coroutine lambda live in the lambda object
    // and not in the coroutine frame, so device_op has to keep that object until the coroutine has
    // finished.
    return device_op(self.handle, error_format, kUnlogged,
                     [slave_id, args...](DeviceRecord& ctx) -> asio::awaitable<Result<As>> {
                         // The value is wrapped after the await, and the declared result type
                         // names As, which selects the matching ToPy specialization. For the
                         // finger array, a vector of points becomes Force3DPointDicts{points} and
                         // reaches Python as a list of dicts.
                         auto r = co_await Op(ctx, slave_id, args...);
                         // An error is passed on unchanged, since Result<As> has the same error
                         // type but a different value type and needs a new object.
                         if (!r) co_return std::unexpected(std::move(r.error()));
                         co_return As{std::move(*r)};
                     });
}

// ---- pressure ----

py::Ref get_modulus_touch_data_type(PyDeviceContext& self, std::uint8_t slave_id) {
    return device_call<&api::get_modulus_touch_data_type>(self, "Error getting modulus touch data type: {}", kInfo,
                                                          slave_id);
}
constexpr py::FnSpec kGetModulusTouchDataType{
    "get_modulus_touch_data_type", "($self, slave_id)",
    "Get modulus touch data type (pressure sensors).\n\nArgs:\n    slave_id: The slave ID of the device\n\n"
    "Returns:\n    ModulusTouchDataType: Raw, Calibrated or Force",
    "DeviceContext"};

py::Ref set_modulus_touch_data_type(PyDeviceContext& self, std::uint8_t slave_id, ModulusTouchDataType data_type) {
    // The settling time mentioned in the docstring is not handled in this function; the wait
    // belongs to the API call, which the caller awaits.
    return device_call<&api::set_modulus_touch_data_type>(self, "Error setting modulus touch data type: {}", kInfo,
                                                             slave_id, data_type);
}
constexpr py::FnSpec kSetModulusTouchDataType{
    "set_modulus_touch_data_type", "($self, slave_id, data_type)",
    "Set modulus touch data type (pressure sensors).\n\nThe device needs 500 ms to switch; the call returns after "
    "that.\n\nArgs:\n    slave_id: The slave ID of the device\n    data_type: ModulusTouchDataType (Raw, Calibrated "
    "or Force)",
    "DeviceContext"};

// The whole-hand reads: the checks of the method, then the read the data collector shares.
template <auto Read>
py::Ref gated_pressure_read(PyDeviceContext& self, const char* error_format, std::uint8_t slave_id) {
    // The read is a template argument, so the summary and the detailed method share one body and
    // differ in just the function and the error text. The gate runs inside the operation because
    // it needs the device record.
    return device_op(self.handle, error_format, kInfo, [slave_id](DeviceRecord& ctx) -> asio::awaitable<Result<Words>> {
        // The gate answers at once, without an await. If it fails, its error is returned and no
        // read is sent; if it passes, its value is not needed further.
        if (auto ok = api::pressure_gate(ctx, slave_id); !ok) co_return std::unexpected(std::move(ok.error()));
        co_return co_await Read(ctx, slave_id);
    });
}

py::Ref get_modulus_touch_summary(PyDeviceContext& self, std::uint8_t slave_id) {
    return gated_pressure_read<&api::get_modulus_touch_summary>(self, "Error getting modulus touch summary: {}",
                                                                slave_id);
}
constexpr py::FnSpec kGetModulusTouchSummary{
    "get_modulus_touch_summary", "($self, slave_id)",
    "Get modulus touch summary data for all fingers (pressure sensors).\n\nArgs:\n    slave_id: The slave ID of the "
    "device\n\nReturns:\n    list: 6 summary values (thumb, index, middle, ring, pinky, palm)",
    "DeviceContext"};

py::Ref get_single_modulus_touch_summary(PyDeviceContext& self, std::uint8_t slave_id, std::uint8_t index) {
    // The single-part reads call their API function directly instead of going through
    // gated_pressure_read. The part index is passed on as given.
    return device_call<&api::get_single_modulus_touch_summary>(
        self, "Error getting single modulus touch summary: {}", kInfo, slave_id, index);
}
constexpr py::FnSpec kGetSingleModulusTouchSummary{
    "get_single_modulus_touch_summary", "($self, slave_id, index)",
    "Get modulus touch summary data for a single finger (pressure sensors).\n\nArgs:\n    slave_id: The slave ID of "
    "the device\n    index: Part index (0-4 thumb to pinky, 5 palm)\n\nReturns:\n    int: Summary value of the part",
    "DeviceContext"};

py::Ref get_modulus_touch_data(PyDeviceContext& self, std::uint8_t slave_id) {
    // By the documented layout the fingers fill positions 0 to 44 and the palm 45 to 90. Point p
    // of finger f is at 9 × f + p, so point 2 of the ring finger (f = 3) is at 29.
    return gated_pressure_read<&api::get_modulus_touch_data>(self, "Error getting modulus touch data: {}", slave_id);
}
constexpr py::FnSpec kGetModulusTouchData{
    "get_modulus_touch_data", "($self, slave_id)",
    "Get modulus touch detailed data for all fingers (pressure sensors).\n\nArgs:\n    slave_id: The slave ID of the "
    "device\n\nReturns:\n    list: 91 values (5 fingers x 9 points, then 46 palm points)",
    "DeviceContext"};

py::Ref get_single_modulus_touch_data(PyDeviceContext& self, std::uint8_t slave_id, std::uint8_t index) {
    // The length of the result depends on the index: a finger gives 9 values and index 5, the
    // palm, gives 46. Code that loops over the parts must not assume one size.
    return device_call<&api::get_single_modulus_touch_data>(self, "Error getting single modulus touch data: {}", kInfo,
                                                            slave_id, index);
}
constexpr py::FnSpec kGetSingleModulusTouchData{
    "get_single_modulus_touch_data", "($self, slave_id, index)",
    "Get modulus touch detailed data for a single finger (pressure sensors).\n\nArgs:\n    slave_id: The slave ID of "
    "the device\n    index: Part index (0-4 thumb to pinky, 5 palm)\n\nReturns:\n    list: 9 values for a finger, 46 "
    "for the palm",
    "DeviceContext"};

// ---- Force3D ----

// The method's touch check before the read the data collector shares.
asio::awaitable<Result<Force3DTouchData>> checked_force3d_summary(DeviceRecord& ctx, std::uint8_t slave_id) {
    // Fails before any read is started. The record is held by reference and must outlive the
    // coroutine, while slave_id is copied into its frame.
    if (auto h = api::touch_check(ctx, slave_id); !h) co_return std::unexpected(std::move(h.error()));
    co_return co_await api::get_force3d_touch_summary(ctx, slave_id);
}

py::Ref get_force3d_touch_summary(PyDeviceContext& self, std::uint8_t slave_id) {
    // The checked wrapper is passed as the operation because unlogged_call_as has no step of its
    // own for a check before the read.
    return unlogged_call_as<Force3DSummaryDict, &checked_force3d_summary>(self, "Error getting Force3D summary: {}",
                                                                          slave_id);
}
constexpr py::FnSpec kGetForce3DTouchSummary{
    "get_force3d_touch_summary", "($self, slave_id)",
    "[Force3D] Get touch summary data (4 fingers, no thumb).\n\nArgs:\n    slave_id: The slave ID of the device\n\n"
    "Returns:\n    dict: {\"index\", \"middle\", \"ring\", \"pinky\"}, each {\"fx\": int, \"fy\": int, \"fz\": int}",
    "DeviceContext"};

// Finger numbers start at the index finger here, not at the thumb as in the pressure methods. The
// value 1 means the middle finger in this call but the index finger in
// get_single_modulus_touch_data.
py::Ref get_force3d_finger_array(PyDeviceContext& self, std::uint8_t slave_id, std::uint8_t finger) {
    return unlogged_call_as<Force3DPointDicts, &api::get_force3d_finger_array>(
        self, "Error getting Force3D finger array: {}", slave_id, finger);
}
constexpr py::FnSpec kGetForce3DFingerArray{
    "get_force3d_finger_array", "($self, slave_id, finger)",
    "[Force3D] Get finger array data (31 measurement points).\n\nArgs:\n    slave_id: The slave ID of the device\n"
    "    finger: Finger index (0=index, 1=middle, 2=ring, 3=pinky)\n\nReturns:\n    list: 31 dicts {\"fx\": int, "
    "\"fy\": int, \"fz\": int}",
    "DeviceContext"};

// ---- array pressure ----

py::Ref get_array_pressure_touch_data(PyDeviceContext& self, std::uint8_t slave_id) {
    // The API function already has the shape unlogged_call_as expects, so no wrapper coroutine is
    // needed as it is for the Force3D summary.
    return unlogged_call_as<ArrayPressureDict, &api::get_array_pressure_touch_data>(
        self, "Error getting ArrayPressure data: {}", slave_id);
}
constexpr py::FnSpec kGetArrayPressureTouchData{
    "get_array_pressure_touch_data", "($self, slave_id)",
    "[ArrayPressure] Get touch data (status + 25 registers).\n\nArgs:\n    slave_id: The slave ID of the device\n\n"
    "Returns:\n    dict: {\"status\": {\"sensor_status\": int, \"warmup_complete\": bool}, \"data\": list of int}",
    "DeviceContext"};

py::Ref set_array_pressure_sleep(PyDeviceContext& self, std::uint8_t slave_id, bool enable) {
    // Uses device_call and not the dict helper, since there is no reading to convert, but passes
    // kUnlogged so that a failure stays out of the log like those of the reads.
    return device_call<&api::set_array_pressure_sleep>(self, "Error setting ArrayPressure sleep: {}", kUnlogged,
                                                          slave_id, enable);
}
constexpr py::FnSpec kSetArrayPressureSleep{
    "set_array_pressure_sleep", "($self, slave_id, enable)",
    "[ArrayPressure] Set device sleep mode.\n\nArgs:\n    slave_id: The slave ID of the device\n    enable: True to "
    "sleep, False to wake up",
    "DeviceContext"};

}  // namespace

// Makes the methods of this file available outside it, as their functions and specs have internal
// linkage. Each entry must pair a function with its own spec: several functions here have
// identical signatures, so a mismatched pair would still compile.
void add_touch_data_methods(MethodList& out) {
    add_method<34, &set_modulus_touch_data_type, kSetModulusTouchDataType>(out);
    add_method<35, &get_modulus_touch_data_type, kGetModulusTouchDataType>(out);
    add_method<36, &get_modulus_touch_summary, kGetModulusTouchSummary>(out);
    add_method<37, &get_single_modulus_touch_summary, kGetSingleModulusTouchSummary>(out);
    add_method<38, &get_modulus_touch_data, kGetModulusTouchData>(out);
    add_method<39, &get_single_modulus_touch_data, kGetSingleModulusTouchData>(out);
    add_method<103, &get_force3d_touch_summary, kGetForce3DTouchSummary>(out);
    add_method<104, &get_force3d_finger_array, kGetForce3DFingerArray>(out);
    add_method<105, &get_array_pressure_touch_data, kGetArrayPressureTouchData>(out);
    add_method<106, &set_array_pressure_sleep, kSetArrayPressureSleep>(out);
}

}  // namespace qv::python
