#include "present/gpu_lock.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include <fmt/format.h>

namespace km {

GpuLock::GpuLock(std::unique_ptr<GpuRenderer> renderer) : renderer_(std::move(renderer)) {
    if (renderer_ && renderer_->device) limits_ = renderer_->device.limits();
}

GpuLock::~GpuLock() = default;

GpuLock::Guard::Guard(GpuLock& owner) : owner_(owner), exceptions_(std::uncaught_exceptions()) {}

GpuLock::Guard::~Guard() {
    // Leaving while more exceptions are in flight than when the lock was taken: the holder is
    // unwinding, and the renderer may be left half-changed.
    if (std::uncaught_exceptions() > exceptions_) owner_.poisoned_ = true;
    owner_.mutex_.unlock();
}

void GpuLock::Guard::record_failure(std::string text) const {
    if (owner_.failure_) return;
    owner_.failure_ = std::move(text);
    owner_.failed_ = true;
}

GpuLock::Guard GpuLock::lock() {
    mutex_.lock();
    if (poisoned_) {
        fmt::print(stderr, "the GPU renderer's lock is poisoned: a thread failed while using it\n");
        std::fflush(stderr);
        std::abort();
    }
    return Guard(*this);
}

bool GpuLock::poisoned() const {
    return poisoned_;
}

std::optional<std::string> GpuLock::failure() {
    const Guard guard = lock();
    return failure_;
}

}  // namespace km
