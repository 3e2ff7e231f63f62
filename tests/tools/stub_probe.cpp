// Test-only module built from the same objects as the extension module: hands the type-stub
// records to Python as plain data (every type expression produced, every default text
// requested), and lets a test drive one default-text cell with a value of its own.
#include "python/binding/stub_types.hpp"
#include "probe_module.hpp"

namespace qv::probe {

namespace {

using namespace stubs;

// Copies the stub records into nested Python dicts, lists and tuples, and separately exercises one
// default-text cell. records() walks four global lists and builds each entry from the small
// converters defined before it, which return owned references and throw py::ErrorAlreadySet when a
// Python call fails. default_text_twice() hands its factory to call_factory() through two globals.
// Both functions reach the module through item() and kItems, which the init function passes to
// init_probe_module().
py::Ref text(std::string_view s) { return py::str(s); }

// Gives None for a missing type, otherwise a pair of the expression's text and the list of its
// imports. produce() runs on every call, so the text is not kept here.
py::Ref type_of(const TypeDesc* t) {
    if (!t) return py::Ref::borrow(Py_None);
    TypeExpr e = t->produce();
    py::Ref imports = py::Ref::check(PyList_New(0));
    // PyList_Append takes its own reference, so the temporary string can be released at the end of
    // the statement.
    for (const auto& m : e.imports)
        if (PyList_Append(imports.get(), py::str(m).get()) < 0) throw py::ErrorAlreadySet{};
    return py::tuple({py::str(e.text).get(), imports.get()});
}

// Calls `fill` with a setter that stores one key at a time. The dict adds its own reference to
// each value, and if a store fails the exception leaves through `fill` while `d` frees the
// half-built dict.
template <typename F>
py::Ref dict(F&& fill) {
    py::Ref d = py::Ref::check(PyDict_New());
    fill([&](const char* key, py::Ref value) {
        if (PyDict_SetItemString(d.get(), key, value.get()) < 0) throw py::ErrorAlreadySet{};
    });
    return d;
}

// Keeps the order of `items`; an empty sequence gives an empty list, not None.
template <typename Seq, typename F>
py::Ref list(const Seq& items, F&& each) {
    py::Ref out = py::Ref::check(PyList_New(0));
    for (const auto& item : items)
        if (PyList_Append(out.get(), each(item).get()) < 0) throw py::ErrorAlreadySet{};
    return out;
}

// Keeps an absent text apart from an empty one: the first becomes None, the second an empty str.
py::Ref optional_text(const std::optional<std::string_view>& s) {
    return s ? text(*s) : py::Ref::borrow(Py_None);
}

// Writes both halves padded to 16 digits, high half first. Without the padding, hi=1 lo=0x23 and
// hi=0x12 lo=3 would both read "123". Class keys and method owners use the same form, so Python
// can match them.
py::Ref key_of(const TypeKey& k) { return py::to_py(fmt::format("{:016x}{:016x}", k.hi, k.lo)); }

// A marker other than None or Plain is reported as "defaulted". Reading the default calls text()
// on its cell, while a parameter without a cell gives None.
py::Ref param(const ParameterStub& p) {
    return dict([&](auto set) {
        set("name", text(p.name));
        set("type", type_of(p.type));
        set("marker", text(p.marker == Marker::None ? "none" : p.marker == Marker::Plain ? "plain" : "defaulted"));
        set("default", p.default_text ? text(p.default_text->text()) : py::Ref::borrow(Py_None));
    });
}

py::Ref attribute(const AttributeStub& a) {
    return dict([&](auto set) {
        set("name", text(a.name));
        set("type", type_of(a.type));
        set("doc", text(a.doc));
    });
}

// An empty position stays in the list as None, so the indexes in Python match those of the table.
py::Ref method(const MethodStub* m) {
    if (!m) return py::Ref::borrow(Py_None);  // a table position nothing filled
    return dict([&](auto set) {
        set("name", text(m->name));
        set("params", list(m->params, param));
        set("result", type_of(m->result));
        set("doc", text(m->doc));
        set("kind", py::to_py(int{m->kind}));
    });
}

// Follows the links from the head, so entries come in link order. The acquire load makes the
// content of a node published by a release store visible before it is read.
template <typename R, typename F>
py::Ref walk(const StubList<R>& l, F&& each) {
    py::Ref out = py::Ref::check(PyList_New(0));
    for (const StubNode<R>* n = l.head.load(std::memory_order_acquire); n; n = n->next)
        if (PyList_Append(out.get(), each(*n->record).get()) < 0) throw py::ErrorAlreadySet{};
    return out;
}

py::Ref records() {
    return dict([&](auto set) {
        set("functions", walk(STUB_FUNCTIONS, [](const FunctionStub& f) {
                return dict([&](auto s) {
                    s("name", text(f.name));
                    s("params", list(f.params, param));
                    s("result", type_of(f.result));
                    s("doc", text(f.doc));
                    s("module", optional_text(f.module));
                });
            }));
        set("classes", walk(STUB_CLASSES, [](const ClassStub& c) {
                return dict([&](auto s) {
                    s("key", key_of(c.key));
                    s("name", text(c.name));
                    s("doc", text(c.doc));
                    s("attributes", list(c.attributes, attribute));
                    s("bases", list(c.bases, type_of));
                    s("module", optional_text(c.module));
                });
            }));
        set("enums", walk(STUB_ENUMS, [](const EnumStub& e) {
                return dict([&](auto s) {
                    s("key", key_of(e.key));
                    s("name", text(e.name));
                    s("doc", text(e.doc));
                    py::Ref members = py::Ref::check(PyList_New(0));
                    // Members are fetched by index through member(i), and each becomes a (name,
                    // doc) pair in declaration-index order.
                    for (std::size_t i = 0; i < e.members.size(); ++i) {
                        const EnumMemberStub m = e.member(i);
                        py::Ref pair = py::tuple({text(m.name).get(), text(m.doc).get()});
                        if (PyList_Append(members.get(), pair.get()) < 0) throw py::ErrorAlreadySet{};
                    }
                    s("members", std::move(members));
                    s("module", optional_text(e.module));
                });
            }));
        set("methods", walk(STUB_METHODS, [](const MethodsStub& m) {
                return dict([&](auto s) {
                    s("owner", key_of(m.owner));
                    s("getters", list(m.getters, attribute));
                    s("methods", list(m.methods, method));
                });
            }));
    });
}
constexpr py::FnSpec kRecords{"records", "()", "", nullptr, true};

// A fresh default-text cell whose value comes from a Python factory: its text asked for twice,
// and how often the cell called the factory.
py::Handle g_factory;
// A global because the cell gets call_factory as a plain function, which can carry no state of its
// own.
int g_factory_calls = 0;

// Counts before calling, so a factory that raises is counted too.
py::Ref call_factory() {
    ++g_factory_calls;
    return py::call(g_factory.get(), py::Ref::check(PyTuple_New(0)).get());
}

// The count shows whether the cell keeps its text: 1 means the second request was answered without
// the factory, 2 means both requests ran it.
py::Ref default_text_twice(py::Object factory) {
    g_factory = py::Handle(std::move(factory.ref));
    g_factory_calls = 0;
    // A new cell for each call, so text produced by an earlier factory cannot answer for this one.
    auto* cell = new DefaultText(DefaultValue{false, &call_factory});  // cells live for the process
    const std::string_view first = cell->text();
    const std::string_view second = cell->text();
    // Drops the factory now instead of leaving a Python reference in a global until process exit.
    g_factory.release_now();
    return py::tuple({text(first).get(), text(second).get(), py::to_py(g_factory_calls).get()});
}
constexpr py::FnSpec kDefaultTextTwice{"default_text_twice", "(factory)", ""};

// Added without function_item: the probe's own functions must not join the records it reports.
template <auto Impl, const py::FnSpec& Spec>
py::ModuleItem item() {
    // The function and its spec are template arguments, so the lambda needs no capture. It runs
    // when init_probe_module adds the items at import.
    return py::ModuleItem{Spec.name,
                          [](PyObject* module) { py::add_function(module, py::function_def<Impl, Spec>()); }};
}

const py::ModuleItem kItems[] = {
    item<&records, kRecords>(),
    item<&default_text_twice, kDefaultTextTwice>(),
};

// The size of -1 tells Python that the module keeps its state in globals and does not support
// sub-interpreters. The method table is null because kItems supplies the functions.
PyModuleDef g_def = {PyModuleDef_HEAD_INIT, "_qv_stub_probe", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

}  // namespace qv::probe

// Python looks this symbol up as "PyInit_" plus the module name, hence the double underscore;
// renaming the module means changing both this and the name in g_def.
PyMODINIT_FUNC PyInit__qv_stub_probe() { return qv::probe::init_probe_module(qv::probe::g_def, qv::probe::kItems); }
