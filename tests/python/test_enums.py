import operator

import pytest

import qv_halvex_sdk.main_mod as m

# (class, members as "Name:value" in declaration order, fallback member or None, width)
CLASSES = [
    ("LogLevel", "Error:0 Warn:1 Info:2 Debug:3 Trace:4", None, 8),
    ("MsgType", "Paskel:0 Ombrith:1 Vintor:3 VintorV1_5:4 Quessa:5 QuessaV2:6 Drovane:2 Ysolt:7 "
     "KAV:8 Tirrel:9 Halvex:10 Wennick:11 Osk:12 Carvix:13 Sornel:15 Ilvane:16", "Paskel", 8),
    ("HalvexHardwareType", "Zelto1Protobuf:0 Zelto1Basic:1 Zelto1Touch:2 Zelto1Advanced:3 "
     "Zelto1AdvancedTouch:4 Zelto2Basic:10 Zelto2Touch:11 Zelto2TouchPressure:12 "
     "Zelto2TouchForce3D:13 Zelto2TouchArrayPressure:14 Zelto3Basic:20 Zelto3Pro:21 "
     "Zelto3Ultra:22 Zelto3Apex:23", "Zelto1Protobuf", 8),
    ("HalvexProtocolType", "Auto:0 Modbus:1 Can:2 CanFd:3 EtherCAT:4 Protobuf:5", "Auto", 8),
    ("Baudrate", "Baud115200:0 Baud57600:1 Baud19200:2 Baud460800:3 Baud1Mbps:4 Baud2Mbps:5 "
     "Baud5Mbps:6", "Baud115200", 8),
    ("BaudrateCAN", "Baud100Kbps:0 Baud125Kbps:1 Baud200Kbps:2 Baud250Kbps:3 Baud400Kbps:4 "
     "Baud500Kbps:5 Baud800Kbps:6 Baud1Mbps:7 Baud2Mbps:8 Baud4Mbps:9 Baud5Mbps:10",
     "Baud100Kbps", 8),
    ("HalvexError", "Success:0 Unknown:1 InvalidParams:2 InvalidData:3 ParseFailed:4 "
     "AllocFailed:5 ReadFailed:6 OperationFailed:7 SystemIsBusy:11", "Success", 8),
    ("SkuType", "MediumRight:1 MediumLeft:2 SmallRight:3 SmallLeft:4", "MediumRight", 8),
    ("FingerId", "Thumb:1 ThumbAux:2 Index:3 Middle:4 Ring:5 Pinky:6", "Thumb", 8),
    ("FingerUnitMode", "Normalized:0 Physical:1", "Normalized", 8),
    ("MotorState", "Unknown:255 Idle:0 Running:1 Stall:2 Turbo:3", "Unknown", 8),
    ("ContactState", "NoContact:0 Contact:1 ContactSliding:2", "NoContact", 8),
    ("LedMode", "Unknown:0 Shutdown:1 Keep:2 Blink:3 OneShot:4 Blink0_5Hz:5 Blink2Hz:6",
     "Unknown", 8),
    ("LedColor", "Unchanged:0 R:1 G:2 RG:3 B:4 RB:5 GB:6 RGB:7", "Unchanged", 8),
    ("ForceLevel", "Small:1 Normal:2 Full:3", "Small", 8),
    ("PressState", "Unknown:0 Down:1 Up:2", "Unknown", 8),
    ("ActionSequenceId", " ".join(
        ["DefaultGestureOpen:1", "DefaultGestureFist:2", "DefaultGesturePinchTwo:3",
         "DefaultGesturePinchThree:4", "DefaultGesturePinchSide:5", "DefaultGesturePoint:6"]
        + ["CustomGesture%d:%d" % (i, i + 9) for i in range(1, 22)]
        + ["CustomGesture22:7", "CustomGesture23:8", "CustomGesture24:9"]),
     "DefaultGestureOpen", 8),
    ("ActionCmd", "SetStart:1 SetFinish:2 ReadStart:3 ReadFinish:4 Save:5 Run:6", "SetStart", 8),
    ("ActionStatus", "Idle:0 Running:1 Completed:2 Error:3", "Idle", 8),
    ("DfuState", "Idle:0 Starting:1 Started:2 Transfer:3 Completed:4 Aborted:5", "Idle", 8),
    ("RegisterAddressV1", None, "EnterOta", 16),
    ("RegisterAddressV2", None, "EnterOta", 16),
    ("ModulusTouchDataType", "Raw:0 Calibrated:1 Force:2", "Raw", 8),
    ("TouchVendor", "Unknown:0 Capacitive:1 Pressure:2 ArrayPressure:3 Force3D:4", "Unknown", 8),
    ("V3ControlMode", "Position:0 Speed:1 Current:2 Impedance:4 Damping:5", "Position", 8),
    ("V3MotorError", "None:255 OverCurrent:0 OverVoltage:1", "None", 8),
    ("V3Rs485Baudrate", "Baud1Mbps:0 Baud2Mbps:1 Baud3Mbps:2 Baud5Mbps:4", "Baud1Mbps", 8),
    ("V3CanFdBaudrate", "Baud1Mbps:0 Baud2Mbps:1 Baud4Mbps:2 Baud5Mbps:3", "Baud1Mbps", 8),
]

