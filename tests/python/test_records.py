"""Rules shared by every data class: class objects, constructors, read-only attributes that
build new objects on each read, and desc/description."""
import inspect

import pytest

import qv_halvex_sdk.main_mod as m

# (class, text signature or None, docstring), in the module's order of addition.
CLASS_DOCS = [
    ("SerialPortCfg", "(slave_id, baudrate)", ""),
    ("DeviceInfo", "(sku_type, hardware_type, serial_number, firmware_version)", ""),
    ("MotorStatusData", "(positions, speeds, currents, states)", ""),
    ("MotorSettings", "(min_position, max_position, max_speed, max_current)", ""),
    ("TouchRawData", "(thumb, index, middle, ring, pinky)", ""),
    ("TouchFingerItem", "(normal_force1, normal_force2, normal_force3, tangential_force1, "
     "tangential_force2, tangential_force3, tangential_direction1, tangential_direction2, "
     "tangential_direction3, self_proximity1, self_proximity2, mutual_proximity, status)", ""),
    ("TouchSensorItem", None, "ALGO OUTPUT"),
    ("LedInfo", "(color, mode)", ""),
    ("ButtonPressEvent", "(timestamp, button_id, press_state)", ""),
    ("ActionSequenceItem", "(index, duration, mode, positions, durations, speeds, currents)", ""),
    ("ActionSequence", "(action_id, data)", ""),
    ("TurboConfig", "(interval, duration)", ""),
    ("V3MotorStatusData", "(statuses, velocities, positions, currents, errors)",
     "V3 motor status data for all 23 motors"),
    ("V3TouchData", None, "V3 touch data for all 11 modules"),
    ("FingertipPose", "(x, y, z, rx, ry, rz)", "Fingertip 6-DoF pose in cartesian space"),
]


def item():
    return m.ActionSequenceItem(3, 500, 1, [0, 1000], [10, 20], [-5, 5], [100, -100])


# One sample argument list per constructible class, fields in order.
SAMPLES = {
    "SerialPortCfg": lambda: (7, m.Baudrate.Baud1Mbps),
    "DeviceInfo": lambda: (m.SkuType.SmallLeft, m.HalvexHardwareType.Zelto2Touch, "QVXTL0001", "2.1.0"),
    "MotorStatusData": lambda: ([0, 500, 1000, 1, 2, 3], [-1000, 0, 1000, 1, 2, 3],
                                [-32768, 32767, 0, 0, 0, 0], [0, 1, 2, 3, 0, 0]),
    "MotorSettings": lambda: (0, 1000, 800, 65535),
    "TouchRawData": lambda: ([1, 2], [3], [], [4294967295], [5, 6, 7]),
    "TouchFingerItem": lambda: tuple(range(1, 13)) + (1,),
    "LedInfo": lambda: (m.LedColor.RGB, m.LedMode.Blink),
    "ButtonPressEvent": lambda: (5, -1, m.PressState.Down),
    "ActionSequenceItem": lambda: (3, 500, 1, [0, 1000], [10, 20], [-5, 5], [100, -100]),
    "ActionSequence": lambda: (m.ActionSequenceId.CustomGesture22, [item(), item()]),
    "TurboConfig": lambda: (10, 20),
    "V3MotorStatusData": lambda: ([0, 515], [0.5, -1.5], [1.25, 2.0], [0.0, 3.5], [0, 7]),
    "FingertipPose": lambda: (1.5, -0.25, 3.0, 0.0, 0.5, -1.0),
}

def field_names(cls):
    return list(inspect.signature(cls).parameters)


def make(name):
    return getattr(m, name)(*SAMPLES[name]())


def plain(value):
    """A comparable form of an attribute value: enum members by int, records by their fields."""
    if isinstance(value, list):
        return [plain(v) for v in value]
    if type(value).__name__ in SAMPLES:
        return {f: plain(getattr(value, f)) for f in field_names(type(value))}
    if hasattr(value, "int_value"):
        return (type(value).__name__, int(value))
    return value


def test_classes_are_module_attributes_in_their_fixed_order_after_the_enumerations():
    names = [c[0] for c in CLASS_DOCS]
    start = m.__all__.index("V3CanFdBaudrate") + 1
    # DeviceContext joins between the enumerations and the data classes.
    if m.__all__[start] == "DeviceContext":
        start += 1
    assert m.__all__[start:start + len(names)] == names
    for name in names:
        cls = getattr(m, name)
        assert cls.__name__ == name
        assert cls.__module__ == "builtins"
        assert cls.__qualname__ == name


