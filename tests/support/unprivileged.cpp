/*
 * Runs a callback and returns its text. When the process is root, the callback runs in a forked
 * child that drops to `unprivileged_id`, and its text comes back through a pipe. A nonzero exit or
 * a signal yields an error text instead.
 */
#include "support/unprivileged.hpp"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace km::test {

std::string run_unprivileged(const std::function<std::string()>& body) {
    // Without root there are no privileges to give up, so the body runs in this process.
    if (::geteuid() != 0) return body();
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) return "run_unprivileged: no pipe";
    const pid_t child = ::fork();
    if (child < 0) return "run_unprivileged: no child";
    if (child == 0) {
        ::close(pipe_ends[0]);
        // Supplementary groups and the gid are dropped before the uid, because once the uid is no
        // longer root the process can no longer change them. Failure exits with 2.
        if (::setgroups(0, nullptr) != 0 ||
            ::setresgid(unprivileged_id, unprivileged_id, unprivileged_id) != 0 ||
            ::setresuid(unprivileged_id, unprivileged_id, unprivileged_id) != 0)
            std::_Exit(2);
        const std::string text = body();
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(pipe_ends[1], text.data() + done, text.size() - done);
            // A failed or empty write exits with 3, which the parent reports as a failure.
            if (n <= 0) std::_Exit(3);
            done += static_cast<std::size_t>(n);
        }
        // _Exit leaves without running destructors or atexit handlers, which are copies of the
        // parent's state.
        std::_Exit(0);
    }
    ::close(pipe_ends[1]);
    std::string text;
    char chunk[4096];
    // Reads until end of file, which arrives only after every write end is closed. That is why the
    // parent closed its own write end first.
    for (ssize_t n; (n = ::read(pipe_ends[0], chunk, sizeof chunk)) > 0;)
        text.append(chunk, static_cast<std::size_t>(n));
    ::close(pipe_ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The status is reported raw, so an exit of 2 appears as 512 on the usual encoding.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "run_unprivileged: the child failed (" + std::to_string(status) + ")";
    return text;
}

}  // namespace km::test
