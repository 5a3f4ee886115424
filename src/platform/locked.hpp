#pragma once
// A value that threads share, reachable only under its own lock.

#include <mutex>
#include <utility>

namespace km {

template <class T>
class Locked {
  public:
    Locked() = default;
    explicit Locked(T value) : value_(std::move(value)) {}
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

    // Runs `f` on the value while holding the lock, and gives what it returns.
    template <class F>
    decltype(auto) with(F&& f) {
        std::scoped_lock lock(mutex_);
        return std::forward<F>(f)(value_);
    }
    template <class F>
    decltype(auto) with(F&& f) const {
        std::scoped_lock lock(mutex_);
        return std::forward<F>(f)(std::as_const(value_));
    }

  private:
    mutable std::mutex mutex_;
    T value_;
};

}  // namespace km
