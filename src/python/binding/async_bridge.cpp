#include "python/binding/async_bridge.hpp"

#include <cxxabi.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <utility>
#include <vector>

#include <asio/post.hpp>

namespace qv::py {

// Where a loop's finished operations wait for its thread. Workers push and, when the queue
// was empty, bump an eventfd that the loop watches with `add_reader`; the loop's reader takes
// the whole batch. A loop without `add_reader` is woken with `call_soon_threadsafe` instead,
// and hosts no operations.
//
// As a LoopHost it also watches the descriptors of the operations hosted on its loop, one
// `add_reader` per watch for as long as the watch is in use.
class LoopInbox final : public rt::LoopHost {
public:
    // Lock held.
    static std::shared_ptr<LoopInbox> create(PyObject* loop);
    ~LoopInbox() override {
        if (fd_ >= 0) ::close(fd_);
    }

    PyObject* loop() const { return loop_.get(); }

    // Lock held: a new future of the loop, as loop.create_future() makes it.
    Ref new_future();

    // Worker thread, without the lock.
    void post(std::shared_ptr<Operation> op) {
        bool wake;
        {
            std::lock_guard lk(m_);
            if (dead_) return;  // the Handles it holds are released when the lock is next taken
            ready_.push_back(std::move(op));
            wake = ready_.size() == 1;
        }
        if (wake) this->wake();
    }

    // Loop thread, lock held: completes every queued operation.
    void drain();

    // Lock held: the loop is gone; what still arrives is dropped, what waits is reported.
    void retire();
    bool loop_closed() const;

    bool can_host() const { return fd_ >= 0; }
    bool watch(int fd, std::shared_ptr<rt::LoopWatch> watch) override;
    // Loop thread, lock held: stops watching what was dropped.
    void sweep_watches();

private:
    void wake();
    void unwatch(int fd);

    struct Watched {
        int fd;
        std::shared_ptr<rt::LoopWatch> watch;
    };
    std::vector<Watched> watches_;  // loop thread only

