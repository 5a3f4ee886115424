#pragma once
// Windows in tests: a virtual X display (Xvfb) of the test process's own, which ends with it,
// and what a window shows, read back from the X server. A display of its own, even when one is
// set: tests running side by side would otherwise cover each other's windows and fight over
// the window manager. Tests that include this link SDL2 and X11.

#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/wait.hpp"

namespace km::test {

// Starts the display once and points DISPLAY at it: nothing once it has taken a connection,
// otherwise why not. Xvfb's own messages go to the test's error output, beside the test's.
inline std::optional<std::string> ensure_x_display() {
    static const std::optional<std::string> problem = []() -> std::optional<std::string> {
        int fds[2];
        if (pipe(fds) != 0) return "no pipe for Xvfb";
        const pid_t child = fork();
        if (child < 0) return "could not start Xvfb";
        if (child == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            close(fds[0]);
            const int null = open("/dev/null", O_WRONLY);
            if (null >= 0) dup2(null, 1);
            const std::string fd = std::to_string(fds[1]);
            // An X server resets whenever its last client leaves, and a connection that comes
            // during the reset can be refused: the helper's own check and every xdotool query a
            // test makes are last clients, and under load the program's connection came in such
            // a reset now and then ("x11 not available"). This server never resets.
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24",
                   "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        // Whether Xvfb has ended, and how.
        std::optional<std::string> ended;
        const auto check_ended = [&] {
            int status = 0;
            if (!ended && waitpid(child, &status, WNOHANG) == child)
                ended = WIFEXITED(status)
                            ? "Xvfb ended with exit code " + std::to_string(WEXITSTATUS(status))
                            : "Xvfb ended by signal " + std::to_string(WTERMSIG(status));
            return ended.has_value();
        };
        std::string number;
        pollfd wait{fds[0], POLLIN, 0};
        char c = 0;
        const int limit = static_cast<int>(std::chrono::milliseconds(event_limit).count());
        while (poll(&wait, 1, limit) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        close(fds[0]);
        if (number.empty()) return check_ended() ? *ended : "Xvfb did not start";
        // The display is there once it takes a connection.
        const std::string name = ":" + number;
        const bool opened = wait_until(
            [&] {
                if (check_ended()) return true;
                Display* display = XOpenDisplay(name.c_str());
                if (!display) return false;
                XCloseDisplay(display);
                return true;
            },
            std::chrono::milliseconds(10));
        if (check_ended()) return *ended;
        if (!opened) return "Xvfb's display " + name + " takes no connection";
        setenv("DISPLAY", name.c_str(), 1);
        setenv("SDL_VIDEODRIVER", "x11", 1);
        return std::nullopt;
    }();
    return problem;
}

// Bounds a call that waits on the X server where SDL has no limit of its own: a window SDL
// shows (when it is made, or restored) waits until the server says it is mapped, which a
// window manager that does not act on the request never lets happen. When the call has not
// returned within the limit (event_limit unless told), the test program ends with a line naming
// it: a failure, not a hang.
class XWaitLimit {
  public:
    explicit XWaitLimit(std::string what, std::chrono::milliseconds limit = event_limit)
        : what_(std::move(what)), limit_(limit), watch_([this] { watch(); }) {}
    XWaitLimit(const XWaitLimit&) = delete;
    XWaitLimit& operator=(const XWaitLimit&) = delete;
    ~XWaitLimit() {
        {
            std::scoped_lock lock(mutex_);
            returned_ = true;
        }
        changed_.notify_one();
        watch_.join();
    }

  private:
    void watch() {
        std::unique_lock lock(mutex_);
        if (changed_.wait_for(lock, limit_, [this] { return returned_; })) return;
        std::fprintf(stderr, "%s: no answer from the X server in %g s; the test program ends\n",
                     what_.c_str(), std::chrono::duration<double>(limit_).count());
        std::fflush(stderr);
        std::_Exit(1);
    }

    std::string what_;
    std::chrono::milliseconds limit_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool returned_ = false;
    std::thread watch_;  // last: it starts once the rest is there
};

// `call()` under an XWaitLimit named `what`.
template <class Call>
decltype(auto) within_x_limit(std::string what, Call&& call) {
    const XWaitLimit limit(std::move(what));
    return std::forward<Call>(call)();
}

// The window's pixels as 0xRRGGBB, rows from the top; empty when they cannot be read.
inline std::vector<std::uint32_t> window_pixels(SDL_Window* window, int& width, int& height) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return {};
    Display* display = info.info.x11.display;
    // A window partly off the screen cannot be read: no image then, rather than an exit.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    XSync(display, False);
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, info.info.x11.window, &attributes)) return {};
    width = attributes.width;
    height = attributes.height;
    XImage* image =
        XGetImage(display, info.info.x11.window, 0, 0, width, height, AllPlanes, ZPixmap);
    if (!image) return {};
    std::vector<std::uint32_t> pixels;
    pixels.reserve(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            pixels.push_back(static_cast<std::uint32_t>(XGetPixel(image, x, y) & 0xFFFFFF));
        }
    }
    XDestroyImage(image);
    return pixels;
}

// Waits for the window to show what `shows` accepts (see wait_until); the last pixels read.
inline std::vector<std::uint32_t> wait_for_pixels(
    SDL_Window* window, int& width, int& height,
    const std::function<bool(const std::vector<std::uint32_t>&)>& shows) {
    std::vector<std::uint32_t> pixels;
    wait_until(
        [&] {
            SDL_PumpEvents();
            pixels = window_pixels(window, width, height);
            return !pixels.empty() && shows(pixels);
        },
        std::chrono::milliseconds(10));
    return pixels;
}

}  // namespace km::test

// Xlib's macros with common names would clash with the project's names.
#undef Success
#undef None
#undef Status
#undef Bool
#undef Always
