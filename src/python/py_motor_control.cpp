// DeviceContext methods of finger commands: positions, speeds, currents and PWM.
#include "halvex/api/motor_control.hpp"
#include "python/device_methods.hpp"
#include "python/py_enums.hpp"

namespace qv::python {

namespace {

namespace api = halvex::api;

// Passed on by command, so every finger command in this file runs with the same level.
constexpr auto kInfo = log::Level::Info;

// `op(ctx)` gives the operation's awaitable; what it captures lives as long as the operation.
template <typename Op>
py::Ref command(PyDeviceContext& self, const char* error_format, Op op) {
    // The operation is moved into the wrapper, so captured vectors are not copied at this step.
    // The wrapper is not mutable and calls op as const, so the lambdas given to command cannot be
    // mutable either.
    return device_op(self.handle, error_format, kInfo,
                     [op = std::move(op)](DeviceRecord& ctx) { return op(ctx); });
}

// The refusal of a call whose arguments cannot go together: no awaitable is created.
py::PyResult<py::Ref> refuse(const char* text) {
    // The text is an argument and not the format string, so braces in it would be logged as they
    // stand. The log line and the Python exception carry the same words.
    QV_ERROR(kDeviceTarget, "{}", text);
    // The error is returned as a value of PyResult, so the script gets the RuntimeError from the
    // call itself and not from awaiting a result.
    return py::py_error(PyExc_RuntimeError, text);
}

// ---- positions -----------------------------------------------------------------------------

py::Ref set_finger_position(PyDeviceContext& self, std::uint8_t slave_id, FingerId finger_id,
                            std::uint16_t position) {
    // All captures are plain values copied into the closure, so it stays valid after this function
    // has returned. The other single-finger commands follow the same pattern.
    return command(self, "Error setting finger position: {}", [=](DeviceRecord& ctx) {
        return api::set_finger_position(ctx, slave_id, finger_id, position);
    });
}
// The signature text repeats the parameter names in C++ order without the types. The doc string is
// made of adjacent literals that the compiler joins, so a break between them adds nothing to the
// text; only the written \n does.
constexpr py::FnSpec kSetFingerPosition{
    "set_finger_position", "($self, slave_id, finger_id, position)",
    "Set finger position\n\nArgs:\n    slave_id: Device slave ID\n    finger_id: Finger ID\n    position: Target "
    "position, unified range **0~1000** (all devices, all protocols)\n\nNote:\n    SDK automatically converts the "
    "unified range to the device's internal values.",
    "DeviceContext"};

// Both numbers are 16-bit and unsigned, so the longest duration that can be expressed is 65535 ms,
// about 65.5 seconds. They stand next to each other with the same type, so the compiler would not
// notice if they were swapped.
py::Ref set_finger_position_with_millis(PyDeviceContext& self, std::uint8_t slave_id, FingerId finger_id,
                                        std::uint16_t position, std::uint16_t milliseconds) {
    return command(self, "Error setting finger position_with_millis: {}", [=](DeviceRecord& ctx) {
        return api::set_finger_position_with_millis(ctx, slave_id, finger_id, position, milliseconds);
    });
}
constexpr py::FnSpec kSetFingerPositionWithMillis{
    "set_finger_position_with_millis", "($self, slave_id, finger_id, position, milliseconds)",
    "Set finger position with duration\n\nArgs:\n    slave_id: Device slave ID\n    finger_id: Finger ID\n    "
    "position: Target position, unified range **0~1000** (all devices, all protocols)\n    milliseconds: Time to "
    "reach the position, in milliseconds",
    "DeviceContext"};

// The speed is unsigned here, unlike in set_finger_speed, where the sign gives the direction. Its
// type equals that of position, so the order of the two must be kept in the signature text, the
// lambda and the API call.
py::Ref set_finger_position_with_speed(PyDeviceContext& self, std::uint8_t slave_id, FingerId finger_id,
                                       std::uint16_t position, std::uint16_t speed) {
    return command(self, "Error setting finger position_with_speed: {}", [=](DeviceRecord& ctx) {
        return api::set_finger_position_with_speed(ctx, slave_id, finger_id, position, speed);
    });
}
constexpr py::FnSpec kSetFingerPositionWithSpeed{
    "set_finger_position_with_speed", "($self, slave_id, finger_id, position, speed)",
    "Set finger position with speed\n\nArgs:\n    slave_id: Device slave ID\n    finger_id: Finger ID\n    "
    "position: Target position, unified range **0~1000** (all devices, all protocols)\n    speed: Speed, unified "
    "range **0~1000**",
    "DeviceContext"};

py::Ref set_finger_positions(PyDeviceContext& self, std::uint8_t slave_id, std::vector<std::uint16_t> positions) {
    // The default capture copies slave_id, while the vector is moved in by name; without that
    // entry the whole vector would be copied. Inside the lambda it is const, so the API call gets
    // a read-only list of the length the script passed.
    return command(self, "Error setting finger positions: {}", [=, positions = std::move(positions)](DeviceRecord& ctx) {
        return api::set_finger_positions(ctx, slave_id, positions);
    });
}
constexpr py::FnSpec kSetFingerPositions{
    "set_finger_positions", "($self, slave_id, positions)",
    "Set multiple finger positions\n\nArgs:\n    slave_id: Device slave ID\n    positions: Position array (length "
    "6), unified range **0~1000** (all devices, all protocols)\n\nNote:\n    SDK automatically converts the unified "
    "range to the device's internal values.",
    "DeviceContext"};

// Returns a PyResult and not a plain Ref, because the call can be refused before any operation
// exists.
py::PyResult<py::Ref> set_finger_positions_and_durations(PyDeviceContext& self, std::uint8_t slave_id,
                                                         std::vector<std::uint16_t> positions,
                                                         std::vector<std::uint16_t> durations) {
    // Entry i of one list belongs to entry i of the other, so 6 positions with 5 durations are
    // refused. The sizes are compared only with each other. The check has to come before the moves
    // below, which take the contents out of both vectors.
    if (positions.size() != durations.size()) return refuse("Positions and durations must have the same length");
    // Both vectors move into the same closure, so they stay alive together for as long as the
    // operation does.
    return command(self, "Error setting finger positions and durations: {}",
                   [=, positions = std::move(positions), durations = std::move(durations)](DeviceRecord& ctx) {
                       return api::set_finger_positions_and_durations(ctx, slave_id, positions, durations);
                   });
}
constexpr py::FnSpec kSetFingerPositionsAndDurations{
    "set_finger_positions_and_durations", "($self, slave_id, positions, durations)",
    "Set multiple finger positions with durations (Zelto2 only).\n\nArgs:\n    slave_id: Device slave ID\n    "
    "positions: Position array (length 6), unified range **0~1000** (all devices, all protocols)\n    durations: "
    "Duration array (length 6), in milliseconds",
    "DeviceContext"};

// Same shape as set_finger_positions_and_durations, with the second list holding speeds. Both
// lists are unsigned vectors of one type, so only the argument order keeps them apart.
py::PyResult<py::Ref> set_finger_positions_and_speeds(PyDeviceContext& self, std::uint8_t slave_id,
                                                      std::vector<std::uint16_t> positions,
                                                      std::vector<std::uint16_t> speeds) {
    // Refused here, before command is reached, so a mismatch creates no awaitable and sends
    // nothing to the device.
    if (positions.size() != speeds.size()) return refuse("Positions and speeds must have the same length");
    return command(self, "Error setting finger positions and speeds: {}",
                   [=, positions = std::move(positions), speeds = std::move(speeds)](DeviceRecord& ctx) {
                       return api::set_finger_positions_and_speeds(ctx, slave_id, positions, speeds);
                   });
}
constexpr py::FnSpec kSetFingerPositionsAndSpeeds{
    "set_finger_positions_and_speeds", "($self, slave_id, positions, speeds)",
    "Set multiple finger positions with speeds (Zelto2 only).\n\nArgs:\n    slave_id: Device slave ID\n    "
    "positions: Position array (length 6), unified range **0~1000** (all devices, all protocols)\n    speeds: "
    "Speed array (length 6), unified range **0~1000**",
    "DeviceContext"};

// Takes no target: the slave ID is the only input, and the position to return to is not chosen by
// the script.
py::Ref reset_finger_positions(PyDeviceContext& self, std::uint8_t slave_id) {
    return command(self, "Error resetting finger positions: {}",
                   [=](DeviceRecord& ctx) { return api::reset_finger_positions(ctx, slave_id); });
}
constexpr py::FnSpec kResetFingerPositions{"reset_finger_positions", "($self, slave_id)",
                                           "Reset finger positions to packing position (Protobuf only).\n\nArgs:\n "
                                           "   slave_id: Device slave ID",
                                           "DeviceContext"};

// ---- speed, current and PWM ----------------------------------------------------------------

py::Ref set_finger_speed(PyDeviceContext& self, std::uint8_t slave_id, FingerId finger_id, std::int16_t speed) {
    // The speed is signed, since the documented range runs from -1000 to +1000 and the sign
    // selects closing or opening. An unsigned type, as used for positions, could not carry the
    // opening half of the range.
    return command(self, "Error setting finger speed: {}",
                   [=](DeviceRecord& ctx) { return api::set_finger_speed(ctx, slave_id, finger_id, speed); });
}
constexpr py::FnSpec kSetFingerSpeed{
    "set_finger_speed", "($self, slave_id, finger_id, speed)",
    "Set finger speed\n\nArgs:\n    slave_id: Device slave ID\n    finger_id: Finger ID\n    speed: Speed, unified "
    "range **-1000~+1000** (all devices, all protocols); positive closes, negative opens, 0 stops",
    "DeviceContext"};

py::Ref set_finger_current(PyDeviceContext& self, std::uint8_t slave_id, FingerId finger_id, std::int16_t current) {
    // Uses the same signed 16-bit type as the speed command, so the API function named in the
    // lambda is what makes this a current command.
    return command(self, "Error setting finger current: {}",
                   [=](DeviceRecord& ctx) { return api::set_finger_current(ctx, slave_id, finger_id, current); });
}
constexpr py::FnSpec kSetFingerCurrent{
    "set_finger_current", "($self, slave_id, finger_id, current)",
    "Set finger current\n\nArgs:\n    slave_id: Device slave ID\n    finger_id: Finger ID\n    current: Current, "
    "unified range **-1000~+1000** (all devices, all protocols); positive closes, negative opens",
    "DeviceContext"};

py::Ref set_finger_pwm(PyDeviceContext& self, std::uint8_t slave_id, FingerId finger_id, std::int16_t pwm) {
    // The third command of the same shape. When one of the three is changed, its error text, API
    // function and spec must go on naming the same quantity.
    return command(self, "Error setting finger pwm: {}",
                   [=](DeviceRecord& ctx) { return api::set_finger_pwm(ctx, slave_id, finger_id, pwm); });
}
constexpr py::FnSpec kSetFingerPwm{
    "set_finger_pwm", "($self, slave_id, finger_id, pwm)",
    "Set finger PWM\n\nArgs:\n    slave_id: Device slave ID\n    finger_id: Finger ID\n    pwm: PWM duty, unified "
    "range **-1000~+1000**; positive closes, negative opens",
    "DeviceContext"};

py::Ref set_finger_speeds(PyDeviceContext& self, std::uint8_t slave_id, std::vector<std::int16_t> speeds) {
    // The elements are signed here, unlike those of set_finger_positions, so each finger can have
    // its own direction. The vector is moved into the closure, which owns it until the operation
    // ends.
    return command(self, "Error setting finger speeds: {}", [=, speeds = std::move(speeds)](DeviceRecord& ctx) {
        return api::set_finger_speeds(ctx, slave_id, speeds);
    });
}
constexpr py::FnSpec kSetFingerSpeeds{
    "set_finger_speeds", "($self, slave_id, speeds)",
    "Set multiple finger speeds\n\nArgs:\n    slave_id: Device slave ID\n    speeds: Speed array (length 6), "
    "unified range **-1000~+1000** (all devices, all protocols)",
    "DeviceContext"};

py::Ref set_finger_currents(PyDeviceContext& self, std::uint8_t slave_id, std::vector<std::int16_t> currents) {
    // No second list is involved, so there is nothing to compare and the function returns a plain
    // Ref.
    return command(self, "Error setting finger currents: {}", [=, currents = std::move(currents)](DeviceRecord& ctx) {
        return api::set_finger_currents(ctx, slave_id, currents);
    });
}
constexpr py::FnSpec kSetFingerCurrents{
    "set_finger_currents", "($self, slave_id, currents)",
    "Set multiple finger currents\n\nArgs:\n    slave_id: Device slave ID\n    currents: Current array (length 6), "
    "unified range **-1000~+1000** (all devices, all protocols)",
    "DeviceContext"};

py::Ref set_finger_pwms(PyDeviceContext& self, std::uint8_t slave_id, std::vector<std::int16_t> pwms) {
    // As with speeds and currents, the list reaches the API in one call, not as one command per
    // finger.
    return command(self, "Error setting finger pwms: {}", [=, pwms = std::move(pwms)](DeviceRecord& ctx) {
        return api::set_finger_pwms(ctx, slave_id, pwms);
    });
}
constexpr py::FnSpec kSetFingerPwms{
    "set_finger_pwms", "($self, slave_id, pwms)",
    "Set multiple finger PWM values (Zelto2 only).\n\nArgs:\n    slave_id: Device slave ID\n    pwms: PWM array "
    "(length 6), unified range **-1000~+1000**",
    "DeviceContext"};

using Self = PyDeviceContext;

}  // namespace

// Each line binds a number to a function and its spec. The numbers are not contiguous: 16 stands
// alone, 58 to 63 are the position commands, and 83 to 88 follow the 72 to 82 used by
// add_finger_limit_methods. A new method must not reuse a number from either list.
void add_motor_control_methods(MethodList& out) {
    add_method<16, &reset_finger_positions, kResetFingerPositions>(out);
    add_method<58, &set_finger_position, kSetFingerPosition>(out);
    add_method<59, &set_finger_position_with_millis, kSetFingerPositionWithMillis>(out);
    add_method<60, &set_finger_position_with_speed, kSetFingerPositionWithSpeed>(out);
    add_method<61, &set_finger_positions, kSetFingerPositions>(out);
    // This function and the next one return PyResult while the others return Ref; add_method is
    // used with both kinds.
    add_method<62, &set_finger_positions_and_durations, kSetFingerPositionsAndDurations>(out);
    add_method<63, &set_finger_positions_and_speeds, kSetFingerPositionsAndSpeeds>(out);
    // The speed, current and PWM functions have identical signatures, single and multiple alike,
    // so a function paired with the wrong spec would not show up as a type mismatch.
    add_method<83, &set_finger_speed, kSetFingerSpeed>(out);
    add_method<84, &set_finger_current, kSetFingerCurrent>(out);
    add_method<85, &set_finger_pwm, kSetFingerPwm>(out);
    add_method<86, &set_finger_speeds, kSetFingerSpeeds>(out);
    add_method<87, &set_finger_currents, kSetFingerCurrents>(out);
    add_method<88, &set_finger_pwms, kSetFingerPwms>(out);
}

}  // namespace qv::python
