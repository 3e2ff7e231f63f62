"""A hand that answers every command, and a walk of `DeviceContext`'s method table against it.

The hand lives behind the Python Modbus callbacks: every register read gets as many values as
it asks for, every register write is taken. Once set, those callbacks take over the register
access of the whole process, so the walk runs in a fresh interpreter (`python3 answering_hand.py`
prints its outcome as JSON). Operations of the Protobuf link alone run against the simulated
Protobuf hand.

Each method is called with arguments its parameters accept (`args_by_name`), under each cached
hardware type of HARDWARE in turn until it completes. A method added to the table is walked
too; one with a parameter name the table does not know stops the walk with a KeyError."""

import asyncio
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

# Cached hardware types tried in turn: the generations and each touch variant have operations
# of their own.
HARDWARE = ["Zelto2Basic", "Zelto1Basic", "Zelto3Pro", "Zelto2Touch", "Zelto2TouchPressure",
            "Zelto2TouchForce3D", "Zelto2TouchArrayPressure", "Zelto1Touch", "Zelto3Apex"]

# How many values `params` carries, by method (others: 5).
PARAMS = {"v3_new_multi_joint_control": 21, "v3_new_finger_control": 4, "v3_new_finger_mit_control": 20,
          "v3_new_thumb_mit_control": 25}

# The methods this hand cannot complete, and why.
NOT_WALKED = {
    "start_dfu": "an update needs a bootloader on the line (test_dfu_update)",
}

# Synchronous methods: they complete at the call.
SYNCHRONOUS = {"is_touch_hand", "uses_zelto1_motor_api", "uses_zelto2_motor_api", "uses_pressure_touch_api",
               "uses_zelto3_motor_api"}


def args_by_name(m):
    """Arguments by parameter name; a callable takes the method name."""
    finger_id = lambda name: m.FingerId.Thumb if name.startswith(("set_finger_", "get_finger_")) else 0
    v3 = lambda name: name.startswith("v3_")
    motors = lambda name: 21 if name.startswith("v3_new_") else 23
    return {
        "hw_type": m.HalvexHardwareType.Zelto2Basic,
        "finger_id": finger_id,
        "position": 500,
        "milliseconds": 100,
        "speed": 100,
        "positions": lambda name: [0.0] * motors(name) if v3(name) else [500] * 6,
        "durations": [100] * 6,
        "speeds": [100] * 6,
        "mode": lambda name: m.FingerUnitMode.Normalized if name == "set_finger_unit_mode" else 0,
        "lock_current": 100,
        "protected_currents": [100] * 6,
        "current": lambda name: 1.0 if v3(name) else 100,
        "currents": lambda name: [1.0] * 23 if v3(name) else [100] * 6,
        "settings": m.MotorSettings(0, 1000, 100, 100),
        "pwm": 100,
        "pwms": [100] * 6,
        "bits": 1,
        "key": "factory-key",
        "sn": "QVXR24050004",
        "sku_type": m.SkuType.MediumRight,
        "level": m.ForceLevel.Normal,
        "force_level": m.ForceLevel.Normal,
        "values": [0] * 6,
        "finger": 0,
        "enable": True,
        "enabled": True,
        "index": 0,
        "data_type": lambda name: m.ModulusTouchDataType.Raw if name == "set_modulus_touch_data_type" else 0,
        "max_current": 100,
        "baudrate": lambda name: m.BaudrateCAN.Baud500Kbps if name == "set_canfd_baudrate" else m.Baudrate.Baud115200,
        "new_id": 1,
        "turbo_config": m.TurboConfig(100, 1000),
        "led_info": m.LedInfo(m.LedColor.R, m.LedMode.Keep),
        "action_id": m.ActionSequenceId.CustomGesture1,
        "sequences": [],
        "motor_id": 0,
        "module_id": 0,
        "joint_id": 0,
        "finger_index": 1,
        "position_deg": 10.0,
        "velocity": 1.0,
        "kp": 1.0,
        "kd": 0.1,
        "pos": 0.5,
        "vel": 0.0,
        "torque_ff": 0.0,
        "accel": 100.0,
        "param": 0,
        "params": lambda name: [0] * PARAMS.get(name, 5),
        "modes": [0] * 23,
        "velocities": lambda name: [0.0] * motors(name),
        "kp_values": lambda name: [1.0] * motors(name),
        "kd_values": lambda name: [0.1] * motors(name),
        "torques": [0.0] * 21,
        "min_pos": 0,
        "max_pos": 1000,
        "min_speed": 0,
        "max_speed": 1000,
        "pose": m.FingertipPose(0.0, 0.0, 0.0, 0.0, 0.0, 0.0),
        "poses": [m.FingertipPose(0.0, 0.0, 0.0, 0.0, 0.0, 0.0)] * 5,
        "dfu_file_path": "/nonexistent/firmware.bin",
        "wait_secs": 1,
        "dfu_state_cb": lambda name: print,
        "dfu_progress_cb": lambda name: print,
    }


