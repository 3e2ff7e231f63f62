"""DeviceInfo with its capability queries, LedInfo, SerialPortCfg, ButtonPressEvent,
TurboConfig and MotorSettings."""
import pytest

import qv_halvex_sdk.main_mod as m

H = m.HalvexHardwareType

# Expected answers of uses_zelto1_motor_api, uses_zelto2_motor_api, uses_zelto3_motor_api,
# uses_zelto1_touch_api, uses_zelto2_touch_api and is_touch, as a string of T and F.
CAPABILITIES = [
    ("Zelto1Protobuf", "TFFFFF"),
    ("Zelto1Basic", "TFFFFF"),
    ("Zelto1Touch", "TFFTFT"),
    ("Zelto1Advanced", "FTFFFF"),
    ("Zelto1AdvancedTouch", "FTFTFT"),
    ("Zelto2Basic", "FTFFFF"),
    ("Zelto2Touch", "FTFFTT"),
    ("Zelto2TouchPressure", "FTFFTT"),
    ("Zelto2TouchForce3D", "FTFFTT"),
    ("Zelto2TouchArrayPressure", "FTFFTT"),
    ("Zelto3Basic", "FFTFFT"),
    ("Zelto3Pro", "FFTFFT"),
    ("Zelto3Ultra", "FFTFFT"),
    ("Zelto3Apex", "FFTFFT"),
]
QUERIES = ["uses_zelto1_motor_api", "uses_zelto2_motor_api", "uses_zelto3_motor_api",
           "uses_zelto1_touch_api", "uses_zelto2_touch_api", "is_touch"]


def info(hw, sku=m.SkuType.MediumRight, sn="QVXTR0001", fw="V1.2.3"):
    return m.DeviceInfo(sku, hw, sn, fw)


@pytest.mark.parametrize("member,expected", CAPABILITIES, ids=[c[0] for c in CAPABILITIES])
def test_device_info_capability_queries(member, expected):
    d = info(getattr(H, member))
    answers = [getattr(d, q)() for q in QUERIES]
    assert all(type(a) is bool for a in answers)
    assert "".join("T" if a else "F" for a in answers) == expected
    # the queries and get_hardware_type agree with the attribute
    assert d.get_hardware_type() == getattr(H, member)
    assert d.hardware_type == d.hardware_type == d.get_hardware_type()
    assert d.get_hardware_type() is not d.hardware_type


def test_capability_queries_cover_every_hardware_type():
    assert sorted(c[0] for c in CAPABILITIES) == sorted(
        k for k, v in vars(H).items() if isinstance(v, H))


METHOD_DOCS = [
    ("uses_zelto1_motor_api", "Check if device uses Zelto1 Motor API.\n\nZelto1 Basic/Touch use Zelto1 "
     "Motor API.\nZelto1 Advanced/AdvancedTouch and all Zelto2 use Zelto2 Motor API."),
    ("uses_zelto2_motor_api", "Check if device uses Zelto2 Motor API.\n\nZelto1 Advanced/AdvancedTouch "
     "and all Zelto2 use Zelto2 Motor API.\nZelto1 Basic/Touch use Zelto1 Motor API."),
    ("uses_zelto3_motor_api", "Check if device uses Zelto3 Motor API (V3 protocol, MIT control)."),
    ("uses_zelto1_touch_api", "Check if device uses Zelto1 Touch API.\n\nZelto1 Touch API has different "
     "sensor counts per finger (4 sensors per finger).\nIncludes Zelto1Touch and Zelto1AdvancedTouch."),
    ("uses_zelto2_touch_api", "Check if device uses Zelto2 Touch API.\n\nIncludes all Zelto2 touch "
     "variants (Capacitive, Pressure, Force3D, ArrayPressure)."),
    ("is_touch", "Check if device has any touch sensor."),
    ("get_hardware_type", None),
    ("desc", None),
]


@pytest.mark.parametrize("name,doc", METHOD_DOCS, ids=[d[0] for d in METHOD_DOCS])
def test_device_info_method_docstrings(name, doc):
    method = getattr(m.DeviceInfo, name)
    assert method.__text_signature__ == "($self)"
    assert method.__doc__ == doc
    with pytest.raises(TypeError):
        getattr(info(H.Zelto1Basic), name)(1)


ATTRIBUTE_DOCS = [
    ("DeviceInfo", "sku_type", "Hand SKU"),
    ("DeviceInfo", "hardware_type", "Hardware type"),
    ("DeviceInfo", "serial_number", "Serial number"),
    ("DeviceInfo", "firmware_version", "Firmware version"),
    ("SerialPortCfg", "slave_id",
     "Slave ID for the protocol\n- For Protobuf protocol: range 10~254, default is 10, 254 is the "
     "broadcast address\n- For Modbus protocol: range 0~254, default is 1, 0 is the broadcast address "
     "(broadcast is only for control commands)"),
    ("SerialPortCfg", "baudrate", "Baud rate for the serial communication"),
    ("LedInfo", "color", None),
    ("ButtonPressEvent", "press_state", None),
    ("TurboConfig", "interval", None),
    ("MotorSettings", "max_current", None),
]