    Handle loop_;
    // {"loop": loop} while the loop's create_future is asyncio's own, which only calls the
    // Future class with it: the call is then made directly.
    Handle future_kwargs_;
    Ref drain_fn_;  // owned by the inbox list's lock holders; see create()
    int fd_ = -1;   // -1: woken through call_soon_threadsafe
    std::mutex m_;
    bool dead_ = false;
    std::vector<std::shared_ptr<Operation>> ready_;
    std::vector<std::shared_ptr<Operation>> spare_;
};

namespace {

// Interned names of the methods called on every request.
struct Names {
    PyObject* cancelled;
    PyObject* set_result;
    PyObject* set_exception;
    PyObject* create_future;
    PyObject* add_done_callback;
    PyObject* remove_done_callback;
};
const Names& names() {
    static const Names n = [] {
        auto intern = [](const char* s) {
            PyObject* o = PyUnicode_InternFromString(s);
            if (!o) throw ErrorAlreadySet{};
            return o;  // kept for the life of the process
        };
        return Names{intern("cancelled"), intern("set_result"), intern("set_exception"), intern("create_future"),
                     intern("add_done_callback"), intern("remove_done_callback")};
    }();
    return n;
}

PyObject* cached_function(const char* module, const char* name) {
    Ref mod = Ref::check(PyImport_ImportModule(module));
    return getattr(mod.get(), name).release();  // kept for the life of the process
}

// 1 cancelled, 0 not, -1 error set.
int is_cancelled(PyObject* future) {
    PyObject* r = PyObject_CallMethodObjArgs(future, names().cancelled, nullptr);
    if (!r) return -1;
    const int v = PyObject_IsTrue(r);
    Py_DECREF(r);
    return v;
}

// Operations currently running, so that an entry point called from inside one (a Python
// callback it invokes) reuses its loop and context. An operation may start on the calling
// thread and go on on its worker, so the list is shared.
std::mutex& active_mutex() {
    static auto* m = new std::mutex();
    return *m;
}
std::vector<Operation*>& active_list() {
    static auto* v = new std::vector<Operation*>();
    return *v;
}

std::optional<TaskLocals> locals_of_current_operation() {
    // The tag alone could outlive its operation (a task that the operation spawned and left
    // running): it counts only while the operation is listed.
    const void* tag = rt::current_tag();
    if (!tag) return std::nullopt;
    std::lock_guard lock(active_mutex());
    for (Operation* op : active_list()) {
        if (static_cast<const rt::TaskTag*>(op) == tag) {
            return TaskLocals{Handle(Ref::borrow(op->locals.loop.get())), Handle(Ref::borrow(op->locals.context.get()))};
        }
    }
    return std::nullopt;
}

// The loop running on this thread. asyncio.get_running_loop() makes a system call (getpid) on
// every call; asyncio's C accelerator keeps the running loop in a holder object in the thread
// state's dict and puts a new holder there whenever the running loop changes, so while the
// holder seen last is still there, so is its loop. Elsewhere (no such entry) it is asked.
thread_local PyObject* t_running_holder = nullptr;  // owned: its address cannot be reused
thread_local PyObject* t_running_loop = nullptr;    // borrowed from the holder

Ref running_loop() {
    static PyObject* get_running_loop = cached_function("asyncio", "get_running_loop");
    static PyObject* key = [] {
        PyObject* k = PyUnicode_InternFromString("__asyncio_running_event_loop__");
        if (!k) throw ErrorAlreadySet{};
        return k;  // kept for the life of the process
    }();
    PyObject* dict = PyThreadState_GetDict();
    PyObject* holder = dict ? PyDict_GetItemWithError(dict, key) : nullptr;
    if (!holder && PyErr_Occurred()) throw ErrorAlreadySet{};
    if (holder && holder == t_running_holder) return Ref::borrow(t_running_loop);
    Ref loop = Ref::check(PyObject_CallObject(get_running_loop, nullptr));
    if (holder) {
        Py_INCREF(holder);
        Py_XDECREF(std::exchange(t_running_holder, holder));
        t_running_loop = loop.get();
    }
    return loop;
}

// `own_loop`: set when the loop is the one running on this thread (not an outer operation's).
TaskLocals find_task_locals(bool& own_loop) {
    own_loop = false;
    if (auto inner = locals_of_current_operation()) return std::move(*inner);
    own_loop = true;
    static PyObject* copy_context = cached_function("contextvars", "copy_context");
    Ref loop = running_loop();
    Ref context = Ref::check(PyObject_CallObject(copy_context, nullptr));
    return TaskLocals{Handle(std::move(loop)), Handle(std::move(context))};
}

// --- the inboxes of the loops seen so far (lock held for every access) ---

std::vector<std::shared_ptr<LoopInbox>>& inboxes() {
    static auto* v = new std::vector<std::shared_ptr<LoopInbox>>();
    return *v;
}
const std::shared_ptr<LoopInbox>& inbox_for(PyObject* loop) {
    auto& all = inboxes();
    for (auto& in : all)
        if (in->loop() == loop) return in;
    // A loop not seen before: the closed loops' inboxes go now. Each inbox holds its loop, so a
    // loop's address cannot be taken by another while its inbox is listed.
    for (auto it = all.begin(); it != all.end();) {
        if ((*it)->loop_closed()) {
            (*it)->retire();
            it = all.erase(it);
        } else {
            ++it;
        }
    }
    all.push_back(LoopInbox::create(loop));
    return all.back();
}

// --- the future's done callback: sends the cancel signal when the future was cancelled ---

constexpr const char* kOperationCapsule = "qv_halvex_sdk.operation";
constexpr const char* kInboxCapsule = "qv_halvex_sdk.inbox";

template <typename T>
void destroy_boxed(PyObject* capsule, const char* name) {
    delete static_cast<std::shared_ptr<T>*>(PyCapsule_GetPointer(capsule, name));
}

PyObject* on_future_done(PyObject* capsule, PyObject* future) {
    auto* op = static_cast<std::shared_ptr<Operation>*>(PyCapsule_GetPointer(capsule, kOperationCapsule));
    if (!op) return nullptr;
    const int cancelled = is_cancelled(future);
    if (cancelled == 1) {
        std::shared_ptr<Operation> o = *op;
        // An operation hosted here runs on this thread only: the signal goes to it at once, while
        // a worker that would take it over waits.
        int hosted = rt::TaskTag::kLoop;
        if (o->loop && o->host.compare_exchange_strong(hosted, rt::TaskTag::kLoopBusy, std::memory_order_acq_rel)) {
            {
                rt::LoopWindow window(o->loop);
                o->signal.emit(asio::cancellation_type::terminal);
            }
            o->host.store(rt::TaskTag::kLoop, std::memory_order_release);
        } else {
            asio::post(o->worker->get_executor(), [o] { o->signal.emit(asio::cancellation_type::terminal); });
        }
    } else if (cancelled < 0) {
        PyErr_WriteUnraisable(future);
    }
    Py_RETURN_NONE;
}

PyMethodDef g_done_def{"_qv_future_done", &on_future_done, METH_O, nullptr};

PyObject* on_inbox_ready(PyObject* capsule, PyObject*) {
    auto* inbox = static_cast<std::shared_ptr<LoopInbox>*>(PyCapsule_GetPointer(capsule, kInboxCapsule));
    if (!inbox) return nullptr;
    (*inbox)->drain();
    Py_RETURN_NONE;
}

PyMethodDef g_ready_def{"_qv_inbox_ready", &on_inbox_ready, METH_NOARGS, nullptr};

// --- descriptors watched for operations hosted on a loop ---

constexpr const char* kWatchCapsule = "qv_halvex_sdk.watch";

struct WatchEntry {
    std::shared_ptr<rt::LoopWatch> watch;
    rt::LoopHost* host;
};

PyObject* on_watch_ready(PyObject* capsule, PyObject*) {
    auto* entry = static_cast<WatchEntry*>(PyCapsule_GetPointer(capsule, kWatchCapsule));
    if (!entry) return nullptr;
    try {
        rt::LoopWindow window(entry->host);
        entry->watch->on_ready();
    } catch (const ErrorAlreadySet&) {
        return nullptr;
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyMethodDef g_watch_def{"_qv_port_ready", &on_watch_ready, METH_NOARGS, nullptr};

Ref fetch_exception_instance() {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return Ref::steal(value);
}

// Loop thread, lock held: sets the future's outcome unless it was cancelled. Taking the done
// callback off first tells whether the future is still pending (a done future has dropped its
// callbacks), and spares the loop a callback round per request.
void complete(Operation& op) {
    PyObject* future = op.future.get();
    PyObject* removed = PyObject_CallMethodObjArgs(future, names().remove_done_callback, op.done_callback.get(), nullptr);
    if (!removed) {
        PyErr_WriteUnraisable(future);
        return;
    }
    const long pending = PyLong_AsLong(removed);
    Py_DECREF(removed);
    if (pending <= 0) {
        if (pending < 0 && PyErr_Occurred()) PyErr_WriteUnraisable(future);
        return;
    }
    Ref value;
    PyObject* method = names().set_result;
    if (op.error) {
        value = op.error->instance();
        method = names().set_exception;
    } else {
        try {
            value = op.make_value();
        } catch (const ErrorAlreadySet&) {
            value = fetch_exception_instance();
            method = names().set_exception;
        }
    }
    PyObject* r = PyObject_CallMethodObjArgs(future, method, value.get(), nullptr);
    if (!r)
        PyErr_WriteUnraisable(future);
    else
        Py_DECREF(r);
}

// Lock held: drops the operation's references at once instead of queueing them.
void release_python_refs(Operation& op) {
    op.future.release_now();
    op.done_callback.release_now();
    op.locals.loop.release_now();
    op.locals.context.release_now();
}

}  // namespace

Ref LoopInbox::new_future() {
    static PyObject* future_type = cached_function("asyncio", "Future");
    static PyObject* no_args = Ref::check(PyTuple_New(0)).release();  // kept for the life of the process
    if (future_kwargs_) return Ref::check(PyObject_Call(future_type, no_args, future_kwargs_.get()));
    return Ref::check(PyObject_CallMethodObjArgs(loop_.get(), names().create_future, nullptr));
}

std::shared_ptr<LoopInbox> LoopInbox::create(PyObject* loop) {
    auto inbox = std::make_shared<LoopInbox>();
    inbox->loop_ = Handle(Ref::borrow(loop));
    static PyObject* base_create_future = [] {
        Ref base = Ref::check(PyImport_ImportModule("asyncio.base_events"));
        return getattr(getattr(base.get(), "BaseEventLoop").get(), "create_future").release();
    }();
    Ref own_create_future = getattr(reinterpret_cast<PyObject*>(Py_TYPE(loop)), "create_future");
    if (own_create_future.get() == base_create_future) {
        Ref kwargs = Ref::check(PyDict_New());
        if (PyDict_SetItemString(kwargs.get(), "loop", loop) != 0) throw ErrorAlreadySet{};
        inbox->future_kwargs_ = Handle(std::move(kwargs));
    }
    auto* boxed = new std::shared_ptr<LoopInbox>(inbox);
    PyObject* capsule = PyCapsule_New(boxed, kInboxCapsule, [](PyObject* c) { destroy_boxed<LoopInbox>(c, kInboxCapsule); });
    if (!capsule) {
        delete boxed;
        throw ErrorAlreadySet{};
    }
    Ref capsule_ref = Ref::steal(capsule);
    // The function holds the inbox; the inbox holds the function only while it may still wake
    // through call_soon_threadsafe (a cycle that retire() breaks).
    Ref fn = Ref::check(PyCFunction_NewEx(&g_ready_def, capsule_ref.get(), nullptr));
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd >= 0) {
        PyObject* r = PyObject_CallMethod(loop, "add_reader", "iO", fd, fn.get());
        if (r) {
            Py_DECREF(r);
            inbox->fd_ = fd;
            return inbox;
        }
        ::close(fd);
        if (!PyErr_ExceptionMatches(PyExc_NotImplementedError)) throw ErrorAlreadySet{};
        PyErr_Clear();
    }
    inbox->drain_fn_ = std::move(fn);
    return inbox;
}

void LoopInbox::wake() {
    if (fd_ >= 0) {
        const std::uint64_t one = 1;
        while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
        }
        return;
    }
    Gil gil;
    if (!gil) return;
    PyObject* r = PyObject_CallMethod(loop_.get(), "call_soon_threadsafe", "O", drain_fn_.get());
    if (!r)
        PyErr_WriteUnraisable(loop_.get());
    else
        Py_DECREF(r);
}

void LoopInbox::drain() {
    if (fd_ >= 0) {
        std::uint64_t n;
        while (::read(fd_, &n, sizeof n) < 0 && errno == EINTR) {
        }
    }
    {
        std::lock_guard lk(m_);
        spare_.swap(ready_);
    }
    for (auto& op : spare_) {
        complete(*op);
        release_python_refs(*op);
    }
    spare_.clear();
}

bool LoopInbox::loop_closed() const {
    PyObject* r = PyObject_CallMethod(loop_.get(), "is_closed", nullptr);
    if (!r) {
        PyErr_Clear();
        return false;
    }
    const bool closed = PyObject_IsTrue(r) == 1;
    Py_DECREF(r);
    return closed;
}

void LoopInbox::retire() {
    std::vector<std::shared_ptr<Operation>> left;
    {
        std::lock_guard lk(m_);
        dead_ = true;
        left.swap(ready_);
    }
    // Their loop closed before it could take them: the futures stay pending. A future that was
    // cancelled (a timeout around the call, say) had its outcome already: nothing is lost.
    for (auto& w : watches_) {
        w.watch->loop_gone();
        unwatch(w.fd);
    }
    watches_.clear();
    for (auto& op : left) {
        if (!op->future) continue;
        const int cancelled = is_cancelled(op->future.get());
        if (cancelled < 0) {
            PyErr_WriteUnraisable(op->future.get());
        } else if (cancelled == 0) {
            PyErr_SetString(PyExc_RuntimeError, "Event loop is closed");
            PyErr_WriteUnraisable(op->future.get());
        }
        release_python_refs(*op);
    }
    drain_fn_ = Ref();
    future_kwargs_.release_now();
    loop_.release_now();
}

bool LoopInbox::watch(int fd, std::shared_ptr<rt::LoopWatch> watch) {
    if (fd_ < 0 || dead_) return false;
    try {
        auto* entry = new WatchEntry{watch, this};
        PyObject* capsule = PyCapsule_New(entry, kWatchCapsule, [](PyObject* c) {
            delete static_cast<WatchEntry*>(PyCapsule_GetPointer(c, kWatchCapsule));
        });
        if (!capsule) {
            delete entry;
            throw ErrorAlreadySet{};
        }
        Ref capsule_ref = Ref::steal(capsule);
        Ref fn = Ref::check(PyCFunction_NewEx(&g_watch_def, capsule_ref.get(), nullptr));
        Ref r = Ref::check(PyObject_CallMethod(loop_.get(), "add_reader", "iO", fd, fn.get()));
    } catch (const ErrorAlreadySet&) {
        PyErr_Clear();
        return false;
    }
    watches_.push_back(Watched{fd, std::move(watch)});
    return true;
}

void LoopInbox::unwatch(int fd) {
    PyObject* r = PyObject_CallMethod(loop_.get(), "remove_reader", "i", fd);
    if (!r)
        PyErr_Clear();
    else
        Py_DECREF(r);
}

void LoopInbox::sweep_watches() {
    for (auto it = watches_.begin(); it != watches_.end();) {
        if (it->watch->dropped()) {
            unwatch(it->fd);
            it = watches_.erase(it);
        } else {
            ++it;
        }
    }
}

Ref prepare_launch(const std::shared_ptr<Operation>& op, Start start) {
    bool own_loop = false;
    op->locals = find_task_locals(own_loop);
    op->inbox = inbox_for(op->locals.loop.get());
    op->inbox->sweep_watches();
    if (start == Start::OnLoop && own_loop && op->inbox->can_host() && !rt::on_runtime_thread()) {
        op->loop = op->inbox.get();
        op->host.store(rt::TaskTag::kLoop, std::memory_order_release);
    }
    Ref future = op->inbox->new_future();
    op->future = Handle(future.clone());
    auto* boxed = new std::shared_ptr<Operation>(op);
    PyObject* capsule =
        PyCapsule_New(boxed, kOperationCapsule, [](PyObject* c) { destroy_boxed<Operation>(c, kOperationCapsule); });
    if (!capsule) {
        delete boxed;
        throw ErrorAlreadySet{};
    }
    Ref capsule_ref = Ref::steal(capsule);
    Ref callback = Ref::check(PyCFunction_NewEx(&g_done_def, capsule_ref.get(), nullptr));
    Ref r = Ref::check(PyObject_CallMethodObjArgs(future.get(), names().add_done_callback, callback.get(), nullptr));
    op->done_callback = Handle(std::move(callback));
    return future;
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

void deliver(std::shared_ptr<Operation> op) {
    // Finished on its loop's thread (the lock is held there): completed in place.
    if (op->inbox && rt::detail::t_window == op->inbox.get()) {
        complete(*op);
        release_python_refs(*op);
        return;
    }
    std::shared_ptr<LoopInbox> inbox = op->inbox;
    inbox->post(std::move(op));
}

ActiveOperation::ActiveOperation(Operation* op) : op_(op) {
    std::lock_guard lock(active_mutex());
    active_list().push_back(op_);
}

ActiveOperation::~ActiveOperation() {
    std::lock_guard lock(active_mutex());
    auto& v = active_list();
    auto it = std::find(v.begin(), v.end(), op_);
    if (it != v.end()) v.erase(it);
}

}  // namespace qv::py