def parameters(method):
    """The parameter names of a method after `$self`."""
    sig = method.__text_signature__
    return [p.strip() for p in sig.strip()[1:-1].split(",") if p.strip() and not p.strip().startswith("$")]


def arguments(m, name, slave_id=1):
    """Arguments of method `name` that its parameters accept, with `slave_id`."""
    table = args_by_name(m)
    out = []
    for p in parameters(getattr(m.DeviceContext, name)):
        v = slave_id if p == "slave_id" else table[p]
        out.append(v(name) if callable(v) else v)
    return out


def method_names(m):
    """The method table of `DeviceContext`, in its order."""
    return [k for k, v in vars(m.DeviceContext).items()
            if not k.startswith("__") and type(v).__name__ == "method_descriptor"]


def describe(result):
    """A JSON-friendly word for what an awaitable completed with."""
    if result is None:
        return "None"
    if isinstance(result, tuple):
        return "()" if result == () else "tuple"
    return type(result).__name__


async def walk():
    """{method or module function: {"hw": ..., "result": ...} or {"failed": [...]}}."""
    import qv_halvex_sdk.main_mod as m
    from system_links import hand_on

    m.set_modbus_read_input_callback(lambda slave, address, count: [0] * count)
    m.set_modbus_read_holding_callback(lambda slave, address, count: [0] * count)
    m.set_modbus_write_callback(lambda slave, address, values: None)
    master, follower = os.openpty()  # the register context's port: the callbacks take every request
    hw = m.HalvexHardwareType
    out = {}
    async with hand_on("protobuf") as protobuf:
        ctx = await m.modbus_open(os.ttyname(follower), m.Baudrate.Baud115200)
        roads = ((ctx, 1, HARDWARE), (protobuf.ctx, protobuf.slave, ["Zelto1Protobuf"]))
        for name in method_names(m):
            if name in NOT_WALKED or name in SYNCHRONOUS or name == "close":  # close: after the walk
                continue
            failed = []
            for c, slave, types in roads:
                for t in types:
                    await c.set_hardware_type(slave, getattr(hw, t))
                    try:
                        result = await asyncio.wait_for(getattr(c, name)(*arguments(m, name, slave)), 60)
                    except (RuntimeError, asyncio.TimeoutError) as e:
                        failed.append(f"{t}: {type(e).__name__}: {e}")
                        continue
                    out[name] = {"hw": t, "result": describe(result)}
                    break
                if name in out:
                    break
            else:
                out[name] = {"failed": failed}
        out["close"] = {"result": describe(await ctx.close())}
        out["modbus_close"] = {"result": describe(await m.modbus_close(ctx))}
        out["close_device_handler"] = {"result": describe(await m.close_device_handler(ctx))}
    os.close(master)
    os.close(follower)
    return out


def main():
    print(json.dumps(asyncio.run(walk())))


if __name__ == "__main__":
    sys.path.insert(0, HERE)
    sys.path.insert(0, ROOT)
    main()