@pytest.mark.parametrize("name,signature,doc", CLASS_DOCS, ids=[c[0] for c in CLASS_DOCS])
def test_class_text_signature_and_docstring(name, signature, doc):
    cls = getattr(m, name)
    assert cls.__text_signature__ == signature
    assert (cls.__doc__ or "") == doc


@pytest.mark.parametrize("name", ["TouchSensorItem", "V3TouchData"])
def test_classes_without_constructor_refuse_construction(name):
    with pytest.raises(TypeError, match="^No constructor defined for %s$" % name):
        getattr(m, name)()
    with pytest.raises(TypeError, match="^No constructor defined for %s$" % name):
        getattr(m, name)([0] * 16, [[1]])


def test_force3d_classes_are_not_module_attributes():
    for name in ("Force3DPoint", "Force3DFingerData", "Force3DTouchData"):
        assert not hasattr(m, name)
        assert name not in m.__all__


@pytest.mark.parametrize("name", sorted(SAMPLES))
def test_constructor_takes_every_field_by_position_or_keyword(name):
    cls = getattr(m, name)
    args = SAMPLES[name]()
    fields = field_names(cls)
    assert len(fields) == len(args)
    by_position = cls(*args)
    by_keyword = cls(**dict(zip(fields, SAMPLES[name]())))
    assert [plain(getattr(by_position, f)) for f in fields] == \
        [plain(getattr(by_keyword, f)) for f in fields]

    with pytest.raises(TypeError, match="missing 1 required positional argument: '%s'" % fields[-1]):
        cls(*args[:-1])
    with pytest.raises(TypeError, match="takes %d positional arguments? but %d were given"
                       % (len(fields), len(fields) + 1)):
        cls(*args, 0)
    with pytest.raises(TypeError, match="unexpected keyword argument 'bogus'"):
        cls(*args, bogus=1)


@pytest.mark.parametrize("name", sorted(SAMPLES))
def test_attributes_are_read_only(name):
    obj = make(name)
    for f in field_names(type(obj)):
        before = plain(getattr(obj, f))
        with pytest.raises(AttributeError):
            setattr(obj, f, getattr(obj, f))
        with pytest.raises(AttributeError):
            delattr(obj, f)
        assert plain(getattr(obj, f)) == before
    with pytest.raises(AttributeError):
        obj.description = "x"
    with pytest.raises(AttributeError):
        obj.new_attribute = 1


@pytest.mark.parametrize("name", sorted(SAMPLES))
def test_every_read_builds_new_objects_that_do_not_alias_the_record(name):
    obj = make(name)
    for f in field_names(type(obj)):
        first, second = getattr(obj, f), getattr(obj, f)
        assert plain(first) == plain(second)
        if isinstance(first, list):
            assert first is not second
            for a, b in zip(first, second):
                if not isinstance(a, (int, float)):
                    assert a is not b
            expected = plain(first)
            first.append(first[0] if first else 1)
            first.clear()
            assert plain(getattr(obj, f)) == expected
        elif not isinstance(first, (int, float, str)):
            assert first is not second  # enumeration members and nested records


@pytest.mark.parametrize("name", sorted(SAMPLES))
def test_desc_and_description_give_the_same_text(name):
    obj = make(name)
    text = obj.desc()
    assert isinstance(text, str) and text.startswith(name + " {")
    assert obj.description == text
    assert type(obj).desc.__text_signature__ == "($self)"
    with pytest.raises(TypeError):
        obj.desc(1)


def test_no_equality_hash_or_text_of_their_own():
    a, b = m.TurboConfig(1, 2), m.TurboConfig(1, 2)
    assert a != b and a == a
    assert hash(a) != hash(b)
    assert repr(a).startswith("<builtins.TurboConfig object at 0x")
    assert str(a) == repr(a)


# Enumeration fields take members only: (class, position of the enumeration argument).
ENUM_PARAMS = [
    ("DeviceInfo", 0), ("DeviceInfo", 1), ("LedInfo", 0), ("LedInfo", 1),
    ("SerialPortCfg", 1), ("ButtonPressEvent", 2), ("ActionSequence", 0),
]


