import json

import pytest

import qv_halvex_sdk.main_mod as m


def test_version_and_text_signatures():
    assert m.get_sdk_version() == "1.3.2"
    assert m.get_sdk_version.__text_signature__ == "()"
    assert m.available_usb_ports.__text_signature__ == "(vid, pid)"
    assert "--" not in (m.available_usb_ports.__doc__ or "")
    assert m.get_sdk_version.__module__ == "qv_halvex_sdk.main_mod"


def test_port_listing_gives_json_bytes():
    for raw in (m.list_available_ports(), m.available_usb_ports(0x0403, 0x6010)):
        assert isinstance(raw, bytes)
        ports = json.loads(raw)
        assert isinstance(ports, list)
        assert all(set(p) == {"port_name"} for p in ports)


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda: m.available_usb_ports(1), TypeError, "available_usb_ports() missing 1 required positional argument: 'pid'"),
        (lambda: m.available_usb_ports(), TypeError, "available_usb_ports() missing 2 required positional arguments: 'vid' and 'pid'"),
        (lambda: m.available_usb_ports(1, 2, 3), TypeError, "available_usb_ports() takes 2 positional arguments but 3 were given"),
        (lambda: m.available_usb_ports(1, 2, vid=3), TypeError, "available_usb_ports() got multiple values for argument 'vid'"),
        (lambda: m.available_usb_ports(1, 2, port=3), TypeError, "available_usb_ports() got an unexpected keyword argument 'port'"),
        (lambda: m.available_usb_ports("1", 2), TypeError, "argument 'vid': 'str' object cannot be interpreted as an integer"),
        (lambda: m.available_usb_ports(1, 2.0), TypeError, "argument 'pid': 'float' object cannot be interpreted as an integer"),
        (lambda: m.available_usb_ports(65536, 2), OverflowError, "out of range integral type conversion attempted"),
        (lambda: m.available_usb_ports(1, -1), OverflowError, "out of range integral type conversion attempted"),
        (lambda: m.available_usb_ports(2**70, 1), OverflowError, "out of range integral type conversion attempted"),
        (lambda: m.get_sdk_version(1), TypeError, "takes no arguments"),
    ],
)
def test_argument_errors(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    assert text in str(info.value)
    if str(info.value).startswith("argument '"):
        # The conversion error is kept as the cause.
        assert isinstance(info.value.__cause__, TypeError)


def test_keyword_arguments_and_bool_and_index_protocol_are_accepted():
    class Index:
        def __index__(self):
            return 0x0403

    assert json.loads(m.available_usb_ports(vid=Index(), pid=True)) == []


def test_v3_protocol_setting_round_trip(fresh_python):
    r = fresh_python(
        """
        import qv_halvex_sdk.main_mod as m
        print(m.get_v3_protocol())
        m.set_v3_protocol(True); print(m.get_v3_protocol())
        try:
            m.set_v3_protocol(0)
        except TypeError as e:
            print("TypeError:", e)
        print(m.get_v3_protocol())
        m.set_v3_protocol(); print(m.get_v3_protocol())
        print([r for r in records if "V3 protocol" in r[2]])
        """,
        record_level="logging.DEBUG",
    )
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[:3] == ["False", "True", "TypeError: argument 'use_new_protocol': 'int' object cannot be converted to 'PyBool'"]
    assert lines[3:5] == ["True", "False"]
    target = "qv_halvex_sdk.proto.halvex.enums"
    assert lines[5] == repr([(target, 20, "V3 protocol version set to: New"), (target, 20, "V3 protocol version set to: Legacy")])


def test_init_logging_logs_once_at_debug_and_version_every_time(fresh_python):
    r = fresh_python(
        """
        import qv_halvex_sdk.main_mod as m
        try:
            m.init_logging(3)
        except TypeError as e:
            print("TypeError:", e)
        print(m.init_logging(m.LogLevel.Debug))
        m.init_logging(None)
        m.init_logging(level=m.LogLevel.Error)
        for name, lvl, msg in records:
            if name == "qv_halvex_sdk.utils.logging_desktop":
                print((lvl, msg))
        """,
        record_level="logging.DEBUG",
    )
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0] == "TypeError: argument 'level': 'int' object cannot be converted to 'LogLevel'"
    assert lines[1] == "None"
    assert lines[2].startswith("(10, 'Logger already initialized: ")
    assert lines[3:] == ["(20, 'qv_halvex_sdk version: 1.3.2')"] * 3
    assert m.init_logging.__text_signature__ == "(level=...)"
