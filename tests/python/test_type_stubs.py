"""The type-stub records the library registers at load, held against the live module.

`_qv_stub_probe` is built from the same objects as the module and hands their records over as
plain data: names, docstrings, parameters with their type expressions, signature markers and
default texts."""
import builtins
import typing

import pytest

import _qv_stub_probe as probe
import qv_halvex_sdk.main_mod as m

RECORDS = probe.records()

# Names the records describe that have no Python object in this module: enumerations used only
# inside the library, two classes of the description alone, the methods of the EtherCAT build,
# and the `new` twin of each data class's constructor.
INTERNAL_ENUMS = {
    "CanChannel", "CanCmd", "CanFrameMultiRead", "CanParamAddress", "DfuCommandType", "DfuExitReason",
    "EcModulusSdoSubIdx", "EcTashanSdoSubIdx", "EtherCATAddress", "EtherCATConfigIndex",
    "EtherCATCtrlAddress", "EtherCATCtrlSubAddressMulti", "EtherCATCtrlSubAddressSingle", "EtherCATFoeType",
    "FingerCtrlMode", "HalvexModuleId", "RegisterAddressArrayPressure", "RegisterAddressForce3D",
    "RegisterAddressV3", "RegisterAddressV3New", "TouchDataType", "TouchSensorStatus",
}
DESCRIPTION_ONLY_CLASSES = {"TouchSensorData", "TouchFingerData"}
# Classes whose class object appears with their first instance, never as a module attribute.
FIRST_USE_CLASSES = {"Force3DPoint", "Force3DFingerData", "Force3DTouchData", "ArrayPressureStatus",
                     "ArrayPressureTouchData", "PressureDetailedItem"}
ETHERCAT_METHODS = ["ec_setup_sdo", "ec_start_dfu", "ec_reserve_master", "ec_start_loop", "ec_stop_loop"]

CONSTRUCTOR, STATIC, INSTANCE = 3, 1, 0


def split_doc(doc):
    """The docstring after a text signature, as the interpreter shows it."""
    doc = doc or ""
    return doc.split("\n--\n\n", 1)[1] if "\n--\n\n" in doc else doc


def text_signature(obj):
    """[(name, default text or None)] of a text signature, without the receiver."""
    sig = getattr(obj, "__text_signature__", None)
    if sig is None:
        return None
    out = []
    for part in sig.strip()[1:-1].split(","):
        part = part.strip()
        if not part or part.startswith("$") or part in ("/", "*"):
            continue
        name, _, default = part.partition("=")
        out.append((name.strip(), default.strip() or None))
    return out


def live_namespace():
    ns = dict(vars(m))
    # Stand-ins for the names that exist only in the description, so their type texts evaluate.
    for name in INTERNAL_ENUMS | DESCRIPTION_ONLY_CLASSES | FIRST_USE_CLASSES:
        ns.setdefault(name, type(name, (), {}))
    ns.update(typing=typing, builtins=builtins)
    return ns


NS = live_namespace()


def evaluated_type(type_expr, where, problems):
    text, imports = type_expr
    try:
        t = eval(text, NS)
    except Exception as e:  # a type text that is no Python expression
        problems.append(f"{where}: type {text!r} does not evaluate: {e}")
        return None
    for module in imports:
        if module not in ("builtins", "typing", "qv_halvex_sdk.main_mod"):
            problems.append(f"{where}: type {text!r} imports unknown module {module!r}")
    needs = {w for w in ("builtins", "typing") if text.startswith(w + ".") or f"[{w}." in text}
    if not needs <= set(imports):
        problems.append(f"{where}: type {text!r} lacks imports {needs - set(imports)}")
    return t


def accepts(t, value):
    """Whether a default value fits its declared type (for defaults the signature shows as ...)."""
    if typing.get_origin(t) is typing.Union:
        return any(accepts(a, value) for a in typing.get_args(t))
    if t is type(None):
        return value is None
    return isinstance(value, t) if isinstance(t, type) else True


