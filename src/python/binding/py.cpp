/*
 * Manages the interpreter lock, references dropped without it, and shutdown, and wraps common C
 * API calls so that failures throw. A dropped Handle only joins a queue; the queue is emptied when
 * a Gil is taken or a boundary is entered. For shutdown, a finalizing flag and a count of threads
 * inside Gil sections work together, so that new entries are refused while running ones finish.
 */
#include "python/binding/py.hpp"

#include <atomic>
#include <chrono>
#include <thread>
#include <mutex>
#include <vector>

#include "python/binding/errors.hpp"

namespace qv::py {

namespace {

std::atomic<bool> g_finalizing{false};
// Threads inside (or entering) a Gil section; the exit hook waits for them.
std::atomic<int> g_inside{0};
std::atomic<bool> g_have_pending{false};

// Allocated once and never destroyed, so a Handle dropped during static destruction still finds a
// live mutex; the same holds for the queue below.
std::mutex& pending_mutex() {
    static auto* m = new std::mutex();
    return *m;
}
std::vector<PyObject*>& pending() {
    static auto* v = new std::vector<PyObject*>();
    return *v;
}

}  // namespace

Gil::Gil() {
    // Counting comes before the flag check, while the exit hook sets the flag before reading the
    // count. A thread therefore either sees the flag or is seen by the hook.
    g_inside.fetch_add(1);
    if (g_finalizing.load()) {
        g_inside.fetch_sub(1);
        return;
    }
    state_ = PyGILState_Ensure();
    held_ = true;
    drain_pending_decrefs();
}

Gil::~Gil() {
    if (!held_) return;
    PyGILState_Release(state_);
    // Leaves the count only after the lock is released, so the exit hook does not stop waiting
    // while this section still holds it.
    g_inside.fetch_sub(1);
}

void Handle::reset() noexcept {
    if (!p_) return;
    // Touches no Python state, so it works with or without the interpreter lock.
    std::lock_guard lock(pending_mutex());
    pending().push_back(std::exchange(p_, nullptr));
    g_have_pending.store(true, std::memory_order_release);
}

void drain_pending_decrefs() noexcept {
    if (!g_have_pending.load(std::memory_order_acquire)) return;
    std::vector<PyObject*> batch;
    {
        std::lock_guard lock(pending_mutex());
        // The swap lets the decrements run with the mutex free; a finalizer that drops a Handle
        // would otherwise deadlock on it.
        batch.swap(pending());
        g_have_pending.store(false, std::memory_order_release);
    }
    // Decrements may run finalizers that drop more Handles; those queue again safely.
    for (PyObject* p : batch) Py_DECREF(p);
}

bool finalizing() noexcept { return g_finalizing.load(std::memory_order_acquire); }

void shut_out_worker_threads(int timeout_ms) noexcept {
    g_finalizing.store(true);
    // Threads already inside need the lock to finish their section.
    PyThreadState* save = PyEval_SaveThread();
    // Counts sleeps of at least one millisecond, so the real wait can exceed `timeout_ms`.
    for (int waited = 0; g_inside.load() > 0 && waited < timeout_ms; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    PyEval_RestoreThread(save);
}

Ref str(std::string_view s) {
    // Invalid UTF-8 becomes replacement characters instead of an error.
    return Ref::check(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
}

Ref bytes(std::string_view s) {
    return Ref::check(PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

std::string to_string(PyObject* unicode) {
    // Fails for text with lone surrogates, which UTF-8 cannot encode. The explicit length below
    // keeps embedded NULs.
    Ref b = Ref::check(PyUnicode_AsUTF8String(unicode));
    char* data = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(b.get(), &data, &n) < 0) throw ErrorAlreadySet{};
    return std::string(data, static_cast<std::size_t>(n));
}

std::string type_name(PyObject* obj) {
    Ref name = getattr(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__name__");
    return to_string(name.get());
}

std::string str_of(PyObject* obj) {
    Ref s = Ref::check(PyObject_Str(obj));
    return to_string(s.get());
}

Ref getattr(PyObject* obj, const char* name) { return Ref::check(PyObject_GetAttrString(obj, name)); }

Ref call(PyObject* callable, PyObject* args_tuple, PyObject* kwargs) {
    return Ref::check(PyObject_Call(callable, args_tuple, kwargs));
}

Ref tuple(std::initializer_list<PyObject*> borrowed_items) {
    Ref t = Ref::check(PyTuple_New(static_cast<Py_ssize_t>(borrowed_items.size())));
    Py_ssize_t i = 0;
    for (PyObject* item : borrowed_items) {
        // PyTuple_SetItem steals a reference, so the borrowed item needs one of its own first.
        Py_INCREF(item);
        PyTuple_SetItem(t.get(), i++, item);
    }
    return t;
}

}  // namespace qv::py
