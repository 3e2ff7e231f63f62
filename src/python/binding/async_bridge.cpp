#include <cxxabi.h>
#include "python/binding/async_bridge.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include <asio/post.hpp>

namespace qv::py {

namespace {

// Operations currently running, so that an entry point called from inside one (a Python
// callback it invokes) reuses its loop and context.
std::mutex& active_mutex() {
    static auto* m = new std::mutex();
    return *m;
}
std::vector<Launch::Shared*>& active_list() {
    static auto* v = new std::vector<Launch::Shared*>();
    return *v;
}

PyObject* cached_function(const char* module, const char* name) {
    Ref mod = Ref::check(PyImport_ImportModule(module));
    return getattr(mod.get(), name).release();  // kept for the life of the process
}

bool truthy(PyObject* o) {
    int r = PyObject_IsTrue(o);
    if (r < 0) throw ErrorAlreadySet{};
    return r == 1;
}

std::optional<TaskLocals> locals_of_current_operation() {
    if (!rt::on_runtime_thread()) return std::nullopt;
    std::lock_guard lock(active_mutex());
    for (Launch::Shared* s : active_list()) {
        if (s->strand.running_in_this_thread()) {
            return TaskLocals{Handle(Ref::borrow(s->locals.loop.get())), Handle(Ref::borrow(s->locals.context.get()))};
        }
    }
    return std::nullopt;
}

TaskLocals find_task_locals() {
    if (auto inner = locals_of_current_operation()) return std::move(*inner);
    static PyObject* get_running_loop = cached_function("asyncio", "get_running_loop");
    static PyObject* copy_context = cached_function("contextvars", "copy_context");
    Ref loop = Ref::check(PyObject_CallObject(get_running_loop, nullptr));
    Ref context = Ref::check(PyObject_CallObject(copy_context, nullptr));
    return TaskLocals{Handle(std::move(loop)), Handle(std::move(context))};
}

// --- the future's done callback: sends the cancel signal when the future was cancelled ---

constexpr const char* kCapsuleName = "qv_halvex_sdk.launch";

void destroy_capsule(PyObject* capsule) {
    delete static_cast<std::shared_ptr<Launch::Shared>*>(PyCapsule_GetPointer(capsule, kCapsuleName));
}

PyObject* on_future_done(PyObject* capsule, PyObject* future) {
    auto* shared = static_cast<std::shared_ptr<Launch::Shared>*>(PyCapsule_GetPointer(capsule, kCapsuleName));
    if (!shared) return nullptr;
    PyObject* cancelled = PyObject_CallMethod(future, "cancelled", nullptr);
    if (!cancelled) {
        PyErr_WriteUnraisable(future);
        Py_RETURN_NONE;
    }
    int is_cancelled = PyObject_IsTrue(cancelled);
    Py_DECREF(cancelled);
    if (is_cancelled == 1) {
        std::shared_ptr<Launch::Shared> s = *shared;
        asio::post(s->strand, [s] { s->signal.emit(asio::cancellation_type::terminal); });
    } else if (is_cancelled < 0) {
        PyErr_WriteUnraisable(future);
    }
    Py_RETURN_NONE;
}

PyMethodDef g_done_def{"_qv_future_done", &on_future_done, METH_O, nullptr};

// --- completion on the loop thread ---

PyObject* complete_on_loop(PyObject*, PyObject* args) {
    PyObject *future = nullptr, *method = nullptr, *value = nullptr;
    if (!PyArg_UnpackTuple(args, "_qv_complete", 3, 3, &future, &method, &value)) return nullptr;
    PyObject* cancelled = PyObject_CallMethod(future, "cancelled", nullptr);
    if (!cancelled) return nullptr;
    int is_cancelled = PyObject_IsTrue(cancelled);
    Py_DECREF(cancelled);
    if (is_cancelled < 0) return nullptr;
    if (is_cancelled == 0) return PyObject_CallFunctionObjArgs(method, value, nullptr);
    Py_RETURN_NONE;
}

PyMethodDef g_complete_def{"_qv_complete", &complete_on_loop, METH_VARARGS, nullptr};

PyObject* complete_function() {
    static PyObject* fn = PyCFunction_NewEx(&g_complete_def, nullptr, nullptr);
    return fn;
}

Ref fetch_exception_instance() {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return Ref::steal(value);
}

}  // namespace

Launch prepare_launch() {
    TaskLocals locals = find_task_locals();
    Ref future = call_method(locals.loop.get(), "create_future");
    PyObject* complete = complete_function();  // made here, on a thread that holds the lock
    if (!complete) throw ErrorAlreadySet{};
    auto shared = std::make_shared<Launch::Shared>(rt::make_strand());
    shared->locals = std::move(locals);
    shared->future = Handle(future.clone());
    auto* boxed = new std::shared_ptr<Launch::Shared>(shared);
    PyObject* capsule = PyCapsule_New(boxed, kCapsuleName, &destroy_capsule);
    if (!capsule) {
        delete boxed;
        throw ErrorAlreadySet{};
    }
    Ref capsule_ref = Ref::steal(capsule);
    Ref callback = Ref::check(PyCFunction_NewEx(&g_done_def, capsule_ref.get(), nullptr));
    call_method(future.get(), "add_done_callback", callback.get());
    return Launch{std::move(future), std::move(shared)};
}

PendingError panic_error(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return PendingError{panic_exception_type(), ex.what()};
    } catch (...) {
        return PendingError{panic_exception_type(), "unknown error"};
    }
}

namespace {

// Hands the outcome to the loop thread, unless the future was cancelled. Lock held.
void schedule_completion(Launch::Shared& shared, Delivery& d) {
    PyObject* future = shared.future.get();
    if (truthy(call_method(future, "cancelled").get())) return;
    Ref value;
    const char* method_name = "set_result";
    if (d.error) {
        value = d.error->instance();
        method_name = "set_exception";
    } else {
        try {
            value = d.make_value();
        } catch (const ErrorAlreadySet&) {
            value = fetch_exception_instance();
            method_name = "set_exception";
        }
    }
    Ref method = getattr(future, method_name);
    Ref args = tuple({complete_function(), future, method.get(), value.get()});
    Ref kwargs = Ref::check(PyDict_New());
    if (PyDict_SetItemString(kwargs.get(), "context", Py_None) < 0) throw ErrorAlreadySet{};
    Ref schedule = getattr(shared.locals.loop.get(), "call_soon_threadsafe");
    call(schedule.get(), args.get(), kwargs.get());
}

}  // namespace

void deliver(const std::shared_ptr<Launch::Shared>& shared, Delivery d) {
    Gil gil;
    if (!gil) return;
    try {
        schedule_completion(*shared, d);
    } catch (const ErrorAlreadySet&) {
        // A closed loop, for example: report it and leave the future pending.
        PyErr_WriteUnraisable(shared->future.get());
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        set_error_from_current_exception();
        PyErr_WriteUnraisable(shared->future.get());
    }
    d.make_value = nullptr;  // drops the outcome while the lock is held
}

ActiveOperation::ActiveOperation(std::shared_ptr<Launch::Shared> shared) : shared_(std::move(shared)) {
    std::lock_guard lock(active_mutex());
    active_list().push_back(shared_.get());
}

ActiveOperation::~ActiveOperation() {
    std::lock_guard lock(active_mutex());
    auto& v = active_list();
    v.erase(std::remove(v.begin(), v.end(), shared_.get()), v.end());
}

}  // namespace qv::py