def check_params(where, params, live, problems):
    """Record parameters against a live text signature: names, markers, defaults."""
    names = [p["name"] for p in params]
    if live is None:
        problems.append(f"{where}: no __text_signature__ on the live object")
        return
    if names != [n for n, _ in live]:
        problems.append(f"{where}: parameters {names} but the live signature has {[n for n, _ in live]}")
        return
    marked = any(d is not None for _, d in live)
    for p, (name, live_default) in zip(params, live):
        t = evaluated_type(p["type"], f"{where}({name})", problems)
        expected_marker = ("defaulted" if live_default is not None else "plain") if marked else "none"
        if p["marker"] != expected_marker:
            problems.append(f"{where}({name}): marker {p['marker']}, expected {expected_marker}")
            continue
        if live_default is None:
            if p["default"] is not None:
                problems.append(f"{where}({name}): default {p['default']!r} where the live one has none")
            continue
        try:
            value = eval(p["default"], NS)
        except Exception as e:
            problems.append(f"{where}({name}): default text {p['default']!r} does not evaluate: {e}")
            continue
        real = eval(live_default, NS)
        if real is Ellipsis:  # not shown by the signature: the value must fit the declared type
            if t is not None and not accepts(t, value):
                problems.append(f"{where}({name}): default {p['default']!r} does not fit {p['type'][0]}")
        elif value != real or type(value) is not type(real):
            problems.append(f"{where}({name}): default {p['default']!r}, live default {live_default}")


def check_method(owner_name, cls, rec, problems):
    where = f"{owner_name}.{rec['name']}"
    evaluated_type(rec["result"], f"{where} result", problems)
    if rec["kind"] == CONSTRUCTOR:
        if rec["name"] != "__new__":
            problems.append(f"{where}: a constructor not named __new__")
        # The constructor's parameters are the class's text signature.
        check_params(where, rec["params"], text_signature(cls) or [], problems)
        return
    live = cls.__dict__.get(rec["name"])
    if live is None:
        problems.append(f"{where}: no such method on the live class")
        return
    if rec["kind"] == STATIC:
        if not isinstance(live, staticmethod):
            problems.append(f"{where}: recorded static, live {type(live).__name__}")
        live = getattr(cls, rec["name"])
    if type(live).__name__ == "wrapper_descriptor":  # a slot (__int__): no docstring of ours
        check_params(where, rec["params"], [], problems)
        return
    check_params(where, rec["params"], text_signature(live), problems)
    if rec["doc"] != split_doc(live.__doc__):
        problems.append(f"{where}: docstring {rec['doc']!r}, live {split_doc(live.__doc__)!r}")


def check_attributes(where, attributes, cls, problems):
    for a in attributes:
        live = cls.__dict__.get(a["name"])
        evaluated_type(a["type"], f"{where}.{a['name']}", problems)
        if live is None or type(live).__name__ != "getset_descriptor":
            problems.append(f"{where}.{a['name']}: no such attribute on the live class")
        elif a["doc"] != (live.__doc__ or ""):
            problems.append(f"{where}.{a['name']}: docstring {a['doc']!r}, live {live.__doc__!r}")


def live_class(name, absent, live_classes, problems):
    """The module's class of a record, or None where the record names no module attribute."""
    if name in absent:
        if hasattr(m, name):
            problems.append(f"{name}: recorded as no module attribute, but the module has one")
        return None
    if name not in live_classes:
        problems.append(f"record {name}: no such class in the module")
        return None
    return getattr(m, name)