# Register maps: count, first and last members, and a few numbers.
REGISTER_MAPS = {
    "RegisterAddressV1": (112, "EnterOta", "GetTouchRawDataPinky",
                          {"SkuType": 901, "Force": 1002, "Led": 1022, "ActionCmd": 1098,
                           "GetSn": 3010, "GetPinkyMutualProximity1": 4065,
                           "GetTouchRawDataPinky": 4380}),
    "RegisterAddressV2": (126, "EnterOta", "SetModulusCalibrationPalm",
                          {"ResetGesture": 902, "LEDSwitch": 904, "UnitMode": 937,
                           "GetFingerMaxPosition": 952, "TouchVendor": 970, "BaudrateCAN": 1002,
                           "Speed": 1034, "ManualCalibration": 1069, "Led": 1064,
                           "GetModulusSensorDataType": 6000, "SetModulusCalibrationPalm": 6315}),
}

IDS = [c[0] for c in CLASSES]


def members_of(cls):
    """Class attributes that are instances of the class, in the order the class holds them."""
    return [(k, v) for k, v in vars(cls).items() if isinstance(v, cls)]


def expected_members(name, listing):
    if listing is None:
        return None
    return [(n, int(v)) for n, v in (item.split(":") for item in listing.split())]


def test_module_adds_the_28_classes_first_in_their_fixed_order():
    assert list(m.__all__[:28]) == IDS
    for name in IDS:
        cls = getattr(m, name)
        assert cls.__name__ == name and cls.__module__ == "builtins"


@pytest.mark.parametrize("name,listing,fallback,bits", CLASSES, ids=IDS)
def test_class_attributes_text_forms_and_int(name, listing, fallback, bits):
    cls = getattr(m, name)
    attrs = members_of(cls)
    expected = expected_members(name, listing)
    if expected is not None:
        assert [(k, int(v)) for k, v in attrs] == expected
    for k, v in attrs:
        assert getattr(cls, k) is v  # every read gives the same object
        assert repr(v) == str(v) == "%s.%s" % (name, k)
        assert v == int(v) and not (v != int(v))
        assert bool(v)  # also for value 0
        if fallback is not None:
            assert v.int_value == int(v)
            assert cls(int(v)) == v and cls(int(v)) is not v
            assert repr(cls(value=int(v))) == repr(v)
        with pytest.raises(TypeError):
            hash(v)
        with pytest.raises(TypeError):
            operator.index(v)
        with pytest.raises(TypeError):
            v < v
        assert v != float(int(v)) and v != str(int(v))
    if fallback is not None:
        assert cls.__text_signature__ == "(value)" and cls.__doc__ == ""


@pytest.mark.parametrize("name,listing,fallback,bits", [c for c in CLASSES if c[2]],
                         ids=[c[0] for c in CLASSES if c[2]])
def test_constructor_keeps_low_bits_then_falls_back(name, listing, fallback, bits):
    cls = getattr(m, name)
    fb = getattr(cls, fallback)
    by_value = {int(v): v for _, v in members_of(cls)}
    span = 1 << bits
    probes = range(256) if bits == 8 else [0, 1, 899, 900, 901, 902, 4007, 6315, 65535]
    for v in probes:
        got = cls(v)
        want = by_value.get(v, fb)
        assert got == want, v
        # Only the low bits count, for large and negative values alike.
        assert cls(v + 5 * span) == want and cls(v - span) == want
        # Comparison does not drop bits: v + span is not v.
        assert got != int(want) + span
    assert cls(2**63 - 1) == by_value.get(span - 1, fb)
    assert cls(-(2**63)) == by_value.get(0, fb)
    assert cls(True) == by_value.get(1, fb)


@pytest.mark.parametrize("bad", [1.0, "3", None, b"\x01"])
def test_constructor_refuses_non_integers_naming_the_argument(bad):
    with pytest.raises(TypeError) as e:
        m.HalvexProtocolType(bad)
    assert str(e.value).startswith("argument 'value': ")


