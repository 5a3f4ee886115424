#pragma once
// The GPU renderer as the presenter shares it: one mutual-exclusion lock around it, taken at
// most once by each operation and held across that operation's whole GPU part. A holder that
// leaves by unwinding marks the lock poisoned, since the renderer may then be half-changed;
// whoever takes it after that stops the program.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "gpu/gpu.hpp"
#include "render3d/gpu3d.hpp"

namespace km {

class GpuLock {
  public:
    // Takes the renderer over; the device's limits are copied once, so that the presenter can
    // choose its path without the lock.
    explicit GpuLock(std::unique_ptr<GpuRenderer> renderer);
    ~GpuLock();
    GpuLock(const GpuLock&) = delete;
    GpuLock& operator=(const GpuLock&) = delete;

    // The renderer while the lock is held.
    class Guard {
      public:
        ~Guard();
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        GpuRenderer& operator*() const { return *owner_.renderer_; }
        GpuRenderer* operator->() const { return owner_.renderer_.get(); }

        // Remembers the first GPU-layer failure of the renderer; the presenter drops a renderer
        // that failed once its operation ends.
        void record_failure(std::string text) const;
        bool failed() const { return owner_.failed_; }

      private:
        friend class GpuLock;
        explicit Guard(GpuLock& owner);
        GpuLock& owner_;
        int exceptions_;
    };

    // Takes the lock; stops the program with a fatal error when it is poisoned.
    [[nodiscard]] Guard lock();

    const gpu::Limits& limits() const { return limits_; }
    bool poisoned() const;
    // Whether a failure was recorded (without the lock), and its text (under the lock).
    bool failed() const { return failed_; }
    std::optional<std::string> failure();

  private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_ = false;
    std::atomic<bool> failed_ = false;
    std::optional<std::string> failure_;
    std::unique_ptr<GpuRenderer> renderer_;
    gpu::Limits limits_;
};

// How the presenter's state holds the renderer: shared, behind its lock.
using SharedGpu = std::shared_ptr<GpuLock>;

}  // namespace km