def test_every_record_holds_against_the_live_module():
    problems = []
    live_functions = {n for n in m.__all__ if type(getattr(m, n)).__name__ == "builtin_function_or_method"}
    live_classes = {n for n in m.__all__ if isinstance(getattr(m, n), type)}

    # Functions: one record per module function, and nothing else.
    fn_names = [f["name"] for f in RECORDS["functions"]]
    for name in sorted(set(fn_names) - live_functions):
        problems.append(f"function record {name}: no such module function")
    for name in sorted(live_functions - set(fn_names)):
        problems.append(f"module function {name}: no record")
    for name in {n for n in fn_names if fn_names.count(n) > 1}:
        problems.append(f"function {name}: recorded twice")
    for f in RECORDS["functions"]:
        if f["name"] not in live_functions:
            continue
        fn = getattr(m, f["name"])
        if f["module"] is not None:
            problems.append(f"{f['name']}: module {f['module']!r}, expected none (this module)")
        check_params(f["name"], f["params"], text_signature(fn) or [], problems)
        evaluated_type(f["result"], f"{f['name']} result", problems)
        if f["doc"] != split_doc(fn.__doc__):
            problems.append(f"{f['name']}: docstring {f['doc']!r}, live {split_doc(fn.__doc__)!r}")

    # Classes and enumerations: keys unique; names live unless the description alone has them.
    owners = {}
    for kind in ("classes", "enums"):
        for r in RECORDS[kind]:
            if r["key"] in owners:
                problems.append(f"{r['name']}: type key shared with {owners[r['key']]['name']}")
            owners[r["key"]] = dict(r, kind=kind)
            if r["module"] is not None:
                problems.append(f"{r['name']}: module {r['module']!r}, expected none")
    recorded = {r["name"] for r in owners.values()}
    for name in sorted(live_classes - recorded):
        problems.append(f"module class {name}: no class or enumeration record")
    for r in RECORDS["classes"]:
        name = r["name"]
        if r["bases"]:
            problems.append(f"{name}: bases {r['bases']}, expected none")
        cls = live_class(name, DESCRIPTION_ONLY_CLASSES | FIRST_USE_CLASSES, live_classes, problems)
        if cls is None:
            continue
        if r["doc"] != split_doc(cls.__doc__):
            problems.append(f"{name}: class docstring {r['doc']!r}, live {split_doc(cls.__doc__)!r}")
        check_attributes(name, r["attributes"], cls, problems)
    for r in RECORDS["enums"]:
        name = r["name"]
        if r["doc"] or any(doc for _, doc in r["members"]):
            problems.append(f"{name}: enumeration docstrings are empty")
        cls = live_class(name, INTERNAL_ENUMS, live_classes, problems)
        if cls is None:
            continue
        live_members = [k for k, v in vars(cls).items() if isinstance(v, cls)]
        if [n for n, _ in r["members"]] != live_members:
            problems.append(f"{name}: members {[n for n, _ in r['members']]}, live {live_members}")

    # Method records: one per owner, each owner a class or enumeration record.
    seen_owners = set()
    for rec in RECORDS["methods"]:
        owner = owners.get(rec["owner"])
        if owner is None:
            problems.append(f"method record with owner key {rec['owner']}: no such class or enumeration")
            continue
        name = owner["name"]
        if rec["owner"] in seen_owners:
            problems.append(f"{name}: two method records")
        seen_owners.add(rec["owner"])
        methods = rec["methods"]
        if any(x is None for x in methods):
            problems.append(f"{name}: method positions left empty: "
                            f"{[i for i, x in enumerate(methods) if x is None]}")
            methods = [x for x in methods if x is not None]
        cls = getattr(m, name, None)
        if cls is None:  # described only: its shape is all that can be checked
            for x in methods:
                for p in x["params"]:
                    evaluated_type(p["type"], f"{name}.{x['name']}({p['name']})", problems)
            continue
        check_attributes(name, rec["getters"], cls, problems)
        for x in methods:
            if x["name"] == "new" and owner["kind"] == "classes":
                # The constructor's twin: its parameters are those of __new__.
                ctor = next((c for c in methods if c["kind"] == CONSTRUCTOR), None)
                if ctor is None or ctor["params"] != x["params"] or x["kind"] != INSTANCE or x["doc"]:
                    problems.append(f"{name}.new: not the constructor's parameters as an instance method")
                continue
            if x["name"] in ETHERCAT_METHODS and name == "DeviceContext":
                if hasattr(cls, x["name"]):
                    problems.append(f"{name}.{x['name']}: recorded as of the EtherCAT build, but it exists")
                continue
            check_method(name, cls, x, problems)
        # Every method of the live class is recorded.
        live_methods = [k for k, v in vars(cls).items()
                        if not k.startswith("__") and type(v).__name__ in ("method_descriptor", "staticmethod")]
        missing = [k for k in live_methods if k not in {x["name"] for x in methods}]
        if missing:
            problems.append(f"{name}: live methods without a record: {missing}")
        if name == "DeviceContext":
            order = [x["name"] for x in methods]
            expected = ["__new__"] + live_methods[:2] + ETHERCAT_METHODS + live_methods[2:]
            if order != expected:
                problems.append(f"DeviceContext: record order differs from the method table at "
                                f"{next(i for i, (a, b) in enumerate(zip(order + [None] * 9, expected)) if a != b)}")

    assert not problems, "\n".join(problems)


def test_every_live_attribute_and_method_is_recorded():
    """What a module class carries is in its class record or its method record."""
    keys = {r["name"]: r["key"] for kind in ("classes", "enums") for r in RECORDS[kind]}
    described = {}
    for r in RECORDS["classes"]:
        described.setdefault(r["name"], set()).update(a["name"] for a in r["attributes"])
    by_key = {r["key"]: r["name"] for kind in ("classes", "enums") for r in RECORDS[kind]}
    for rec in RECORDS["methods"]:
        names = described.setdefault(by_key[rec["owner"]], set())
        names.update(g["name"] for g in rec["getters"])
        names.update(x["name"] for x in rec["methods"] if x is not None)
    missing = []
    for name in m.__all__:
        cls = getattr(m, name)
        if not isinstance(cls, type):
            continue
        assert name in keys, name
        for k, v in vars(cls).items():
            kind = type(v).__name__
            if k.startswith("__") or kind not in ("method_descriptor", "staticmethod", "getset_descriptor"):
                continue
            if k not in described.get(name, set()):
                missing.append(f"{name}.{k}")
    assert not missing