def test_constructor_argument_binding_and_overflow():
    P = m.HalvexProtocolType
    assert P(value=5) == P.Protobuf
    for call in (lambda: P(), lambda: P(1, 2), lambda: P(val=1)):
        with pytest.raises(TypeError) as e:
            call()
        assert "HalvexProtocolType.__new__()" in str(e.value)
    for big in (2**63, -(2**63) - 1, 2**100):
        with pytest.raises(OverflowError):
            P(big)

    class Idx:
        def __index__(self):
            return 259

    assert P(Idx()) == P.CanFd


def test_conversion_edge_cases():
    cases = [
        (m.HalvexProtocolType, 3, "CanFd"), (m.HalvexProtocolType, -253, "CanFd"),
        (m.HalvexProtocolType, 7, "Auto"), (m.MsgType, 14, "Paskel"), (m.MsgType, 15, "Sornel"),
        (m.HalvexHardwareType, 266, "Zelto2Basic"), (m.SkuType, 0, "MediumRight"),
        (m.FingerId, 262, "Pinky"), (m.ForceLevel, -253, "Full"), (m.PressState, -255, "Down"),
        (m.MotorState, 4, "Unknown"), (m.V3MotorError, 256, "OverCurrent"),
        (m.ActionSequenceId, 7, "CustomGesture22"), (m.HalvexError, 267, "SystemIsBusy"),
        (m.DfuState, 258, "Started"), (m.BaudrateCAN, -248, "Baud2Mbps"),
        (m.V3Rs485Baudrate, 260, "Baud5Mbps"), (m.V3CanFdBaudrate, 4, "Baud1Mbps"),
        (m.RegisterAddressV1, 65536 + 901, "SkuType"), (m.RegisterAddressV1, -1, "EnterOta"),
        (m.RegisterAddressV2, 939, "EnterOta"), (m.RegisterAddressV2, 1067, "EnterOta"),
    ]
    for cls, value, member in cases:
        assert repr(cls(value)) == "%s.%s" % (cls.__name__, member), (cls, value)
    assert int(m.MotorState(4)) == 255
    assert m.ActionCmd(0) != 0 and m.ActionCmd(0) == 1
    assert m.FingerId.Pinky == 6 and m.FingerId.Pinky != 262
    assert m.HalvexProtocolType.CanFd == 3 and m.HalvexProtocolType.CanFd != 259
    assert m.HalvexProtocolType.Auto != -256
    assert m.HalvexProtocolType.Modbus == True  # noqa: E712 (bool is an int)
    assert int(m.SkuType.SmallLeft) == m.SkuType.SmallLeft.int_value == 4
    assert repr(getattr(m.V3MotorError, "None")) == "V3MotorError.None"
    assert m.RegisterAddressV1.GetTouchRawDataPinky == 4380
    assert m.RegisterAddressV2(4380) != m.RegisterAddressV1.GetTouchRawDataPinky


def test_members_of_different_classes_never_compare_equal():
    assert m.HalvexProtocolType.Auto != m.HalvexHardwareType.Zelto1Protobuf
    assert not (m.HalvexProtocolType.Auto == m.HalvexHardwareType.Zelto1Protobuf)
    assert m.V3Rs485Baudrate.Baud1Mbps != m.V3CanFdBaudrate.Baud1Mbps
    assert m.RegisterAddressV1.SkuType != m.RegisterAddressV2.SkuType


def test_log_level_has_no_constructor_and_no_int_value():
    with pytest.raises(TypeError, match="^No constructor defined for LogLevel$"):
        m.LogLevel(1)
    assert not hasattr(m.LogLevel.Warn, "int_value")
    assert m.LogLevel.Warn == 1 and int(m.LogLevel.Debug) == 3 and m.LogLevel.Debug == 3
    assert repr(m.LogLevel.Info) == "LogLevel.Info"
    assert m.LogLevel.__text_signature__ is None


@pytest.mark.parametrize("name", sorted(REGISTER_MAPS))
def test_register_map_classes(name):
    cls = getattr(m, name)
    count, first, last, spots = REGISTER_MAPS[name]
    attrs = members_of(cls)
    assert len(attrs) == count
    assert attrs[0][0] == first and attrs[-1][0] == last
    numbers = [int(v) for _, v in attrs]
    assert numbers == sorted(set(numbers))  # ascending, no two members share a number
    for member, number in spots.items():
        assert getattr(cls, member) == number and cls(number) == getattr(cls, member)
    # Equality compares 16-bit numbers and refuses anything wider.
    assert getattr(cls, last) != int(getattr(cls, last)) + 65536
