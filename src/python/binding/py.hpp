// Our thin layer over the limited C API: owned references and the interpreter lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <string_view>
#include <utility>

namespace qv::py {

// A Python error is set on this thread; unwinds to the nearest boundary, which returns NULL.
struct ErrorAlreadySet {};

// An owned reference. Must be created and destroyed with the interpreter lock held; use
// `Handle` for references that live on threads without it.
class Ref {
public:
    Ref() = default;
    static Ref steal(PyObject* p) noexcept { return Ref(p); }
    static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }
    // Steals a new reference returned by the C API, throwing when it reports an error.
    static Ref check(PyObject* p) {
        if (!p) throw ErrorAlreadySet{};
        return Ref(p);
    }
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref&& o) noexcept {
        if (this != &o) {
            Py_XDECREF(p_);
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(p_); }

    Ref clone() const { return borrow(p_); }
    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

// Holds the interpreter lock for its lifetime (taking it if this thread does not hold it).
// Once the interpreter is shutting down it takes nothing and tests false: a thread must not
// touch the interpreter then (the interpreter would end the thread inside our frames).
class Gil {
public:
    Gil();
    ~Gil();
    Gil(const Gil&) = delete;
    Gil& operator=(const Gil&) = delete;
    explicit operator bool() const { return held_; }

private:
    PyGILState_STATE state_{};
    bool held_ = false;
};

// Releases the interpreter lock for its lifetime; the calling thread must hold it.
class NoGil {
public:
    NoGil() : save_(PyEval_SaveThread()) {}
    ~NoGil() { PyEval_RestoreThread(save_); }
    NoGil(const NoGil&) = delete;
    NoGil& operator=(const NoGil&) = delete;

private:
    PyThreadState* save_;
};

// A reference that may be dropped on any thread: without the lock, the decrement is queued
// and done the next time a Gil is taken or Python calls into the module.
class Handle {
public:
    Handle() = default;
    explicit Handle(Ref r) noexcept : p_(r.release()) {}
    Handle(Handle&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Handle& operator=(Handle&& o) noexcept {
        if (this != &o) {
            reset();
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }

    PyObject* get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    // With the lock held: a new owned reference to the object.
    Ref ref() const { return Ref::borrow(p_); }
    // With the lock held: drop the reference at once.
    void release_now() noexcept {
        Py_XDECREF(p_);
        p_ = nullptr;
    }
    void reset() noexcept;

private:
    PyObject* p_ = nullptr;
};

// Runs the decrements queued by Handles dropped without the lock. Lock must be held.
void drain_pending_decrefs() noexcept;

// True once the interpreter has started shutting down; worker threads must then stay away.
bool finalizing() noexcept;
// At interpreter exit, with the lock held: refuses new Gil acquisitions and waits (the lock
// released meanwhile) for the threads already inside one to leave, at most `timeout_ms`.
void shut_out_worker_threads(int timeout_ms) noexcept;

// Small helpers over the C API; all throw ErrorAlreadySet on failure. Lock must be held.
Ref str(std::string_view s);
Ref bytes(std::string_view s);
std::string to_string(PyObject* unicode);
std::string type_name(PyObject* obj);
std::string str_of(PyObject* obj);
Ref getattr(PyObject* obj, const char* name);
Ref call(PyObject* callable, PyObject* args_tuple, PyObject* kwargs = nullptr);
template <typename... Args>
Ref call_method(PyObject* obj, const char* name, Args... args) {
    Ref fn = getattr(obj, name);
    return Ref::check(PyObject_CallFunctionObjArgs(fn.get(), static_cast<PyObject*>(args)..., nullptr));
}
Ref tuple(std::initializer_list<PyObject*> borrowed_items);

}  // namespace qv::py
