/*
 * Forwards C++ log records to Python's logging module. install_logging_bridge hands a PythonBridge
 * to the log facade; enabled then filters from a cache without taking the GIL, while log takes the
 * GIL and lets emit build a Python record and pass it to the logger. The cache, guarded by mu_,
 * maps a log target to its logger, name object and level, and entry_for fills it at the target's
 * first record. The installer calls the Python API at once, so its caller must hold the GIL.
 */
#include "python/py_logging.hpp"

#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "python/binding/errors.hpp"
#include "utils/logging.hpp"

namespace qv::python {

namespace {

using log::Level;

long python_level(Level level) {
    switch (level) {
        case Level::Error: return 40;
        case Level::Warn: return 30;
        case Level::Info: return 20;
        case Level::Debug: return 10;
        default: return 5;
    }
}

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Source path from "src/" on, as the log site would name it.
const char* short_file(const char* file) {
    if (!file) return nullptr;
    const char* best = nullptr;
    // The last match wins: "/home/src/app/src/a.cpp" gives "src/a.cpp". A path without "/src/" is
    // returned whole.
    for (const char* p = file; (p = std::strstr(p, "/src/")) != nullptr; ++p) best = p + 1;
    return best ? best : file;
}

class PythonBridge final : public log::Logger {
public:
    explicit PythonBridge(PyObject* logging) : logging_(logging) {}

    bool enabled(Level level, std::string_view target) override {
        if (py::finalizing()) return false;
        std::shared_lock lock(mu_);
        auto it = cache_.find(target);
        // An unknown target passes, so that its first record reaches log, where the level can be
        // looked up under the GIL.
        return it == cache_.end() || level <= it->second.level;
    }

    void log(const log::Record& record) override {
        py::Gil gil;
        if (!gil) return;
        // The caller may be in the middle of raising; keep its error intact.
        PyObject *et = nullptr, *ev = nullptr, *etb = nullptr;
        PyErr_Fetch(&et, &ev, &etb);
        try {
            emit(record);
        } catch (const py::ErrorAlreadySet&) {
        }
        PyErr_Clear();
        PyErr_Restore(et, ev, etb);
    }

private:
    struct Entry {
        PyObject* logger;  // both kept for the life of the process
        PyObject* name;
        Level level;
    };

    Entry entry_for(std::string_view target) {
        {
            // Released before the Python calls below, which may give up the GIL; holding it there
            // could deadlock with a thread that has the GIL and wants mu_.
            std::shared_lock lock(mu_);
            auto it = cache_.find(target);
            if (it != cache_.end()) return it->second;
        }
        std::string name;
        name.reserve(target.size());
        for (std::size_t i = 0; i < target.size(); ++i) {
            if (target[i] == ':' && i + 1 < target.size() && target[i + 1] == ':') {
                name += '.';
                ++i;
            } else {
                name += target[i];
            }
        }
        py::Ref name_obj = py::str(name);
        py::Ref logger = py::call_method(logging_, "getLogger", name_obj.get());
        Entry e{logger.get(), name_obj.get(), Level::Off};
        static constexpr std::pair<long, Level> kProbe[] = {
            {5, Level::Trace}, {10, Level::Debug}, {20, Level::Info}, {30, Level::Warn}, {40, Level::Error}};
        // Probes from the most verbose level up, so the first hit is the threshold: a logger set
        // to 30 refuses 5, 10 and 20 and yields Warn. With no hit the level stays Off.
        for (auto [num, lvl] : kProbe) {
            if (is_enabled_for(logger.get(), num)) {
                e.level = lvl;
                break;
            }
        }
        std::unique_lock lock(mu_);
        auto [it, inserted] = cache_.emplace(std::string(target), e);
        // Another thread may have added the target meanwhile. Its entry is then kept, and the Refs
        // drop ours.
        if (inserted) {
            logger.release();
            name_obj.release();
        }
        return it->second;
    }

    static bool is_enabled_for(PyObject* logger, long level) {
        py::Ref num = py::Ref::check(PyLong_FromLong(level));
        py::Ref r = py::call_method(logger, "isEnabledFor", num.get());
        int truth = PyObject_IsTrue(r.get());
        if (truth < 0) throw py::ErrorAlreadySet{};
        return truth == 1;
    }

    void emit(const log::Record& record) {
        Entry e = entry_for(record.target);
        if (record.level > e.level) return;
        const long levelno = python_level(record.level);
        // The cached level dates from the first record, so asking again honours a logger made
        // stricter since. The logger's handle does not check its level itself.
        if (!is_enabled_for(e.logger, levelno)) return;
        py::Ref lvl = py::Ref::check(PyLong_FromLong(levelno));
        const char* file = short_file(record.file);
        py::Ref path = file ? py::str(file) : py::Ref::borrow(Py_None);
        py::Ref line = py::Ref::check(PyLong_FromUnsignedLong(record.line));
        py::Ref msg = py::str(record.message);
        // With empty args Python leaves the message unformatted, so a '%' in it is harmless.
        py::Ref args = py::Ref::check(PyTuple_New(0));
        py::Ref rec = py::call_method(e.logger, "makeRecord", e.name, lvl.get(), path.get(), line.get(),
                                      msg.get(), args.get(), Py_None);
        py::call_method(e.logger, "handle", rec.get());
    }

    PyObject* logging_;
    std::shared_mutex mu_;
    std::unordered_map<std::string, Entry, StringHash, std::equal_to<>> cache_;
};

}  // namespace

void install_logging_bridge() {
    PyObject* logging = PyImport_ImportModule("logging");
    if (!logging) {
        PyErr_Clear();
        throw Panic("Failed to initialize python logging");
    }
    auto* bridge = new PythonBridge(logging);  // lives for the process, like the facade's slot
    if (auto st = log::set_logger(bridge, Level::Debug); !st) {
        // PythonBridge has no destructor that drops its reference to logging, hence the separate
        // decref.
        delete bridge;
        Py_DECREF(logging);
        throw Panic(st.error().message());
    }
}

}  // namespace qv::python
