#pragma once
// Waiting for an event in a test: the check is repeated until it holds. The only limit is one
// so far beyond what the event needs on a loaded machine that a missing event fails the test
// instead of hanging it; no test passes or fails by how long something took.

#include <chrono>
#include <thread>

namespace km::test {

inline constexpr std::chrono::seconds event_limit{120};

// True once `done()` holds; false only when `event_limit` passed first.
template <class Done>
bool wait_until(Done&& done, std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
    const auto end = std::chrono::steady_clock::now() + event_limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

}  // namespace km::test