@pytest.mark.parametrize("function,param,text", [
    ("init_zqwl_can", "arb_baudrate", "1000000"),
    ("init_zqwl_canfd", "data_baudrate", "5000000"),
    ("protobuf_open", "baudrate", "115200"),
    ("set_v3_protocol", "use_new_protocol", "False"),
    ("init_logging", "level", "LogLevel.Info"),
    ("auto_detect_device", "quick", "True"),
    ("init_socketcan_can", "iface", "None"),
])
def test_default_texts(function, param, text):
    rec = next(f for f in RECORDS["functions"] if f["name"] == function)
    assert next(p for p in rec["params"] if p["name"] == param)["default"] == text


def test_type_expressions_of_lists_and_optionals():
    fns = {f["name"]: f for f in RECORDS["functions"]}
    assert fns["list_zqwl_devices"]["result"] == ("builtins.list[ZqwlDeviceInfo]",
                                                   sorted(["builtins", "qv_halvex_sdk.main_mod"]))
    ids = next(p for p in fns["scan_can_devices"]["params"] if p["name"] == "candidate_ids")
    assert ids["type"] == ("typing.Optional[typing.Sequence[builtins.int]]", ["builtins", "typing"])


class _Equal:
    def __repr__(self):
        return "_Equal()"

    def __eq__(self, other):
        return isinstance(other, _Equal)

    __hash__ = object.__hash__


class _NeverEqual(_Equal):
    def __repr__(self):
        return "_NeverEqual()"

    def __eq__(self, other):
        return False

    __hash__ = object.__hash__


class _EqualRaises(_Equal):
    def __repr__(self):
        return "_EqualRaises()"

    def __eq__(self, other):
        raise RuntimeError("no comparison")

    __hash__ = object.__hash__


class _ReprRaises:
    def __repr__(self):
        raise RuntimeError("no repr")


@pytest.mark.parametrize("factory,text", [
    (lambda: [1, "a", (2.5, None)], "[1, 'a', (2.5, None)]"),  # plain: the repr itself
    (lambda: {"k": True}, "{'k': True}"),
    (_Equal, "_Equal()"),                      # evaluates back to an equal object
    (_NeverEqual, "..."),                      # evaluates, but not equal
    (_EqualRaises, "..."),                     # comparison raises
    (_ReprRaises, "..."),                      # repr raises
    (object, "..."),                           # repr is no expression
    (lambda: m.LogLevel.Debug, "LogLevel.Debug"),
])
def test_default_text_cell_asks_the_interpreter_once(factory, text):
    first, second, calls = probe.default_text_twice(factory)
    assert (first, second, calls) == (text, text, 1)


def _texts(o):
    if isinstance(o, str):
        yield o
    elif isinstance(o, dict):
        for v in o.values():
            yield from _texts(v)
    elif isinstance(o, (list, tuple)):
        for v in o:
            yield from _texts(v)


def test_no_docstring_names_a_maker_in_another_script():
    # Docstrings speak of sensor kinds (Force3D, ArrayPressure), not of the firms behind them.
    def foreign(text):
        return any("\u3040" <= c <= "\u30ff" or "\u3400" <= c <= "\u9fff" for c in text)

    docs = [getattr(m, n).__doc__ or "" for n in m.__all__]
    for cls in (getattr(m, n) for n in m.__all__ if isinstance(getattr(m, n), type)):
        docs += [d for d in (getattr(getattr(cls, k), "__doc__", None) for k in vars(cls)) if isinstance(d, str)]
    assert [t for t in docs + list(_texts(RECORDS)) if foreign(t)] == []
    force3d, array = (getattr(m.DataCollector, n).__doc__ for n in ("new_force3d", "new_array_pressure"))
    assert split_doc(force3d).startswith(
        "Create a new data collector - Force3D touch version (4 fingers × FxFyFz)\n\n")
    assert split_doc(array).startswith(
        "Create a new data collector - ArrayPressure touch version (5 fingers × Fx/Fy/Fz/Mx/My)\n\n")