@pytest.mark.parametrize("name,pos", ENUM_PARAMS)
def test_enumeration_parameters_refuse_integers(name, pos):
    cls = getattr(m, name)
    args = list(SAMPLES[name]())
    param = field_names(cls)[pos]
    for wrong in (1, int(args[pos]), "Baud1Mbps", m.FingerId.Thumb):
        args[pos] = wrong
        with pytest.raises(TypeError, match="^argument '%s': " % param):
            cls(*args)


# (class, field position, a value of the wrong kind, error type, message pattern)
ARGUMENT_ERRORS = [
    ("DeviceInfo", 2, 12345, TypeError, "^argument 'serial_number': "),
    ("DeviceInfo", 3, b"1.0", TypeError, "^argument 'firmware_version': "),
    ("TurboConfig", 0, 1.5, TypeError, "^argument 'interval': "),
    ("TurboConfig", 1, "20", TypeError, "^argument 'duration': "),
    ("TurboConfig", 0, 65536, OverflowError, "^out of range integral type conversion attempted$"),
    ("TurboConfig", 1, -1, OverflowError, "^out of range integral type conversion attempted$"),
    ("MotorSettings", 3, 2 ** 70, OverflowError, "^out of range integral type conversion attempted$"),
    ("FingertipPose", 3, "1.0", TypeError, "^argument 'rx': "),
    ("FingertipPose", 5, None, TypeError, "^argument 'rz': "),
    ("MotorStatusData", 0, "abc", TypeError, "^argument 'positions': Can't extract `str` to `Vec`$"),
    ("MotorStatusData", 1, 5, TypeError, "^argument 'speeds': "),
    ("MotorStatusData", 2, [0, 32768], OverflowError, "^out of range integral type conversion attempted$"),
    ("MotorStatusData", 1, [-32769], OverflowError, "^out of range integral type conversion attempted$"),
    ("MotorStatusData", 0, [1, "2"], TypeError, "^argument 'positions': "),
    ("ActionSequenceItem", 0, 256, OverflowError, "^out of range integral type conversion attempted$"),
    ("ActionSequenceItem", 3, [65536], OverflowError, "^out of range integral type conversion attempted$"),
    ("ActionSequenceItem", 6, "12", TypeError, "^argument 'currents': Can't extract `str` to `Vec`$"),
    ("ActionSequence", 1, [1, 2], TypeError, "^argument 'data': "),
    ("ActionSequence", 1, "ab", TypeError, "^argument 'data': Can't extract `str` to `Vec`$"),
    ("V3MotorStatusData", 1, ["x"], TypeError, "^argument 'velocities': "),
    ("V3MotorStatusData", 4, [65536], OverflowError, "^out of range integral type conversion attempted$"),
    ("TouchRawData", 4, [-1], OverflowError, "^out of range integral type conversion attempted$"),
    ("TouchRawData", 2, {1, 2}, TypeError, "^argument 'middle': "),
]


@pytest.mark.parametrize("name,pos,wrong,error,pattern", ARGUMENT_ERRORS)
def test_argument_errors_name_the_parameter(name, pos, wrong, error, pattern):
    args = list(SAMPLES[name]())
    args[pos] = wrong
    with pytest.raises(error, match=pattern):
        getattr(m, name)(*args)


def test_integer_fields_take_index_objects_and_bools():
    class Index:
        def __index__(self):
            return 42

    t = m.TurboConfig(True, Index())
    assert (t.interval, t.duration) == (1, 42)
    item_ = m.ActionSequenceItem(0, 0, 0, (1, 2), range(3), [], ())
    assert item_.positions == [1, 2] and item_.durations == [0, 1, 2]


def test_float_fields_are_single_precision_and_take_numbers():
    class Real:
        def __float__(self):
            return 0.1

    pose = m.FingertipPose(0.1, Real(), 1, True, -2.5, 1e-50)
    assert isinstance(pose.z, float) and pose.z == 1.0
    # 0.1 rounded to the nearest single-precision value, widened back.
    assert pose.x == pose.y == 0.100000001490116119384765625
    assert pose.rx == 1.0 and pose.ry == -2.5 and pose.rz == 0.0
