#pragma once
// A window manager on the test's X display (see x_display.hpp), for the tests of what one does
// to the window: openbox, started when made and stopped when dropped.
//
// openbox sets what wmctrl checks before it manages windows, and a window shown in between may
// never be mapped: SDL then waits for it for ever. It is ready only once it has run its start-up
// command, which it does when it has taken over the display and manages every window there.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "support/run.hpp"
#include "support/temp_folder.hpp"
#include "support/wait.hpp"
#include "support/x_display.hpp"

namespace km::test {

class WindowManager {
  public:
    WindowManager() {
        if (const auto problem = ensure_x_display()) {
            problem_ = *problem;
            return;
        }
        if (run_program("/bin/sh", {"-c",
                                    "command -v openbox && command -v wmctrl && "
                                    "command -v xdotool"})
                .exit_code != 0) {
            installed_ = false;
            problem_ = "openbox, wmctrl and xdotool are not installed";
            return;
        }
        const std::filesystem::path ready = folder_ / "ready";
        const std::string startup = "touch '" + ready.string() + "'";
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            execlp("openbox", "openbox", "--sm-disable", "--startup", startup.c_str(),
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        if (pid_ < 0) {
            problem_ = "openbox could not be started";
            return;
        }
        std::optional<int> ended;
        const bool started = wait_until(
            [&] {
                int status = 0;
                if (waitpid(pid_, &status, WNOHANG) == pid_) ended = status;
                return ended || std::filesystem::exists(ready);
            },
            std::chrono::milliseconds(10));
        if (ended) {
            pid_ = -1;
            problem_ = "openbox ended while starting (wait status " + std::to_string(*ended) + ")";
        } else if (!started) {
            problem_ = "openbox did not finish starting";
        }
    }
    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;
    ~WindowManager() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }

    bool installed() const { return installed_; }
    // Why it is not managing windows; nothing once it is.
    const std::optional<std::string>& problem() const { return problem_; }

  private:
    TempFolder folder_;
    pid_t pid_ = -1;
    bool installed_ = true;
    std::optional<std::string> problem_;
};

}  // namespace km::test
