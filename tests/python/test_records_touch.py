"""TouchFingerItem with its status queries, TouchRawData, TouchSensorItem and V3TouchData."""
import pytest

import qv_halvex_sdk.main_mod as m

FIELDS = ["normal_force1", "normal_force2", "normal_force3", "tangential_force1", "tangential_force2",
          "tangential_force3", "tangential_direction1", "tangential_direction2", "tangential_direction3",
          "self_proximity1", "self_proximity2", "mutual_proximity", "status"]


def finger(**fields):
    values = dict.fromkeys(FIELDS, 0)
    values.update(fields)
    return m.TouchFingerItem(**values)


def finger_text(values, status_name):
    return ("TouchFingerItem {\n"
            "              \t normal_force1: %d, normal_force2: %d, normal_force3: %d,\n"
            "              \t tangential_force1: %d, tangential_force2: %d, tangential_force3: %d,\n"
            "              \t tangential_direction1: %d, tangential_direction2: %d, tangential_direction3: %d,\n"
            "              \t self_proximity1: %d, self_proximity2: %d, mutual_proximity: %d,\n"
            "              \t status: %s\n          }") % (tuple(values) + (status_name,))


@pytest.mark.parametrize("status,normal,abnormal,name", [
    (0, True, False, "Normal"),
    (1, False, True, "Abnormal"),
    (2, False, False, "SensorCommError"),
    (7, False, False, "Unknown"),
    (255, False, False, "Unknown"),
    (258, False, False, "SensorCommError"),  # the text looks at the low byte only
    (256, False, False, "Normal"),
    (65535, False, False, "Unknown"),
])
def test_touch_finger_status_queries_and_text(status, normal, abnormal, name):
    values = [11, 12, 13, 21, 22, 23, 31, 32, 33, 4294967295, 0, 70000]
    f = m.TouchFingerItem(*values, status)
    assert f.is_normal() is normal
    assert f.is_abnormal() is abnormal
    assert f.desc() == finger_text(values, name)
    assert f.description == f.desc()
    assert [getattr(f, n) for n in FIELDS] == values + [status]


@pytest.mark.parametrize("field,accepted,refused", [
    ("self_proximity1", [0, 4294967295], [4294967296, -1]),
    ("mutual_proximity", [4294967295], [2 ** 64]),
    ("normal_force1", [65535], [65536, -1]),
    ("tangential_direction3", [65535], [65536]),
    ("status", [65535], [65536]),
])
def test_touch_finger_field_widths(field, accepted, refused):
    for value in accepted:
        assert getattr(finger(**{field: value}), field) == value
    for value in refused:
        with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
            finger(**{field: value})


def test_touch_finger_method_docstrings():
    cls = m.TouchFingerItem
    assert cls.desc.__doc__ == "Display description - shows all fields (Zelto1 style with full sensor data)"
    for name in ("is_normal", "is_abnormal", "desc"):
        assert getattr(cls, name).__text_signature__ == "($self)"
    assert cls.is_normal.__doc__ is None and cls.is_abnormal.__doc__ is None


RAW_TEXT = ("TouchRawData {\n          \t thumb: %s,\n          \t index: %s,\n          \t middle: %s,\n"
            "          \t ring: %s,\n          \t pinky: %s\n      }")


def test_touch_raw_data_text():
    empty = m.TouchRawData([], [], [], [], [])
    assert empty.desc() == RAW_TEXT % (("[]",) * 5)
    full = m.TouchRawData([1, 2, 3], [4294967295], [0], [], (10, 20))
    assert full.desc() == RAW_TEXT % ("[1, 2, 3]", "[4294967295]", "[0]", "[]", "[10, 20]")
    assert full.description == full.desc()
    assert (full.thumb, full.index, full.middle, full.ring, full.pinky) == (
        [1, 2, 3], [4294967295], [0], [], [10, 20])


def test_touch_raw_data_refuses_str_and_out_of_range_values():
    with pytest.raises(TypeError, match="^argument 'thumb': Can't extract `str` to `Vec`$"):
        m.TouchRawData("123", [], [], [], [])
    with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
        m.TouchRawData([], [], [], [], [4294967296])


@pytest.mark.parametrize("cls,attr,doc", [
    ("V3TouchData", "summary", "Summary force values (16 values: palm + 5 fingers × 3 pads)"),
    ("V3TouchData", "modules", "Per-module pressure array data (11 modules, varying point counts)"),
    ("TouchSensorItem", "state", None),
    ("TouchSensorItem", "force", None),
    ("TouchSensorItem", "sliding_mag", None),
])
def test_produced_classes_have_their_attributes(cls, attr, doc):
    assert getattr(m, cls).__dict__[attr].__doc__ == doc


def test_produced_classes_have_no_methods_beyond_their_text():
    assert hasattr(m.V3TouchData, "desc") and hasattr(m.V3TouchData, "description")
    assert not hasattr(m.TouchSensorItem, "desc")
    assert not hasattr(m.TouchSensorItem, "description")
