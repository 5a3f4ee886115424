#pragma once
// The "saves paused" gate between the game thread's battery-save writes and a save import on
// the main thread. The game thread makes each write through the gate, which skips it while
// saves are paused (the save stays changed, so a later check writes it); pausing waits for a
// write in progress to end, so the import never races a write of the running game's save.
//
// The gate has a lock of its own, apart from the shared state's, and nothing else is locked
// while it is held.

#include <mutex>
#include <utility>

namespace km::app {

class SaveGate {
  public:
    // Main thread: from here on no save is written; a write in progress ends first.
    void pause() {
        std::scoped_lock lock(mutex_);
        paused_ = true;
    }
    void resume() {
        std::scoped_lock lock(mutex_);
        paused_ = false;
    }
    bool paused() const {
        std::scoped_lock lock(mutex_);
        return paused_;
    }

    // Game thread: runs `write` under the gate unless saves are paused; whether it ran.
    template <class F>
    bool write_unless_paused(F&& write) {
        std::scoped_lock lock(mutex_);
        if (paused_) return false;
        std::forward<F>(write)();
        return true;
    }

  private:
    mutable std::mutex mutex_;
    bool paused_ = false;
};

}  // namespace km::app
