// A value behind a short blocking mutex: for state that is read and changed in sections that
// never wait (no suspension, no I/O), from any thread.
#pragma once

#include <mutex>
#include <utility>

namespace qv {

template <typename T>
class Mutexed {
public:
    // Access to the value while the lock is held.
    class Locked {
    public:
        T* operator->() const { return value_; }
        T& operator*() const { return *value_; }

    private:
        friend class Mutexed;
        Locked(std::mutex& m, T& v) : lock_(m), value_(&v) {}
        std::unique_lock<std::mutex> lock_;
        T* value_;
    };

    Mutexed() = default;
    template <typename... Args>
    explicit Mutexed(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
    Mutexed(const Mutexed&) = delete;
    Mutexed& operator=(const Mutexed&) = delete;

    Locked lock() { return Locked(m_, value_); }

private:
    std::mutex m_;
    T value_;
};

}  // namespace qv