@pytest.mark.parametrize("cls,attr,doc", ATTRIBUTE_DOCS)
def test_attribute_docs(cls, attr, doc):
    assert getattr(m, cls).__dict__[attr].__doc__ == doc


DESC = [
    (lambda: info(H.Zelto2Touch, m.SkuType.MediumRight, "QVXTL0001", "2.1.0"),
     "DeviceInfo { sku_type: MediumRight, hardware_type: Zelto2Touch, serial_number: QVXTL0001, "
     "firmware_version: 2.1.0 }"),
    (lambda: info(H.Zelto3Apex, m.SkuType.SmallLeft, "", "Größe ✓"),
     "DeviceInfo { sku_type: SmallLeft, hardware_type: Zelto3Apex, serial_number: , "
     "firmware_version: Größe ✓ }"),
    (lambda: m.LedInfo(m.LedColor.RGB, m.LedMode.Blink), "LedInfo { color: RGB, mode: Blink }"),
    (lambda: m.LedInfo(m.LedColor.Unchanged, m.LedMode.Blink0_5Hz),
     "LedInfo { color: Unchanged, mode: Blink0_5Hz }"),
    (lambda: m.SerialPortCfg(255, m.Baudrate.Baud5Mbps),
     "SerialPortCfg { slave_id: 255, baudrate: Baud5Mbps }"),
    (lambda: m.ButtonPressEvent(5, 1, m.PressState.Down),
     "ButtonPressEvent { timestamp: 5, button_id: 1, press_state: Down }"),
    (lambda: m.ButtonPressEvent(4294967295, -2147483648, m.PressState.Up),
     "ButtonPressEvent { timestamp: 4294967295, button_id: -2147483648, press_state: Up }"),
    (lambda: m.TurboConfig(interval=10, duration=20), "TurboConfig { interval: 10, duration: 20 }"),
    (lambda: m.MotorSettings(0, 1000, 800, 65535),
     "MotorSettings {\n          \t min_position: 0,\n          \t max_position: 1000,\n"
     "          \t max_speed: 800,\n          \t max_current: 65535,\n        }"),
]


@pytest.mark.parametrize("build,text", DESC, ids=[t.split(" ", 1)[0] + str(i) for i, (_, t) in enumerate(DESC)])
def test_desc_golden_texts(build, text):
    obj = build()
    assert obj.desc() == text
    assert obj.description == text


# (class, arguments, field position, accepted values, refused values)
RANGES = [
    ("SerialPortCfg", (0, m.Baudrate.Baud115200), 0, [0, 255], [256, -1]),
    # The timestamp is the hand's unsigned 32-bit count.
    ("ButtonPressEvent", (0, 0, m.PressState.Down), 0, [0, 2 ** 31, 2 ** 32 - 1], [-1, 2 ** 32]),
    ("ButtonPressEvent", (0, 0, m.PressState.Down), 1, [-2 ** 31, 2 ** 31 - 1], [2 ** 31, -2 ** 31 - 1]),
    ("TurboConfig", (0, 0), 1, [0, 65535], [65536, -1]),
    ("MotorSettings", (0, 0, 0, 0), 2, [0, 65535], [65536, -1]),
]


@pytest.mark.parametrize("name,args,pos,accepted,refused", RANGES)
def test_integer_fields_hold_their_stored_width(name, args, pos, accepted, refused):
    cls = getattr(m, name)
    field = list(cls.__text_signature__.strip("()").split(", "))[pos]
    for value in accepted:
        a = list(args)
        a[pos] = value
        assert getattr(cls(*a), field) == value
    for value in refused:
        a = list(args)
        a[pos] = value
        with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
            cls(*a)


def test_enumeration_attributes_are_members_of_their_classes():
    d = info(H.Zelto1AdvancedTouch, m.SkuType.SmallRight)
    assert type(d.sku_type) is m.SkuType and d.sku_type == m.SkuType.SmallRight
    assert type(d.hardware_type) is H and int(d.hardware_type) == 4
    led = m.LedInfo(m.LedColor.GB, m.LedMode.OneShot)
    assert (led.color, led.mode) == (m.LedColor.GB, m.LedMode.OneShot)
    cfg = m.SerialPortCfg(1, m.Baudrate.Baud460800)
    assert type(cfg.baudrate) is m.Baudrate and cfg.baudrate == m.Baudrate.Baud460800
    assert m.ButtonPressEvent(1, 2, m.PressState.Up).press_state == m.PressState.Up


def test_assigning_serial_number_fails_and_keeps_the_record():
    d = info(H.Zelto2Basic, sn="QVX123")
    with pytest.raises(AttributeError):
        d.serial_number = "other"
    assert d.serial_number == "QVX123"
    assert "serial_number: QVX123," in d.desc()
